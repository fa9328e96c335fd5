// The debug log: one process-wide text file, opened lazily at the first line
// that passes the threshold, appended to and flushed after every line.

#include "zellog.h"
#include "zelloghold.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "zeltext.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kMessageSize = 10240;
constexpr mode_t kLogFileMode = 0640;

char pszLogBaseDir[kPathSize];
char pszLogFileName[kPathSize];
int zelDebugLevel = 3;
int zelDebugLevelResetFlag = 0;
int zelConsoleDebugLog = 0;
FILE* gfpDebug = nullptr;

// Lines held while a hold is on (ZELLogHoldLines), of every thread, in
// order; at most kHeldMax of them, the rest counted.
constexpr size_t kHeldMax = 20000;
std::mutex gHeldMutex;
int gHoldDepth = 0;
std::vector<std::string> gHeldLines;
size_t gHeldDropped = 0;

const char* BaseName(const char* path) {
    if (!path) return "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Opens (creating with mode 0640 whatever the umask) the log file for
// appending and reading. Log directories may lie below a world-writable
// one: a planted link is never followed (the lines would go into whatever
// file it names), and a FIFO, a device or another user's file at the name
// (which could stop the process at its first full pipe) is set aside and
// the file made anew. What was set aside is said in the log's first line.
FILE* OpenAppendStream(const char* path, std::string& setAside) {
    int fd = trov::OpenOwnFileAt(AT_FDCWD, path, O_RDWR | O_APPEND, kLogFileMode, false, &setAside);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a+");
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// Counts the newline characters of an open file from its current offset.
long CountLines(int fd) {
    char buf[65536];
    long lines = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : lines;
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
}

// Byte offset just after the skip-th newline of the file.
off_t OffsetAfterLines(int fd, long skip) {
    char buf[65536];
    off_t offset = 0;
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' && --skip == 0) return offset + i + 1;
        }
        offset += n;
    }
}

bool CopyFrom(int in, off_t offset, int out) {
    char buf[65536];
    if (lseek(in, offset, SEEK_SET) < 0) return false;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// True when the open log stream is the file at path.
bool LogStreamIs(const struct stat& st) {
    struct stat own;
    return gfpDebug && fstat(fileno(gfpDebug), &own) == 0 && own.st_dev == st.st_dev &&
           own.st_ino == st.st_ino;
}

// The console reporters: the text goes to the log and to a console stream.
void ReportV(int level, FILE* console, const char* fmt, va_list ap) {
    char text[kMessageSize];
    vsnprintf(text, sizeof text, fmt, ap);
    ZEL_LOG(level, "%s", text);
    fputs(text, console);
}

}  // namespace

