// Helpers shared by the job-parameter parsers.

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "param_internal.h"
#include "zelencrypt.h"
#include "zellog.h"
#include "zelparam.h"

multimapContent errorMessageMap;

namespace zelparam {

namespace {

constexpr size_t kMessageSize = 4096;

std::string FormatV(const char* fmt, va_list ap) {
    char text[kMessageSize];
    vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

}  // namespace

const char kUndecryptableMessage[] =
    "The value is not a valid encrypted password (encrypt it with trovencpasswd).";

void AddError(const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string message = FormatV(fmt, ap);
    va_end(ap);
    errorMessageMap.insert({key ? key : "", message});
}

int RefuseAt(const char* file, int line, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string message = FormatV(fmt, ap);
    va_end(ap);
    ZELLogFunction(0, file, line, "%s\n", message.c_str());
    errorMessageMap.insert({key ? key : "", message});
    return -1;
}

bool ReadDigits(const char* text, INT64 max, INT64* out) {
    if (!isdigitstring(text)) return false;
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (errno == ERANGE || value > max) return false;
    *out = value;
    return true;
}

int ReadNumber(const char* text) {
    if (!text) return 0;
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int DecryptInto(const char* value, char* field, int fieldSize, int offered, int* length) {
    int size = offered > 0 && offered < fieldSize ? offered : fieldSize;
    int rc = DecryptString(value, static_cast<int>(strlen(value)), field, &size);
    if (length) *length = size;
    if (rc < 0) memset(field, 0, fieldSize);
    return rc;
}

bool IsBackupProgram(const char* program_name) {
    return program_name && strcasestr(program_name, "backup") != nullptr;
}

bool JobLogNamesHost(const char* program_name) {
    return program_name &&
           (strcmp(program_name, "trovbackup") == 0 || strcmp(program_name, "voviruvizaz") == 0);
}

std::string JobLogName(INT64 jobid, const char* program_name, const char* namePart) {
    char name[4096];
    if (JobLogNamesHost(program_name)) {
        snprintf(name, sizeof name, "job-%lld-S-%s.log", (long long)jobid, namePart ? namePart : "");
    } else {
        snprintf(name, sizeof name, "trov-job-%lld.log", (long long)jobid);
    }
    return name;
}

void SplitHostPort(char* host, unsigned* port, int* port_enable) {
    char* colon = strrchr(host, ':');
    if (!colon) return;
    *port = static_cast<unsigned>(ReadNumber(colon + 1));
    *port_enable = 1;
    *colon = '\0';
}

}  // namespace zelparam
