// The other side of the job-result exchange between the i386 and x86-64
// builds: "write FILE" appends the sample record with this build's
// create_job_result, "read FILE" reads it with read_job_result and compares.
#include <stdio.h>
#include <string.h>

#include "jobresult_sample.h"
#include "zeljobstate.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s write|read FILE\n", argv[0]);
        return 2;
    }
    JOB_RESULT sample = SampleJobResult();
    if (strcmp(argv[1], "write") == 0) return create_job_result(argv[2], &sample) == 0 ? 0 : 1;
    if (strcmp(argv[1], "read") == 0) {
        JOB_RESULT got;
        memset(&got, 0, sizeof got);
        if (read_job_result(argv[2], &got) != 0) return 1;
        return memcmp(&got, &sample, sizeof got) == 0 ? 0 : 3;
    }
    return 2;
}
