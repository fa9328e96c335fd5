#include "backupvol_sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "trovcpp/unique_fd.h"
#include "trovnet.h"
#include "trovtest.h"

namespace trovtest {

namespace {

// The key SegmentExists probes; with CLONE_NEWIPC a segment under it is seen only inside this
// sandbox's IPC namespace.
constexpr key_t kIpcKey = static_cast<key_t>(0xED90F76B);

// Wraps text in single quotes for the shell commands given to MustSh, turning each embedded quote
// into '\'' (close, escaped quote, reopen); e.g. it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads what arrives on fd into out until it ends or the deadline passes.
void ReadAll(std::vector<std::pair<int, std::string*>> fds, pid_t pid, int timeoutMs, int& status) {
    // The deadline is fixed once, so timeoutMs bounds the whole run rather than each wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool exited = false;
    int raw = 0;
    while (true) {
        std::vector<pollfd> polls;
        for (auto& [fd, out] : fds) {
            if (fd >= 0) polls.push_back({fd, POLLIN, 0});
        }
        // Reaping is checked without blocking each round; an exit alone does not end the loop, so
        // output still in the pipes is read after the child has ended.
        if (!exited && waitpid(pid, &raw, WNOHANG) == pid) exited = true;
        if (polls.empty() && exited) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // On timeout the child is killed and reaped if not yet reaped, status becomes -1, and out
        // and err keep whatever arrived so far.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            if (!exited) waitpid(pid, &raw, 0);
            status = -1;
            return;
        }
        // Both pipes are closed but the child has not exited yet: wait in 10 ms steps instead of
        // polling on no descriptors.
        if (polls.empty()) {
            SleepMs(10);
            continue;
        }
        // Each poll waits at most 100 ms so the next round rechecks waitpid and the deadline.
        poll(polls.data(), polls.size(), static_cast<int>(std::min<long long>(left.count(), 100)));
        for (const pollfd& p : polls) {
            // POLLHUP and POLLERR also lead to a read, whose 0 or error return then closes the
            // descriptor.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (auto& [fd, out] : fds) {
                if (fd != p.fd) continue;
                char buffer[4096];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    out->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fd);
                    fd = -1;
                }
            }
        }
    }
    // Normal exit gives its code, a signal gives 128 plus its number (SIGKILL 9 gives 137),
    // anything else -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

}  // namespace

std::string BuiltClientKit() { return BuildDir() + "/linux-trov-client"; }

// env_ is the whole environment the program gets: apart from the sanitizer options below, nothing
// is inherited from the test process.
BackupvolSandbox::BackupvolSandbox() {
    const BackupvolPlaces& p = places_;
    env_ = {
        {"PATH", p.kit() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"LD_LIBRARY_PATH", p.kit()},
        {"TROV_CLN_HOME", p.kit()},
        {"TARGET_WORK_DIR", p.work},
        {"ZEL_LOG_BASE_DIR", p.work},
        {"ZEL_ROOT_PATH", p.root + "/zelroot"},
        {"DUDEVOR_HOME", p.root + "/trovserver"},
        {"LANG", "C"},
        {"jobID", "1"},
        {"TROV_SCRIPTS_STANDIN_DIR", p.rec},
        {"TROVAGENT_STANDIN_DIR", p.rec},
        {"TROV_DRIVER_EMULATION", p.emu},
    };
    // The sanitizers' settings of the test run reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // Copied only when set in the test's environment, so an unset option stays absent rather
        // than empty.
        if (const char* value = getenv(name)) env_[name] = std::string(value);
    }
}

BackupvolRun BackupvolSandbox::Run(const std::vector<std::string>& args, int timeoutMs) {
    return RunProgram(places_.program(), args, timeoutMs);
}

// The copy keeps the base name: /build/tools/probe becomes <kit>/probe. With no slash, rfind gives
// npos and npos + 1 wraps to 0, so the whole name is used.
std::string BackupvolSandbox::InstallInKit(const std::string& builtProgram) const {
    const std::string name = builtProgram.substr(builtProgram.rfind('/') + 1);
    const std::string target = places_.kit() + "/" + name;
    MustSh("cp " + Quoted(builtProgram) + " " + Quoted(target));
    return target;
}

