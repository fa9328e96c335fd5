// The job's start-up: process set-up, from the parameters to the agent
// daemon and the cloud check, before anything touches the destination.
#pragma once

#include "jobcontext.h"

// Runs the start-up steps in order. true: the job goes on. false: the
// program ends with ctx.ret (the parser's code, the running instance's pid,
// -1, or 0 after a --checkjobscript check); what the start-up took is
// registered in ctx.cleanup either way.
bool RunStartup(JobContext& ctx, int argc, char** argv);
