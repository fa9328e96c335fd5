// The user's pre-job and post-job scripts of a job. The pre-job scripts run
// once the recovery point exists, with the job's values in the scripts'
// environment (TROV_RECOVERYPOINT: "<node>/<recovery point>", stage
// "pre-job-target"); a failing one fails the job. The post-job scripts run
// in every clean-up of the job, with the job's result (stage
// "post-job-target"); a failing one turns the job's result into -1, after
// the result message and the job-result record were written.
#pragma once

#include "jobcontext.h"

// Fills the scripts' environment and runs the pre-job scripts; then the
// requested backup type is the job's. true: go on; false: a script failed
// (ctx.ret -1).
bool RunJobPreScripts(JobContext& ctx);

// Runs the post-job scripts with the job's result; a failing script sets
// result to -1.
void RunJobPostScripts(JobContext& ctx, int& result);