// Entries whose value is std::nullopt are left out entirely, which is how callers of env() unset a
// variable; argv[0] is the program path.
BackupvolRun BackupvolSandbox::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                          int timeoutMs) {
    std::vector<std::string> envText;
    for (const auto& [name, value] : env_) {
        if (value) envText.push_back(name + "=" + *value);
    }
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());

    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the executed program; only the dup2
    // copies on 1 and 2, which lose the flag, survive execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Flushing stdio before fork keeps buffered test output from being written twice, once by each
    // process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> argv, envp;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The sandbox child ignores SIGPIPE, and an ignored disposition survives execve, so it is
        // reset for the program; stdin is /dev/null and the working directory is the sandbox root.
        signal(SIGPIPE, SIG_DFL);
        chdir(places_.root.c_str());
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; ReadAll then reports 127 as the status.
        _exit(127);
    }
    // The parent drops its write ends so each pipe reaches end of file once the child and anything
    // that inherited them have closed theirs.
    close(out[1]);
    close(err[1]);
    BackupvolRun run;
    ReadAll({{out[0], &run.out}, {err[0], &run.err}}, pid, timeoutMs, run.status);
    return run;
}

// Lines follow the map's sorted key order, mode 0600; e.g. {{"targethost","node1"}} gives
// "targethost = node1\n".
void BackupvolSandbox::WriteJobScript(const std::map<std::string, std::string>& keys) {
    std::string text;
    for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
    WriteFile(places_.jobscript, text, 0600);
}

std::string BackupvolSandbox::DebugLog(long long jobid) const {
    return ReadFile(places_.logs() + "/trov-job-" + std::to_string(jobid) + ".log");
}

std::string BackupvolSandbox::ActivityLog() const { return ReadFile(places_.activityLog()); }

std::vector<std::string> BackupvolSandbox::Calls(const std::string& standin) const {
    return SplitLines(ReadFile(places_.rec + "/" + standin + ".calls"));
}

// The file holds NUL-terminated arguments and each NUL ends one, so "a\0b\0" gives {"a","b"}; text
// after the last NUL is dropped.
std::vector<std::string> BackupvolSandbox::CallArgs(const std::string& standin, int n) const {
    const std::string text = ReadFile(places_.rec + "/" + standin + "." + std::to_string(n) + ".args");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        args.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return args;
}

// Same NUL layout; entries split at the first '=', so "X=a=b" maps X to "a=b". Entries without '='
// are skipped, and a repeated name keeps its first value because emplace does not overwrite.
std::map<std::string, std::string> BackupvolSandbox::CallEnv(const std::string& standin, int n) const {
    const std::string text = ReadFile(places_.rec + "/" + standin + "." + std::to_string(n) + ".env");
    std::map<std::string, std::string> env;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        const std::string entry = text.substr(start, i - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        start = i + 1;
    }
    return env;
}

void BackupvolSandbox::SetStandinExit(const std::string& standin, int status) const {
    WriteFile(places_.rec + "/" + standin + ".exit", std::to_string(status) + "\n");
}

void BackupvolSandbox::SetStandinOutput(const std::string& standin, const std::string& text) const {
    WriteFile(places_.rec + "/" + standin + ".out", text);
}

std::string BackupvolSandbox::AgentTrace() const { return ReadFile(places_.rec + "/trovagent.trace"); }

void BackupvolSandbox::SetAgentSwitches(const std::string& conf) const {
    WriteFile(places_.rec + "/trovagent.conf", conf);
}

// shmget with size 0 and no flags only looks up an existing segment, so it succeeds exactly when
// one exists under kIpcKey in this IPC namespace.
bool BackupvolSandbox::SegmentExists() { return shmget(kIpcKey, 0, 0) >= 0; }

bool BackupvolSandbox::PidFileLockable() const { return FileLockable(places_.pidFile()); }

// A missing file counts as lockable and any other open failure as not. F_GETLK tests a whole-file
// write lock (l_len is 0 from the zero init) and returns F_UNLCK when no other process holds a
// conflicting lock.
bool FileLockable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool free = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    close(fd);
    return free;
}

