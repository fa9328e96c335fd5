// The clean-up of the node when the server goes away while a job the agent
// started still runs, or when a signal stops the agent: cancel the job,
// uninstall the driver, stop the agent daemon, remove the client kit and
// the agent, kill the parent.
//
// Only the agent that holds the lock file touches the node: another agent
// may be running a backup meanwhile. Nothing is removed through a shell
// line of unquoted paths: as root the files go to rm as separate arguments,
// through su or sudo as quoted words; job scripts ("*.js") are not looked
// for in a directory that other users share (the /tmp default).

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ea_agent.h"
#include "ea_run.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellog.h"

int _cleaning_flag = 0;

namespace {

constexpr int kCancelChecks = 12;
constexpr int kCancelCheckSeconds = 5;
constexpr size_t kElevatedLineMax = 2000;  // su and sudo take lines of up to 2,046 characters

const char* const kKitNames[] = {
    "linux-trov-client",
    "VizuvAvaze-backup-client-x86.tar.gz",
    "VizuvAvaze-backup-client-x64.tar.gz",
    "VizuvAvaze-restore-client-x86.tar.gz",
    "VizuvAvaze-restore-client-x64.tar.gz",
    "drv_target.lst",
};

// Pauses between two looks for the cancelled program; a child of the agent
// that ends meanwhile (the tracked job among them) ends the pause early, and
// the program is looked for again at once.
class CancelPauses {
public:
    explicit CancelPauses(std::chrono::seconds each) : each_(each) {}
    // Waits out the rest of the current pause; true when it is over, false
    // when a child ended first.
    bool Pause() {
        using Clock = std::chrono::steady_clock;
        if (left_ <= Clock::duration::zero()) left_ = each_;
        const auto start = Clock::now();
        trov::SleepFor({&ea_child_wakeup()}, std::chrono::ceil<std::chrono::milliseconds>(left_));
        left_ -= Clock::now() - start;
        return left_ <= Clock::duration::zero();
    }

private:
    std::chrono::seconds each_;
    std::chrono::steady_clock::duration left_{};
};

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

// Name and state of a process from /proc/<pid>/stat; false when it is gone.
bool ReadProcessName(const char* pid, std::string& name, char& state) {
    std::string path = std::string("/proc/") + pid + "/stat";
    trov::UniqueFile f(fopen(path.c_str(), "re"));
    if (!f) return false;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f.get());
    std::string text(buf, n);
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) {
        return false;
    }
    name = text.substr(open + 1, close - open - 1);
    state = text[close + 2];
    return true;
}

void KillProcess(int pid) {
    if (g_cached_nonRootUserFlag) {
        ExecuteCmdWrapper(("kill -9 " + std::to_string(pid)).c_str(), 1);
    } else if (kill(pid, SIGKILL) != 0) {
        ZEL_LOG(3, "kill -9 %d failed: %s.\n", pid, strerror(errno));
    }
}

// The cancelled program has ended: no process of its name, and the agent's
// own child that runs it (the tracked job) has ended too, so that a program
// still on its way to start counts as running.
bool CancelledProgramGone(const char* name) {
    return query_process_pid(name) == 0 && !query_global_process_exist();
}

void CancelTrackedProgram() {
    if (!g_cached_prog_type_flag) return;
    const bool backup = g_cached_prog_type_flag == 1;
    const char* name = backup ? backup_program_flag : restore_program_flag;
    const char* cancel = backup ? "trovmonitor --canceljob" : "trovbmr --cancel";
    ZEL_LOG(3, "try to cancel program: %s.\n", name);
    ExecuteCmdWrapper(cancel, 0);
    bool gone = false;
    CancelPauses pauses{std::chrono::seconds(kCancelCheckSeconds)};
    for (int look = 0; look < kCancelChecks;) {
        if (CancelledProgramGone(name)) {
            gone = true;
            break;
        }
        if (!pauses.Pause()) continue;  // a child ended: look again now
        // A program that was still starting when the cancel came may not
        // have heard it: it hears it again.
        if (++look < kCancelChecks && query_process_pid(name) > 0) {
            ZEL_LOG(3, "%s still runs: cancel it again.\n", name);
            ExecuteCmdWrapper(cancel, 0);
        }
    }
    ZEL_LOG(3, "cancel the program(%s) %s.\n", name, gone ? "successfully" : "failed");
    if (gone) return;
    int pid = query_process_pid(name);
    if (pid <= 1) return;
    KillProcess(pid);
    ZEL_LOG(3, "force stop program: %s, pid: %d.\n", name, pid);
    const std::string root = GetZelRootDir();
    if (ExecuteArgvWrapper({"umount", "-f", root}, 0) != 0) ExecuteArgvWrapper({"umount", "-l", root}, 0);
}