extern "C" {

void SetLogBaseDir(const char* baseDir) {
    if (baseDir && strlen(baseDir) < kPathSize) {
        memmove(pszLogBaseDir, baseDir, strlen(baseDir) + 1);
    }
}

void SetLogFileName(const char* filename) {
    if (filename && *filename && strlen(filename) < kPathSize) {
        memmove(pszLogFileName, filename, strlen(filename) + 1);
    }
}

void SetDebugLogLevel(const int level) {
    if (level >= 0) {
        zelDebugLevel = level;
        zelDebugLevelResetFlag = 1;
    }
}

int GetDebugLogLevel(void) {
    const char* env = getenv("ZEL_LOG_DEBUG_LEVEL");
    if (!zelDebugLevelResetFlag && env) zelDebugLevel = atoi(env);
    const char* console = getenv("ZEL_LOG_TO_CONSOLE");
    zelConsoleDebugLog = console ? atoi(console) : 0;
    return zelDebugLevel;
}

int GetProcessPath(char* path, int path_len) {
    char link[64];
    char target[kPathSize];
    snprintf(link, sizeof link, "%s/%d/exe", "/proc", (int)getpid());
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = '\0';
    char* slash = strrchr(target, '/');
    if (!slash) return -1;
    *slash = '\0';
    if (!path || (long)strlen(target) >= path_len) return -1;
    memcpy(path, target, strlen(target) + 1);
    return 0;
}

void ZELInitLogger(const char* logFile, const int logLevel) {
    std::string dir;
    std::string name;
    if (logFile && *logFile) {
        const char* slash = strrchr(logFile, '/');
        if (slash) {
            dir.assign(logFile, slash + 1);
            name = std::string(slash + 1).substr(0, kPathSize - 1);
        } else {
            name = std::string(logFile).substr(0, kPathSize - 1);
        }
    }
    if (dir.empty()) {
        const char* env = getenv("ZEL_LOG_BASE_DIR");
        if (env) {
            dir = std::string(env).substr(0, kPathSize - 1);
        } else {
            char exeDir[kPathSize] = {0};
            if (GetProcessPath(exeDir, sizeof exeDir) == 0) dir = exeDir;
        }
        dir = (dir + "/logs").substr(0, kPathSize - 1);
    }
    SetLogBaseDir(dir.c_str());
    SetLogFileName(name.empty() ? "trov.log" : name.c_str());
    SetDebugLogLevel(logLevel);
    GetDebugLogLevel();
}

int OpenLogFile(void) {
    if (gfpDebug) return 0;
    if (!pszLogBaseDir[0] || !pszLogFileName[0]) ZELInitLogger(nullptr, -1);

    struct stat st;
    if (stat(pszLogBaseDir, &st) != 0) {
        if (errno != ENOENT || mkdir(pszLogBaseDir, 0755) != 0) return 1;
    }
    std::string fullPath = std::string(pszLogBaseDir) + "/" + pszLogFileName;
    fullPath.resize(std::min(fullPath.size(), kPathSize - 1));
    std::string setAside;
    gfpDebug = OpenAppendStream(fullPath.c_str(), setAside);
    if (!gfpDebug) return errno;
    ZEL_LOG(0, "Kelvo for Linux Version %d.%d.%d (Build:%d.%d)\n", TROV_VERSION_MAJOR,
            TROV_VERSION_MINOR, TROV_VERSION_PATCH, TROV_VERSION_BUILD_MAJOR,
            TROV_VERSION_BUILD_MINOR);
    if (!setAside.empty()) ZEL_LOG(0, "%s, not a file of ours: set aside.\n", setAside.c_str());
    return 0;
}

static int LogLineV(int level, const char* filename, int lineNo, const char* fmt, va_list ap) {
    if (level > zelDebugLevel) return 0;

    char header[512];
    const char* date = GetSysDate();
    std::string dateText = date ? date : "";
    snprintf(header, sizeof header, "%s %s (pid:%u tid:%u) %4d:%-20s ", dateText.c_str(),
             GetSysTime(), (unsigned)getpid(), (unsigned)syscall(SYS_gettid), lineNo,
             BaseName(filename));
    char message[kMessageSize];
    vsnprintf(message, sizeof message, fmt ? fmt : "", ap);

    // Header and message in one write, so lines of several threads or
    // processes do not interleave.
    std::string line = std::string(header) + message;
    {
        std::lock_guard<std::mutex> lock(gHeldMutex);
        if (gHoldDepth > 0) {
            if (gHeldLines.size() < kHeldMax)
                gHeldLines.push_back(std::move(line));
            else
                ++gHeldDropped;
            return 0;
        }
    }
    int rc = OpenLogFile();
    if (rc != 0) return rc;
    fwrite(line.data(), 1, line.size(), gfpDebug);
    fflush(gfpDebug);
    if (zelConsoleDebugLog == 1) fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

void ZELLogHoldLines(void) {
    std::lock_guard<std::mutex> lock(gHeldMutex);
    ++gHoldDepth;
}

void ZELLogReleaseLines(void) {
    std::vector<std::string> lines;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gHeldMutex);
        if (gHoldDepth == 0 || --gHoldDepth > 0) return;
        lines.swap(gHeldLines);
        dropped = gHeldDropped;
        gHeldDropped = 0;
    }
    if (lines.empty() && dropped == 0) return;
    if (OpenLogFile() != 0) return;
    for (const std::string& line : lines) {
        fwrite(line.data(), 1, line.size(), gfpDebug);
        if (zelConsoleDebugLog == 1) fwrite(line.data(), 1, line.size(), stdout);
    }
    fflush(gfpDebug);
    if (dropped) ZEL_LOG(0, "%s: %zu lines held meanwhile were dropped.\n", __func__, dropped);
}

int ZELLogFunction(int level, const char* filename, int lineNo, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = LogLineV(level, filename, lineNo, fmt, ap);
    va_end(ap);
    return rc;
}

int ZELLogFunctionW(int level, const char* filename, int lineNo, const wchar_t* fmt, ...) {
    wchar_t wide[kMessageSize];
    va_list ap;
    va_start(ap, fmt);
    int wn = vswprintf(wide, kMessageSize, fmt ? fmt : L"", ap);
    va_end(ap);
    if (wn < 0) wide[kMessageSize - 1] = L'\0';

    char narrow[kMessageSize + 1];
    size_t n = wcstombs(narrow, wide, kMessageSize - 1);
    if (n == (size_t)-1 || n == 0) {
        ZEL_LOG(0, "%s: wcstombs failed %d.\n", __func__, errno);
        return -1;
    }
    narrow[n] = '\0';
    strcat(narrow, "\n");
    return ZELLogFunction(level, filename, lineNo, "%s", narrow);
}

