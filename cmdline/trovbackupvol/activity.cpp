// Activity messages by key, with their values checked against the text.
#include "activity.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "trovbackupvol.h"
#include "zeldirs.h"
#include "zellog.h"

namespace {

// An activity message holds at most this many characters (and its
// terminator in a 1,023-byte buffer).
constexpr size_t kMessageMax = 1022;
// Size of the buffer that ActivityLogPath joins the work directory and the log's relative path
// into; when path_join reports failure the path is empty and WriteLine writes nothing.
constexpr size_t kPathSize = 4096;

// Appends one conversion (spec is the whole "%...c" text) formatted with its
// value; false when the value does not fit the conversion.
bool AppendConversion(const std::string& spec, const std::string& length, char conversion, const ActivityArg& value,
                      std::string& out) {
    // One byte more than kMessageMax; snprintf truncates a longer piece, and FormatActivityText
    // trims the joined text to kMessageMax again at the end.
    char piece[kMessageMax + 1];
    int n = -1;
    // Each branch checks the value's kind and length modifier before snprintf sees the spec, so
    // the variadic argument has the type the conversion reads; e.g. "%ld" with an Integer passes a
    // long, while "%s" with an Integer returns false.
    if (conversion == 's') {
        if (!length.empty() || value.kind() != ActivityArg::Kind::Text) return false;
        n = snprintf(piece, sizeof piece, spec.c_str(), value.text());
    } else if (strchr("diouxXc", conversion)) {
        if (value.kind() != ActivityArg::Kind::Integer || (conversion == 'c' && !length.empty())) return false;
        const long long v = value.integer();
        // h and hh still take an int, since printf promotes short and char arguments to int.
        if (length.empty() || length == "h" || length == "hh") {
            n = snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(v));
        } else if (length == "l" || length == "z" || length == "t") {
            n = snprintf(piece, sizeof piece, spec.c_str(), static_cast<long>(v));
        } else if (length == "ll" || length == "q" || length == "j") {
            n = snprintf(piece, sizeof piece, spec.c_str(), v);
        } else {
            return false;
        }
    } else if (strchr("feEgGaA", conversion)) {
        if (value.kind() != ActivityArg::Kind::Real || !(length.empty() || length == "l")) return false;
        n = snprintf(piece, sizeof piece, spec.c_str(), value.real());
    } else {
        return false;
    }
    // A negative n is a format or encoding error; an n larger than the buffer only means
    // truncation, so the appended length comes from strnlen and not from n.
    if (n < 0) return false;
    out.append(piece, strnlen(piece, sizeof piece));
    return true;
}

// One message formatted while held, kept with its type and code until ReleaseActivityMessages
// writes it.
struct HeldMessage {
    ActivityLogType type;
    int code;
    std::string text;
};

// The messages held meanwhile, of every thread.
struct HeldMessages {
    std::mutex mutex;
    // Number of HoldActivityMessages calls not yet matched by a release; messages are held while
    // it is above zero.
    int depth = 0;
    std::vector<HeldMessage> messages;
};

// A function-local static, so the shared state is built on first use by whichever thread calls
// first.
HeldMessages& Held() {
    static HeldMessages held;
    return held;
}

// False only when no log path can be built; the result of write_activity_log_file2 is not
// examined.
bool WriteLine(ActivityLogType type, int code, const std::string& text) {
    const std::string path = ActivityLogPath();
    if (path.empty()) return false;
    write_activity_log_file2(path.c_str(), type, code, text.c_str());
    return true;
}

}  // namespace

std::string ActivityLogPath() {
    char path[kPathSize] = {};
    if (!path_join(GetTargetWorkDir(), "logs/linuxtrovactivity.log", path, sizeof path)) return {};
    return path;
}

// Walks the text once, copying plain characters, turning "%%" into "%" and consuming one value per
// conversion; e.g. "copied %s: %d%%" with ("a", 5) gives "copied a: 5%".
bool FormatActivityText(const char* text, std::span<const ActivityArg> values, std::string& out) {
    if (!text) return false;
    // Built apart from out so that any failure below leaves out untouched.
    std::string result;
    auto next = values.begin();
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            result += *p;
            continue;
        }
        if (p[1] == '%') {
            result += '%';
            ++p;
            continue;
        }
        // Skips flags, width, precision and length to reach the conversion character; a "*" stops
        // the scan and is then rejected by AppendConversion as an unknown conversion.
        const char* start = p++;
        while (*p && strchr("-+ #0'", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        std::string length;
        while (*p && strchr("hlLqjzt", *p)) length += *p++;
        // A "%" at the very end of the text, or a conversion with no value left, fails the whole
        // text.
        if (!*p || next == values.end()) return false;
        const std::string spec(start, static_cast<size_t>(p - start + 1));
        if (!AppendConversion(spec, length, *p, *next++, result)) return false;
    }
    if (result.size() > kMessageMax) result.resize(kMessageMax);
    out = std::move(result);
    return true;
}

bool WriteActivityMessageV(ActivityLogType type, int code, const char* key, std::span<const ActivityArg> values) {
    if (!key) return false;
    // A missing key is logged only at level 4 and returns false.
    auto found = g_contentmap.find(key);
    if (found == g_contentmap.end()) {
        ZEL_LOG(4, "%s: no text for %s, message %d skipped.\n", __func__, key, code);
        return false;
    }
    std::string message;
    // Formatting comes before the hold check, so a text that does not take its values is never
    // held.
    if (!FormatActivityText(found->second.c_str(), values, message)) {
        ZEL_LOG(0, "%s: the text of %s does not take the %zu values of message %d, not written: %s\n", __func__, key,
                values.size(), code, found->second.c_str());
        return false;
    }
    {
        HeldMessages& held = Held();
        std::lock_guard<std::mutex> lock(held.mutex);
        // While held, the line is queued and the call reports it as written.
        if (held.depth > 0) {
            held.messages.push_back(HeldMessage{type, code, std::move(message)});
            return true;
        }
    }
    return WriteLine(type, code, message);
}

void HoldActivityMessages() {
    HeldMessages& held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    ++held.depth;
}

void ReleaseActivityMessages() {
    HeldMessages& held = Held();
    std::vector<HeldMessage> messages;
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        // An unmatched release (depth already zero) does nothing; an inner release of nested holds
        // only lowers depth.
        if (held.depth == 0 || --held.depth > 0) return;
        // The queue is swapped out under the lock and written after the lock is released, so other
        // threads are not blocked during the file writes.
        messages.swap(held.messages);
    }
    for (const HeldMessage& m : messages) WriteLine(m.type, m.code, m.text);
}
