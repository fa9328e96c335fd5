// The job-result record of the exchange tests (its bytes: jobresult.hex).
#pragma once

#include <string.h>

#include "job.h"

inline JOB_RESULT SampleJobResult() {
    JOB_RESULT r;
    memset(&r, 0, sizeof r);
    r.processed_data_read = 0x0102030405060708ULL;
    r.throughput_read = 0x11223344;
    r.processed_data_write = 0x2122232425262728ULL;
    r.throughput_write = 0x31323334;
    r.recovery_count = 7;
    r.protected_data = 0x5152535455565758ULL;
    strcpy(r.sessionNo, "S0000000012");
    strcpy(r.sessionGuid, "01234567-89ab-cdef-0123-456789abcdef");
    return r;
}
