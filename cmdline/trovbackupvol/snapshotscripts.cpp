// The pre- and post-snapshot scripts and the built-in pre-snapshot script.
#include "snapshotscripts.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "activity.h"
#include "scriptstage.h"
#include "trovcpp/process.h"
#include "zeldirs.h"
#include "zelhost.h"
#include "zellog.h"
#include "zelprepost.h"

namespace {

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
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
                            4008,
                            true};
    if (RunScriptStage(param, stage) != 0) return -1;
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
                            4009,
                            true};
    return RunScriptStage(param, stage);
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
