// The end of every job that got past the start-up, whatever path it takes:
// the scripts' activity log merged into the job's, the result message, a
// failed recovery point deleted or the job-result record of a good one
// written, the data store remembered, the post-job scripts run, and the
// node backup lock and destination writing lock given back (both calls
// take an empty handle). Registered in the job's clean-up before the job's
// first step.
#pragma once

#include "jobcontext.h"

void RegisterJobEnd(JobContext& ctx);
