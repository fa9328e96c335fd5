// Activity messages: the user-facing lines of the job that the backup server
// collects from the activity log. Every message of the program goes through
// WriteActivityMessage:
//
//     WriteActivityMessage(LOG_TYPE_ERROR, 2032, "UMOUNT_SNAPSHOT_DEVICE_FAIL_TXT", mountPoint);
//
// The key's text is looked up in g_contentmap (nothing is written when the
// key is missing, e.g. without a message file), the values are formatted
// into it (at most 1,022 characters) and the line "type code text" is
// appended to the activity log. The values are checked against the text's
// conversions: a text whose conversions do not take the values given (a
// faulty translation, say) is not written but logged, so that no message
// text can make the program read a value of the wrong type.
//
// A new message: add the key and its text to nls/C/linuxtrov.po and the call
// site to tests/unit/msgcatalog/message_sites.h (key, code, value kinds).
#pragma once

#include <array>
#include <span>
#include <string>
#include <type_traits>

#include "agentactivitylog.h"

// One value formatted into a message: a text, an integer or a real number.
class ActivityArg {
public:
    enum class Kind { Text, Integer, Real };

    ActivityArg(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}
    ActivityArg(char* text) : ActivityArg(static_cast<const char*>(text)) {}
    ActivityArg(const std::string& text) : kind_(Kind::Text), text_(text.c_str()) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
    ActivityArg(T value) : kind_(Kind::Integer), integer_(static_cast<long long>(value)) {}
    ActivityArg(double value) : kind_(Kind::Real), real_(value) {}

    Kind kind() const { return kind_; }
    const char* text() const { return text_; }
    long long integer() const { return integer_; }
    double real() const { return real_; }

private:
    Kind kind_;
    const char* text_ = "";
    long long integer_ = 0;
    double real_ = 0;
};

// The activity log of the job: "logs/linuxtrovactivity.log" under the work
// directory.
std::string ActivityLogPath();

// Formats text with the values; false (out untouched) when the text's
// conversions do not take them: a value of another kind, too few values, or
// a conversion that no value can meet ("%n", "*" widths, wide texts).
// Values beyond the text's conversions are ignored. out holds at most 1,022
// characters.
bool FormatActivityText(const char* text, std::span<const ActivityArg> values, std::string& out);

// Holding the messages: from HoldActivityMessages on, the messages of every
// thread are kept in memory instead of written (while a file system that
// may hold the activity log is frozen); the matching
// ReleaseActivityMessages writes them in order. Holds nest.
void HoldActivityMessages();
void ReleaseActivityMessages();

// Writes the message of key with the values; true when a line was written
// (or held).
bool WriteActivityMessageV(ActivityLogType type, int code, const char* key, std::span<const ActivityArg> values);

template <typename... Values>
bool WriteActivityMessage(ActivityLogType type, int code, const char* key, const Values&... values) {
    const std::array<ActivityArg, sizeof...(Values)> args{ActivityArg(values)...};
    return WriteActivityMessageV(type, code, key, args);
}
