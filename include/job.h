// The job-result record that the backup program leaves for the backup
// server: appended to the job-result file, read back by the agent (whose
// x86-64 build reads what the i386 program wrote). Packed, little-endian.
#pragma once

#include "zel_basic_types.h"

#pragma pack(push, 1)
typedef struct _JOB_RESULT {
    UINT64 processed_data_read;   // KiB read from the volumes
    UINT32 throughput_read;       // KiB per minute
    UINT64 processed_data_write;  // KiB written to the destination
    UINT32 throughput_write;      // KiB per minute
    UINT32 recovery_count;        // recovery points of the node after the job
    UINT64 protected_data;        // KiB protected
    char sessionNo[32];           // session name
    char sessionGuid[37];         // session GUID text
} JOB_RESULT, *PJOB_RESULT;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(JOB_RESULT) == 105);
static_assert(offsetof(JOB_RESULT, throughput_read) == 8);
static_assert(offsetof(JOB_RESULT, processed_data_write) == 12);
static_assert(offsetof(JOB_RESULT, throughput_write) == 20);
static_assert(offsetof(JOB_RESULT, recovery_count) == 24);
static_assert(offsetof(JOB_RESULT, protected_data) == 28);
static_assert(offsetof(JOB_RESULT, sessionNo) == 36);
static_assert(offsetof(JOB_RESULT, sessionGuid) == 68);
#endif
