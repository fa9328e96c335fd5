// The job proper.
#include "jobsequence.h"

#include "zellog.h"

void RunJobSequence(JobContext& ctx) {
    ZEL_LOG(0, "%s: this build has no job sequence: nothing is backed up.\n", __func__);
    ctx.ret = -1;
}
