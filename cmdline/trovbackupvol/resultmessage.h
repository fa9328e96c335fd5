// The job's result message in the activity log, chosen from the job's
// result: success, no space left, a destination that cannot be reached, a
// full de-duplication hash store, or a plain failure. A cancelled job that
// failed for no such reason writes none. A pure function, so that every
// result can be checked from a table.
#pragma once

#include <optional>

#include "agentactivitylog.h"

struct ResultMessage {
    // What the message's one value is.
    enum class Value { None, TargetHost, ServerHost };

    ActivityLogType type = LOG_TYPE_INFO;
    int code = 0;
    const char* key = "";
    Value value = Value::None;
};

// ret: the job's result; format: the option block's output format;
// cancelled: the job-cancelled flag. No message when nothing is to be said.
std::optional<ResultMessage> ChooseResultMessage(int ret, int format, bool cancelled);
