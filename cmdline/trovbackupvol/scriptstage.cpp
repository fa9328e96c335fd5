// One stage of the user's scripts and its report.
#include "scriptstage.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "activity.h"
#include "zellog.h"

namespace {

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

void DiscardScriptResult(const char* func, const char* when) {
    const std::string stale = FetchPrePostScriptResult();
    if (!stale.empty()) ZEL_LOG(3, "%s: result line left %s discarded: %s\n", func, when, stale.c_str());
}

int RunScriptStage(st_param* param, const ScriptStage& stage) {
    if (stage.jobstage && setenv("TROV_JOBSTAGE", stage.jobstage, 1) != 0) {
        ZEL_LOG(0, "%s: failed to set TROV_JOBSTAGE: %d.\n", stage.func, errno);
    }
    DiscardScriptResult(stage.func, "before the scripts");
    ScriptResults results;
    stage.runner(param, &results);
    const std::string text = FetchPrePostScriptResult();

    const auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.second != 0; });
    const size_t textAt = failed == results.end() ? 0 : static_cast<size_t>(failed - results.begin());
    const std::string host = FieldText(param->target.hostname);
    int rc = 0;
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
        rc = -1;
        if (stage.stopAtFailure) break;
    }
    return rc;
}
