// The job proper, after the start-up: destination, engine, volumes,
// recovery point, the decisions before the first volume, the volume loop,
// saving and the release of the snapshots. It leaves the job's result in
// ctx.ret and registers in ctx.cleanup everything it takes, and the job's
// end (result message, recovery point or job result, post-job scripts);
// main() then runs the clean-up.
#pragma once

#include "jobcontext.h"

void RunJobSequence(JobContext& ctx);
