// The job's parameters from the command line and the job script.
#include "params.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "trovbackupvol.h"
#include "zelparam.h"

namespace {

// The job number of the agent's command: jobID, else 0.
INT64 JobNumberFromEnvironment() {
    const char* text = getenv("jobID");
    return text ? static_cast<INT64>(atoi(text)) : 0;
}

}  // namespace

int parse_backupvol_param(int argc, char** argv) {
    st_param& param = g_backupvol_param;
    memset(&param, 0, sizeof param);
    int rc = parse_cmdline_param(&param, argc, argv, 0, PARAMETER_FROM_CMD);
    if (rc != 0) return rc;
    if (!param.config.jobscript_enable && !param.config.checkjobscript_enable) return 0;

    const std::string jobscript(param.config.jobscript_file, strnlen(param.config.jobscript_file, 4096));
    const INT64 jobid = JobNumberFromEnvironment();
    if (param.config.checkjobscript_enable) {
        rc = ParseJobscriptEx(jobscript.c_str(), jobid, PARAMETER_FROM_SCRIPT_CHECK, &param);
        // The caller ends a check-only run after the check.
        param.config.checkjobscript_enable = 1;
        return rc;
    }
    rc = ParseJobscriptEx(jobscript.c_str(), jobid, PARAMETER_FROM_SCRIPT, &param);
    if (rc != 0) return rc;
    memcpy(param.config.jobscript_file, jobscript.c_str(), jobscript.size() + 1);
    param.config.jobscript_enable = 1;
    return 0;
}
