// One stage of the user's scripts (pre-job, post-job, pre-snapshot,
// post-snapshot): the stage's scripts run one by one by the library's
// runner, then each is reported in the activity log in list order with the
// script and the target host (success as information, failure as error).
// The scripts share one result file, and all of them have run before it can
// be read: its first line is reported (14006) with the first failing script
// when one failed, else with the first script. A line left over from before
// the stage is discarded, never reported as this stage's.
#pragma once

#include <string>

#include "zelprepost.h"

struct ScriptStage {
    const char* func;      // the calling function, for the debug log
    const char* jobstage;  // exported as TROV_JOBSTAGE first; null: the caller exported it
    int (*runner)(pst_param, ScriptResults*);
    const char* successKey;
    int successCode;
    const char* failKey;
    int failCode;
    // true: the report ends with the first failing script; false: every
    // script is reported.
    bool stopAtFailure;
};

// Runs and reports the stage. 0, or -1 when a script failed.
int RunScriptStage(st_param* param, const ScriptStage& stage);

// Removes the scripts' result file; a line found there is logged with when.
void DiscardScriptResult(const char* func, const char* when);
