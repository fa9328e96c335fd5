// The protocol trace file. It is opened and closed for every line and each
// line goes out in one append, so several agents can trace into one file and
// the file can be removed at any time.

#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "trovcpp/unique_fd.h"

namespace {

constexpr size_t kTracePathSize = 1023;

// Path of the trace file, or empty when tracing is off or the path does not
// fit.
std::string TracePath(bool& tracing) {
    const char* debug = getenv("ZEZUVIZOZ_DEBUG");
    const char* home = getenv("DUDEVOR_HOME");
    tracing = debug && home;
    if (!tracing) return {};
    char path[kTracePathSize];
    int n = snprintf(path, sizeof path, "%s/logs/ealib.log", home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return {};
    return path;
}

const char* BaseName(const char* file) {
    if (!file) return "";
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int dlog2(const char* file, int line, const char* format, ...) {
    bool tracing = false;
    std::string path = TracePath(tracing);
    if (!tracing) return 0;
    if (path.empty()) return -1;

    trov::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd) return -1;

    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    char message[kTraceMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format ? format : "", ap);
    va_end(ap);

    char head[512];
    snprintf(head, sizeof head, "[%s][%s:%d - %s:%d]", stamp, program_invocation_short_name,
             static_cast<int>(getpid()), BaseName(file), line);
    std::string text = std::string(head) + message + "\n";
    return WriteAll(fd.get(), text) ? 0 : -1;
}

int dlog(const char* text) {
    return dlog2("unset", 0, "%s", text ? text : "");
}
