// The user's pre-job and post-job scripts.
#include "jobscripts.h"

#include <stdio.h>
#include <string.h>

#include "scriptstage.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelprepost.h"

namespace {

// Exports the scripts' environment: false (logged) when it cannot be set,
// and then no script runs.
bool ExportScriptEnvironment(JobContext& ctx, const char* func) {
    if (set_pre_post_script_env(&ctx.pre_post_env) == 0) return true;
    ZEL_LOG(0, "%s: set_pre_post_script_env failed.\n", func);
    return false;
}

}  // namespace

// Called once the recovery point exists; the environment filled here stays in ctx.pre_post_env,
// and RunJobPostScripts later reuses it and changes only the result and the stage.
bool RunJobPreScripts(JobContext& ctx) {
    st_param& param = g_backupvol_param;
    pre_post_script_env& env = ctx.pre_post_env;
    // The basic values from the parameters go in first; the recovery point and the stage are then
    // written into their own fields.
    push_basic_args2pre_post_env(&param, &env);
    // "<node>/<recovery point>": cut to the field when the node's name is
    // very long.
    snprintf(env.recovery_point, sizeof env.recovery_point, "%.*s/%.*s",
             static_cast<int>(strnlen(ctx.node.nodename, sizeof ctx.node.nodename)), ctx.node.nodename,
             static_cast<int>(strnlen(ctx.RecoveryPoint.recoveryPointName, sizeof ctx.RecoveryPoint.recoveryPointName)),
             ctx.RecoveryPoint.recoveryPointName);
    snprintf(env.jobstage, sizeof env.jobstage, "%s", "pre-job-target");
    // When the environment cannot be exported, the pre-job scripts are skipped and the job goes
    // on; only a script that runs and fails ends the job.
    if (ExportScriptEnvironment(ctx, __func__)) {
        // Stage values: the caller's name, the success message with code 14000, the failure
        // message with code 4006, and a final flag that is true here and false in the post-job
        // stage.
        const ScriptStage stage{__func__,
                                nullptr,
                                RunPreJobScripts,
                                "RUN_CLT_PREJOB_SCRIPT_SUCCESS_TXT",
                                14000,
                                "RUN_CLT_PREJOB_SCRIPT_FAIL_TXT",
                                4006,
                                true};
        // ctx.Fail(-1) leaves -1 in ctx.ret, and its value is this function's false.
        if (RunScriptStage(&param, stage) != 0) return ctx.Fail(-1);
    }
    // Also reached when the scripts were skipped: the backup type is taken from the parameters
    // only after the pre-job stage.
    ctx.backup_flag = static_cast<JOB_TYPE>(param.config.jobType);
    return true;
}

void RunJobPostScripts(JobContext& ctx, int& result) {
    pre_post_script_env& env = ctx.pre_post_env;
    // The result goes into the environment before the export, so the scripts see the job's result
    // as it stands now.
    env.jobresult = result;
    snprintf(env.jobstage, sizeof env.jobstage, "%s", "post-job-target");
    // Without the environment, no post-job script runs and result keeps its value.
    if (!ExportScriptEnvironment(ctx, __func__)) return;
    const ScriptStage stage{__func__,
                            nullptr,
                            RunPostJobScripts,
                            "RUN_CLT_POSTJOB_SCRIPT_SUCCESS_TXT",
                            14001,
                            "RUN_CLT_POSTJOB_SCRIPT_FAIL_TXT",
                            4007,
                            false};
    // A failing post-job script replaces any result, a success included, with -1.
    if (RunScriptStage(&g_backupvol_param, stage) != 0) result = -1;
}