// A directory others may write to (sticky and world-writable, like /tmp).
bool SharedDirectory(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return true;  // unknown: assume the worst
    return (st.st_mode & S_IWOTH) && (st.st_mode & S_ISVTX);
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The job scripts ("*.js", not hidden) of the work directory.
std::vector<std::string> JobScripts(const std::string& workDir) {
    std::vector<std::string> scripts;
    trov::UniqueDir dir(opendir(workDir.c_str()));
    while (dir) {
        struct dirent* entry = readdir(dir.get());
        if (!entry) break;
        std::string name = entry->d_name;
        if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0) continue;
        scripts.push_back(Join(workDir, name));
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

void RemoveKit() {
    const std::string work = GetTargetWorkDir();
    const std::string boot = GetTargetBootstrapDir();
    const bool shared = SharedDirectory(work);
    if (shared) ZEL_LOG(3, "%s: %s is shared, job scripts are left there.\n", __func__, work.c_str());

    std::vector<std::string> targets;
    for (const char* name : kKitNames) targets.push_back(Join(work, name));
    if (!shared && !g_cached_nonRootUserFlag) {
        for (std::string& script : JobScripts(work)) targets.push_back(std::move(script));
    }
    targets.push_back(Join(boot, "checkmachine"));
    targets.push_back(GetEATarget());

    if (!g_cached_nonRootUserFlag) {
        std::vector<std::string> argv = {"rm", "-rf", "--"};
        argv.insert(argv.end(), targets.begin(), targets.end());
        ExecuteArgvWrapper(argv, 0);
        return;
    }
    // Through su or sudo: quoted words, and the job scripts by a pattern
    // behind the quoted directory, so that the shell sees no other pattern.
    std::vector<std::string> words;
    for (const std::string& target : targets) words.push_back(ea_shell_quote(target));
    if (!shared) words.push_back(ea_shell_quote(work.back() == '/' ? work : work + "/") + "*.js");
    std::string line = "rm -rf --";
    for (const std::string& word : words) line += " " + word;
    if (line.size() <= kElevatedLineMax) {
        ExecuteCmdWrapper(line.c_str(), 0);
        return;
    }
    for (const std::string& word : words) ExecuteCmdWrapper(("rm -rf -- " + word).c_str(), 0);
}

// Only the process that started the agent: once that has died, the parent
// is whichever process adopted the agent, and that is left alone.
void KillParent() {
    const pid_t parent = getppid();
    if (parent == 0 || parent == 1) return;
    if (parent != ea_start_parent) {
        ZEL_LOG(3, "%s: the parent %d is gone, %d adopted the agent: nothing is killed.\n", __func__,
                static_cast<int>(ea_start_parent), static_cast<int>(parent));
        return;
    }
    KillProcess(parent);
}

}  // namespace

int query_process_pid(const char* name) {
    static const char* fn = "query_process_pid";
    if (!name || !*name) return 0;
    trov::UniqueDir proc(opendir("/proc"));
    if (!proc) {
        ZEL_LOG(0, "%s: open pipe(%s) failed.\n", fn, "/proc");
        return -1;
    }
    std::vector<int> pids;
    while (struct dirent* entry = readdir(proc.get())) {
        if (AllDigits(entry->d_name)) pids.push_back(atoi(entry->d_name));
    }
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        std::string comm;
        char state = 0;
        if (!ReadProcessName(std::to_string(pid).c_str(), comm, state)) continue;
        if (state == 'Z' || state == 'X') continue;  // ended, not yet reaped
        if (comm.find(name) != std::string::npos) return pid;
    }
    ZEL_LOG(3, "%s: process(%s) is exited.\n", fn, name);
    return 0;
}

void cleanup_target() {
    if (_cleaning_flag) {
        ZEL_LOG(3, "An cleaning function is already running.\n");
        return;
    }
    _cleaning_flag = 1;
    ZEL_LOG(3, "cleanup_target started, non root user flag: %d.\n", g_cached_nonRootUserFlag);
    if (ea_lock_status >= 0) {
        CancelTrackedProgram();
        ExecuteCmdWrapper("driverinstall -u", 0);
        ExecuteCmdWrapper("killall trovagent", 1);
        RemoveKit();
    } else {
        ZEL_LOG(3, "cleanup_target: the lock file is not ours (%d): the node is left as it is.\n", ea_lock_status);
    }
    KillParent();
    ZEL_LOG(3, "cleanup_target finished.\n");
    ZEL_LOG(3, "ea[%d] finished.\n", static_cast<int>(getpid()));
    exit(1);
}
