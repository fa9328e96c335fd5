// The job's volumes: the cloud agent's resource disk left out, the mounted
// volumes selected and locked (their locks are given back in the job's
// clean-up), file exclusions that leave whole volumes out, and the root and
// boot flags of what is left.
#pragma once

#include "jobcontext.h"

enum class SelectionOutcome {
    Volumes,     // volumes to back up in gDevList
    OracleOnly,  // no volume, but the Oracle step: its recovery point is made
    Failed,      // ctx.ret holds the job's result
};

SelectionOutcome SelectJobVolumes(JobContext& ctx);