void ZELHexLog(char* pszDataBuf, size_t len) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pszDataBuf);
    if (!data) return;
    for (size_t offset = 0; offset < len; offset += 16) {
        if (offset % 256 == 0) {
            ZEL_LOG(3, "Address: +%06X (%6d)\n", (unsigned)offset, (int)offset);
        }
        char row[81];
        size_t pos = 0;
        size_t count = len - offset < 16 ? len - offset : 16;
        for (size_t i = 0; i < 16; ++i) {
            if (i < count) {
                pos += snprintf(row + pos, sizeof row - pos, "%02X ", data[offset + i]);
            } else {
                pos += snprintf(row + pos, sizeof row - pos, "   ");
            }
        }
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = data[offset + i];
            row[pos++] = (c < 0x80 && isprint(c)) ? (char)c : '.';
        }
        row[pos] = '\0';
        ZEL_LOG(3, "%s\n", row);
    }
}

char* ZELGetLogPath(void) { return pszLogBaseDir; }

char* ZELGetLogFileName(void) { return pszLogFileName; }

void CloseLogFile(void) {
    if (gfpDebug) {
        fclose(gfpDebug);
        gfpDebug = nullptr;
    }
}

int GetFileLines(const char* path) {
    if (!path) return 0;
    trov::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    long lines = CountLines(fd.get());
    return lines < 0 ? 0 : (int)lines;
}

// Keeps the last linesLeft lines: the tail is copied into a temporary file
// beside the original, which then replaces it.
int LimitFileLines(const char* file, int linesLeft) {
    if (!file) return -1;
    int lines = GetFileLines(file);
    if (lines <= linesLeft) return 0;

    trov::UniqueFd in(open(file, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0) return -1;
    off_t keepFrom = OffsetAfterLines(in.get(), lines - (linesLeft > 0 ? linesLeft : 0));
    if (keepFrom < 0) return -1;

    std::string tmp = std::string(file) + ".XXXXXX";
    trov::UniqueFd out(mkostemp(tmp.data(), O_CLOEXEC));
    if (!out) {
        ZEL_LOG(0, "%s: mkstemp(%s) failed: %s.\n", __func__, tmp.c_str(), strerror(errno));
        return -1;
    }
    bool ok = CopyFrom(in.get(), keepFrom, out.get()) && fchmod(out.get(), st.st_mode & 07777) == 0 &&
              fsync(out.get()) == 0;
    ok = out.close() == 0 && ok;
    if (!ok || rename(tmp.c_str(), file) != 0) {
        ZEL_LOG(0, "%s: failed to cut %s: %s.\n", __func__, file, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // The log stream still points at the replaced file: reopen at next line.
    if (LogStreamIs(st)) CloseLogFile();
    return 0;
}

int ZELLimitLogLines(const char* log, int linesLeft) { return LimitFileLines(log, linesLeft); }

int ZELLimitJobLogCount(const char* logDirPath, const char* logPattern, int countLeft) {
    if (!logDirPath || !logPattern) return -1;
    trov::UniqueDir dir(opendir(logDirPath));
    if (!dir) {
        ZEL_LOG(0, "%s: opendir(%s) failed: [%d][%s]\n", __func__, logDirPath, errno,
                strerror(errno));
        return -1;
    }
    // The whole name must match the pattern: "trov-job-7.txt" is no job log
    // of "trov-job-%llu.log".
    const std::string fullPattern = std::string(logPattern) + "%n";
    std::map<uint32_t, std::string> byTime;
    while (struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        unsigned long long number = 0;
        int consumed = -1;
        if (sscanf(name, fullPattern.c_str(), &number, &consumed) != 1 || consumed < 0 ||
            name[consumed] != '\0') {
            continue;
        }
        std::string path = std::string(logDirPath) + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            ZEL_LOG(0, "%s: stat(%s) failed: [%d][%s]\n", __func__, path.c_str(), errno,
                    strerror(errno));
            return -1;
        }
        byTime.emplace((uint32_t)st.st_mtime, path);
    }
    long excess = (long)byTime.size() - countLeft;
    for (auto it = byTime.begin(); excess > 0 && it != byTime.end(); ++it, --excess) {
        ZEL_LOG(4, "%s: Remove log(%s).\n", __func__, it->second.c_str());
        unlink(it->second.c_str());
    }
    return 0;
}

void display_plus_log_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportV(0, stderr, fmt, ap);
    va_end(ap);
}

void display_plus_log_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ReportV(3, stdout, fmt, ap);
    va_end(ap);
}

}  // extern "C"