// Non-numeric /proc entries give atoi 0 and are skipped. The state letter is read two places after
// the last ')' of stat, as in "42 (trovagent) Z ...", so parentheses inside a name cannot mislead
// it; zombies are left out.
std::vector<pid_t> BackupvolSandbox::TrovagentProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* entry = readdir(proc)) {
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string comm = ReadFile(std::string("/proc/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
        const size_t paren = stat.rfind(')');
        const bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (comm == "trovagent" && !zombie) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

namespace {

// The files in dir and in its subdirectories (one level down).
std::vector<struct stat> FilesBelow(const std::string& dir, int depth = 1) {
    // Entries are lstat'd, so symlinks are neither followed nor counted; depth 1 descends into
    // direct subdirectories only.
    std::vector<struct stat> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) files.push_back(st);
        if (S_ISDIR(st.st_mode) && depth > 0) {
            for (const struct stat& below : FilesBelow(dir + "/" + name, depth - 1)) files.push_back(below);
        }
    }
    closedir(d);
    return files;
}

// A snapshot the emulated driver still holds when the test ends (after a
// release it refused as busy, or a killed job, as with the real driver) is
// a loop device of the whole machine over a file of this sandbox. Detaches
// the loop devices over the emulation's files, and only those (the same
// path in another sandbox is another file), before the sandbox's file
// systems go.
void DetachHeldSnapshots(const std::string& emu) {
    // Loop devices are matched by the backing file's device and inode, not its path; with no files
    // here there is nothing to match.
    const std::vector<struct stat> files = FilesBelow(emu);
    if (files.empty()) return;
    DIR* block = opendir("/sys/block");
    if (!block) return;
    while (struct dirent* entry = readdir(block)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        trov::UniqueFd loop(open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        struct loop_info64 info;
        // LOOP_GET_STATUS64 fails on an unbound device, and devices that cannot be opened are
        // skipped as well.
        if (!loop || ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) continue;  // not bound
        const bool ours = std::any_of(files.begin(), files.end(), [&](const struct stat& st) {
            return info.lo_device == st.st_dev && info.lo_inode == st.st_ino;
        });
        // A failed detach is only reported; the remaining devices are still checked.
        if (ours && ioctl(loop.get(), LOOP_CLR_FD, 0) != 0) {
            fprintf(stderr, "sandbox: could not detach /dev/%s: %s\n", name.c_str(), strerror(errno));
        }
    }
    closedir(block);
}

}  // namespace

void RunBackupvolSandbox(const std::function<void(BackupvolSandbox&)>& body, const std::string& kit) {
    // The server directory is the kit's sibling: /b/linux-trov-client gives /b/trovserver.
    const std::string kitDir = kit.empty() ? BuiltClientKit() : kit;
    const std::string serverDir = kitDir.substr(0, kitDir.rfind('/')) + "/trovserver";
    const int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS;
    const int rc = RunInNamespaces(flags, [&]() -> int {
        // This process is pid 1 of the sandbox: it only reaps, so that
        // daemons that end (trovagent) do not linger as zombies that ps and
        // killall would still list. The test body runs in its child.
        const pid_t child = fork();
        // 95 and 94 mark fork and wait failures of the pid-1 process, apart from the body's 0
        // (passed), 1 (assertion failed) and 2 (exception).
        if (child < 0) return 95;
        if (child == 0) {
            int result = 1;
            try {
                // An ignored SIGPIPE turns writes to a closed pipe into EPIPE errors instead of
                // killing the test body.
                signal(SIGPIPE, SIG_IGN);
                for (const char* dir : {"/run", "/var/lib", "/tmp"}) {
                    // /tmp gets mode 1777 (sticky, writable by all); /run and /var/lib get 0755.
                    MountTmpfsKeepingTrees(dir, strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755");
                }
                if (!SetUpLoopback({})) throw std::runtime_error("cannot bring lo up");
                BackupvolSandbox box;
                const BackupvolPlaces& p = box.places();
                // Created after the tmpfs mounts, so p.root under /tmp lives on the sandbox's own
                // tmpfs.
                MustSh("mkdir -p /var/lib/trov_cache " + Quoted(p.work) + " " + Quoted(p.rec) + " " +
                       Quoted(p.emu) + " " + Quoted(p.dest) + " " + Quoted(p.logs()) + " " +
                       Quoted(p.root + "/trovserver") + " " + Quoted(p.root + "/zelroot"));
                MustSh("cp -a " + Quoted(kitDir) + " " + Quoted(p.kit()));
                MustSh("cp -a " + Quoted(serverDir + "/.") + " " + Quoted(p.root + "/trovserver"));
                body(box);
                // HasFailure reads this child's GoogleTest state, so the result reaches the
                // parent's EXPECT_EQ only through the exit status.
                result = ::testing::Test::HasFailure() ? 1 : 0;
            } catch (const std::exception& e) {
                fprintf(stderr, "sandbox: %s\n", e.what());
                result = 2;
            }
            // A fresh BackupvolPlaces gives the same fixed emu path; this runs after an exception
            // too, before the child exits and the namespace's file systems go away.
            DetachHeldSnapshots(BackupvolPlaces().emu);
            ExitChild(result);
        }
        int status = 0;
        for (;;) {
            // waitpid(-1) also reaps orphans reparented to this pid 1 and loops until the body's
            // child itself is reaped; EINTR is retried.
            const pid_t reaped = waitpid(-1, &status, 0);
            if (reaped == child) break;
            if (reaped < 0 && errno != EINTR) return 94;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    EXPECT_EQ(0, rc) << "the sandboxed part failed (see above)";
}

}  // namespace trovtest
