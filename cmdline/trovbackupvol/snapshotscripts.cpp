// The pre- and post-snapshot scripts and the built-in pre-snapshot script.
#include "snapshotscripts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "activity.h"
#include "trovcpp/process.h"
#include "zeldirs.h"
#include "zelhost.h"
#include "zellog.h"
#include "zelprepost.h"

namespace {

// One stage of user scripts and its messages.
struct ScriptStage {
    const char* func;     // the calling function, for the debug log
    const char* jobstage;  // TROV_JOBSTAGE
    int (*runner)(pst_param, ScriptResults*);
    const char* successKey;
    int successCode;
    const char* failKey;
    int failCode;
};

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Removes the scripts' result file, so that a line written before this point
// (by an earlier stage, or by the built-in script, whose file nobody reads)
// is never taken for a later script's answer.
void DiscardScriptResult(const char* func, const char* when) {
    const std::string stale = FetchPrePostScriptResult();
    if (!stale.empty()) ZEL_LOG(3, "%s: result line left %s discarded: %s\n", func, when, stale.c_str());
}

void SetJobStage(const char* func, const char* jobstage) {
    if (setenv("TROV_JOBSTAGE", jobstage, 1) != 0) ZEL_LOG(0, "%s: failed to set TROV_JOBSTAGE: %d.\n", func, errno);
}

// Runs the stage's scripts and reports them in list order up to the first
// failing one. The scripts share one result file and all of them have run
// before it can be read, so its line belongs to the first failing script
// when one failed, else to the first script. 0, or -1 when a script failed.
int RunUserScripts(st_param* param, const ScriptStage& stage) {
    SetJobStage(stage.func, stage.jobstage);
    DiscardScriptResult(stage.func, "before the scripts");
    ScriptResults results;
    stage.runner(param, &results);
    const std::string text = FetchPrePostScriptResult();

    const auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.second != 0; });
    const size_t textAt = failed == results.end() ? 0 : static_cast<size_t>(failed - results.begin());
    const std::string host = FieldText(param->target.hostname);
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string& name = results[i].first;
        const bool withText = i == textAt && !text.empty();
        if (results[i].second == 0) {
            WriteActivityMessage(LOG_TYPE_INFO, stage.successCode, stage.successKey, name, host);
            if (withText) WriteActivityMessage(LOG_TYPE_INFO, 14006, "TROV_PREPOST_SCRIPT_RESULT_TXT", text);
            continue;
        }
        WriteActivityMessage(LOG_TYPE_ERROR, stage.failCode, stage.failKey, name, host);
        if (withText) WriteActivityMessage(LOG_TYPE_ERROR, 14006, "TROV_PREPOST_SCRIPT_RESULT_TXT", text);
        ZEL_LOG(0, "%s: run script(%s) failed.\n", stage.func, name.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

std::string BuildinSnapshotScriptPath() { return std::string(GetDUDEVorDir()) + "/usr/" + "prepost" + "/buildin.sh"; }

int pre_snapshot_script(st_param* param) {
    if (!param) return -1;
    const ScriptStage stage{__func__,
                            "pre-snapshot",
                            RunPreSnapshotScripts,
                            "RUN_CLT_PRESNAP_SCRIPT_SUCCESS_TXT",
                            14002,
                            "RUN_CLT_PRESNAP_SCRIPT_FAIL_TXT",
                            4008};
    if (RunUserScripts(param, stage) != 0) return -1;
    return exe_buildin_snapshot_script(param);
}

int post_snapshot_script(st_param* param) {
    if (!param) return -1;
    const ScriptStage stage{__func__,
                            "post-snapshot",
                            RunPostSnapshotScripts,
                            "RUN_CLT_POSTSNAP_SCRIPT_SUCCESS_TXT",
                            14003,
                            "RUN_CLT_POSTSNAP_SCRIPT_FAIL_TXT",
                            4009};
    return RunUserScripts(param, stage);
}

int exe_buildin_snapshot_script(st_param* param) {
    if (!param) return 0;
    // Only on the backup server's own node; a host name that cannot be
    // compared (-1) counts as this host.
    const std::string host = FieldText(param->target.hostname);
    if (is_localhost(host.c_str()) == 0) return 0;

    const std::string path = BuildinSnapshotScriptPath();
    ZEL_LOG(3, "Test whether the file %s exists execute permission\n", path.c_str());
    if (access(path.c_str(), X_OK) != 0) return 0;

    // The path comes from the environment: it is run by argument vector, with
    // its output discarded; the messages name it as the command line it
    // stands for.
    const std::string command = path + " > /dev/null 2>&1";
    trov::RunOptions options;
    options.discardOutput = true;
    options.newSession = false;
    int rc;
    {
        trov::DefaultSigchld ownChild;
        const trov::RunResult run = trov::RunProcess({path}, options);
        if (!run.started || run.error)
            rc = run.error ? run.error : -1;
        else
            rc = trov::MapWaitStatus(run.rawStatus);
    }
    ZEL_LOG(3, "Execute command [%s] result: %d.\n", command.c_str(), rc);
    // buildin.sh inherits TROV_PREPOST_OUTPUT but is never asked for an answer.
    DiscardScriptResult(__func__, "by the built-in script");

    if (rc == 0) {
        WriteActivityMessage(LOG_TYPE_INFO, 14002, "RUN_CLT_PRESNAP_SCRIPT_SUCCESS_TXT", command, host);
        return 0;
    }
    WriteActivityMessage(LOG_TYPE_ERROR, 4008, "RUN_CLT_PRESNAP_SCRIPT_FAIL_TXT", command, host);
    ZEL_LOG(0, "%s: run script(%s) failed.\n", __func__, command.c_str());
    return -1;
}
