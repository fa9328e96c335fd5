// The running-job test, the last engine error, session numbers and folder
// sizes.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "trovcpp/process.h"
#include "trovcpp/unique_fd.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelsvc.h"

namespace {

int zelLastError = 0;

constexpr size_t kSessionDigits = 10;
constexpr size_t kDuOutputMax = 127;

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

// The command line of a process with its arguments joined by blanks, as ps
// shows it; empty for kernel threads and vanished processes.
std::string CommandLine(const char* pid) {
    std::string path = std::string("/proc/") + pid + "/cmdline";
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, n);
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// A command line that names a job script and the job after it, and is not
// the backup program itself.
bool RunsJob(const std::string& commandLine, const std::string& jobuuid) {
    if (commandLine.find("trovbackupvol") != std::string::npos) return false;
    size_t script = commandLine.find("jobscript");
    if (script == std::string::npos) return false;
    return commandLine.find(jobuuid, script + strlen("jobscript")) != std::string::npos;
}

}  // namespace

extern "C" {

int check_process_running(const char* jobuuid, int* run) {
    if (!run) return 0;
    std::string uuid = jobuuid ? jobuuid : "";
    const std::string self = std::to_string(getpid());
    bool running = false;
    trov::UniqueDir proc(opendir("/proc"));
    while (proc && !running) {
        struct dirent* entry = readdir(proc.get());
        if (!entry) break;
        if (!AllDigits(entry->d_name) || self == entry->d_name) continue;
        running = RunsJob(CommandLine(entry->d_name), uuid);
    }
    *run = running ? 1 : 0;
    if (running) ZEL_LOG(4, "%s: job(%s) is running.\n", __func__, uuid.c_str());
    else ZEL_LOG(4, "%s: job(%s) isn't running.\n", __func__, uuid.c_str());
    return 0;
}

int getZELLastError(void) { return zelLastError; }

void setZELLastError(int err) { zelLastError = err; }

int GetSessionNo(const char* file_prefix) {
    if (!file_prefix || !*file_prefix) return 0;
    ZEL_LOG(3, "Get session id for %s\n", file_prefix);
    std::string_view path(file_prefix);
    for (size_t end = path.size(); end > 0;) {
        size_t s = path.rfind('S', end - 1);
        if (s == std::string_view::npos) return 0;
        unsigned int number = 0;
        size_t digits = 0;
        for (size_t i = s + 1; i < path.size() && digits < kSessionDigits && isdigit(static_cast<unsigned char>(path[i]));
             ++i, ++digits) {
            number = number * 10 + static_cast<unsigned int>(path[i] - '0');
        }
        if (digits > 0) return static_cast<int>(number);
        end = s;
    }
    return 0;
}

INT64 GetFolderSize(const char* path, int rpc) {
    if (!path || !*path) return 0;
    if (rpc) {
        // Asked of the remote side, whether or not the back-end is on.
        std::string output;
        if (_cswrap_ExecuteCmd(ZELSVC_AT, DU_SB, path, output) != 0) {
            int err = zelsvc_enabled() ? _cswrap__errno(ZELSVC_AT, -1) : errno;
            ZEL_LOG(0, "%s: failed to execute du %d(%s).\n", __func__, err, strerror(err));
            return 0;
        }
        return atoll(output.c_str());
    }
    std::string command = std::string("du -s --block-size=1 \"") + path + "\"";
    trov::RunOptions options;
    options.captureOutput = true;
    options.maxOutput = kDuOutputMax;
    options.newSession = false;
    // By argument vector: the path goes to du as it is, never to a shell.
    trov::DefaultSigchld keepOurChild;
    trov::RunResult du = trov::RunProcess({"du", "-s", "--block-size=1", "--", path}, options);
    if (!du.started) {
        ZEL_LOG(0, "%s: popen failed for command %s (%d).\n", __func__, command.c_str(), du.error);
        return 0;
    }
    if (du.output.empty()) {
        ZEL_LOG(0, "%s: failed to read output for command %s (%d).\n", __func__, command.c_str(), errno);
        return 0;
    }
    return atoll(du.output.c_str());
}

}  // extern "C"
