// The job proper, after the start-up: destination, engine, volumes,
// recovery point, the volume loop and saving. It leaves the job's result in
// ctx.ret and registers in ctx.cleanup everything it takes; main() then runs
// the clean-up.
#pragma once

#include "jobcontext.h"

void RunJobSequence(JobContext& ctx);
