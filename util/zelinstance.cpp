// The single-instance pid file under /var/run and the SIGUSR2 cancel
// request: the handlers, the flag the write loops poll, and the sender.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "trovcpp/unique_fd.h"
#include "zellock.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

constexpr size_t kMaxIdLength = 63;
// A holder empties its pid file before it writes its pid: how often (10 ms
// apart) to look again before giving up on telling who holds it.
constexpr int kHolderLookups = 200;
constexpr int kLockTries = 3;

// Set by the SIGUSR2 handlers, which may also be called on a thread that
// takes the signals (trovcpp/signaltaker.h): a lock-free atomic serves both.
std::atomic<int> signalFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Children the script handler stopped, logged later outside the handler.
struct StoppedChild {
    pid_t pid;
    int stopped;
    char comm[64];
};
constexpr int kMaxStopped = 64;
StoppedChild gStopped[kMaxStopped];
std::atomic<int> gStoppedCount{0};
int gStoppedLogged = 0;

// Pid files this process holds, by path: closing any other descriptor of
// one of them would drop the lock. A child created by fork() inherits the
// table but not the locks, hence the owner.
struct HeldPidFile {
    int fd;
    pid_t owner;
};
std::map<std::string, HeldPidFile>& HeldPidFiles() {
    static std::map<std::string, HeldPidFile> held;
    return held;
}

bool HoldsPidFile(const std::string& path) {
    auto it = HeldPidFiles().find(path);
    return it != HeldPidFiles().end() && it->second.owner == getpid();
}

int ValidateId(const char* id) {
    if (!id || !*id) return -1;
    if (strlen(id) > kMaxIdLength) return -2;
    for (const char* c = id; *c; ++c) {
        if (!isalnum(static_cast<unsigned char>(*c))) return -3;
    }
    return 0;
}

struct flock WholeFileWriteLock() {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Who holds the lock on the pid file: the holder fcntl() names, else (a
// holder fcntl() cannot name, in another pid namespace) the number in the
// file. The holder fcntl() names comes first: until a new holder has
// rewritten the file it still names the process of an earlier run, which a
// cancel request must not reach. 0 when the lock was released meanwhile, -5
// when nothing tells.
long HolderPid(int fd) {
    for (int i = 0; i < kHolderLookups; ++i) {
        struct flock probe = WholeFileWriteLock();
        if (fcntl(fd, F_GETLK, &probe) != 0) return -5;
        if (probe.l_type == F_UNLCK) return 0;
        if (probe.l_pid > 0) return probe.l_pid;
        char text[17] = {};
        if (pread(fd, text, 16, 0) > 0) {
            long pid = strtol(text, nullptr, 10);
            if (pid > 0) return pid;
        }
        msleep(10);
    }
    return -5;
}

// --- Signal handlers: async-signal-safe calls only. ---

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Parses the decimal number at *p (advancing it); -1 when there is none.
long ParseDecimal(const char*& p) {
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    return value;
}

// Calls visit(pid, comm) for every direct child of this process, found by
// the parent field of /proc/<pid>/stat.
template <typename Visit>
void ForEachChild(Visit visit) {
    const pid_t self = getpid();
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(8) char entries[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(entries + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            long pid = ParseDecimal(name);
            if (pid <= 1 || *name != '\0') continue;

            char path[40];
            size_t len = strnlen(d->d_name, 20);
            memcpy(path, d->d_name, len);
            memcpy(path + len, "/stat", 6);
            int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            ssize_t r = read(fd, stat, sizeof stat - 1);
            close(fd);
            if (r <= 0) continue;
            stat[r] = '\0';
            // "pid (comm) state ppid ..."; comm may hold blanks and ')'.
            char* commStart = strchr(stat, '(');
            char* commEnd = strrchr(stat, ')');
            if (!commStart || !commEnd || commEnd < commStart || commEnd[1] != ' ' || !commEnd[2] ||
                commEnd[3] != ' ') {
                continue;
            }
            const char* p = commEnd + 4;
            if (ParseDecimal(p) != self) continue;
            *commEnd = '\0';
            visit(static_cast<pid_t>(pid), commStart + 1);
        }
    }
    close(proc);
}

void IgnoreFurtherSigusr2() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
}

void SignalHandler4SIGUSR2(int) {
    int saved = errno;
    IgnoreFurtherSigusr2();
    signalFlag.store(1);
    errno = saved;
}

void TCPSignalHandler4SIGUSR2(int) {
    int saved = errno;
    if (signalFlag.load() == 0) {
        IgnoreFurtherSigusr2();
        signalFlag.store(1);
        ForEachChild([](pid_t pid, const char*) { kill(pid, SIGKILL); });
    }
    errno = saved;
}

void ScriptSignalHandler4SIGUSR2(int) {
    int saved = errno;
    if (signalFlag.load() == 0) {
        IgnoreFurtherSigusr2();
        signalFlag.store(1);
        int count = gStoppedCount.load();
        ForEachChild([&count](pid_t pid, const char* comm) {
            int stopped = kill(pid, SIGTERM) == 0;
            if (count >= kMaxStopped) return;
            StoppedChild& c = gStopped[count];
            c.pid = pid;
            c.stopped = stopped;
            size_t n = strnlen(comm, sizeof c.comm - 1);
            memcpy(c.comm, comm, n);
            c.comm[n] = '\0';
            ++count;
        });
        gStoppedCount.store(count, std::memory_order_release);
    }
    errno = saved;
}

// --- Outside the handlers. ---

void LogStoppedChildren() {
    const int count = gStoppedCount.load(std::memory_order_acquire);
    for (; gStoppedLogged < count; ++gStoppedLogged) {
        const StoppedChild& c = gStopped[gStoppedLogged];
        char line[96];
        snprintf(line, sizeof line, "%d %s", static_cast<int>(c.pid), c.comm);
        if (c.stopped) ZEL_LOG(3, "Stop child process [%s].\n", line);
        else ZEL_LOG(3, "Stop child process [%s] failed.\n", line);
    }
}

int InstallSigusr2(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
    return 0;
}

}  // namespace

extern "C" {

int CheckRunningProcessAndCreateLock(const char* processID, int createLock) {
    int rc = ValidateId(processID);
    if (rc != 0) return rc;
    std::string path = std::string("/var/run/") + processID + ".pid";
    if (HoldsPidFile(path)) return 0;

    trov::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return -4;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (write_lock(fd.get(), 0, 0) == 0) {
            if (createLock == 1) {
                char text[32];
                int n = snprintf(text, sizeof text, "%ld", static_cast<long>(getpid()));
                if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, n, 0) != n) {
                    ZEL_LOG(0, "%s: failed to write the pid into %s: %d.\n", __func__, path.c_str(), errno);
                }
                HeldPidFiles()[path] = HeldPidFile{fd.release(), getpid()};
            }
            return 0;
        }
        if (errno != EACCES && errno != EAGAIN) return -5;
        // Held: a holder that has not written its pid yet still counts.
        long pid = HolderPid(fd.get());
        if (pid != 0) return static_cast<int>(pid);
    }
    return -5;
}

int IsProcessAlreadyRunning(const char* processID) { return CheckRunningProcessAndCreateLock(processID, 1); }

int SendCancelRequest(const char* processID) {
    int pid = CheckRunningProcessAndCreateLock(processID, 0);
    if (pid < 1) return pid;
    if (kill(pid, SIGUSR2) != 0) return -1;
    return pid;
}

void MaskSignals4CommandLine(void) {
    for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGTSTP, SIGHUP}) signal(sig, SIG_IGN);
}

int InstallSignal4SIGUSR2(void) { return InstallSigusr2(SignalHandler4SIGUSR2); }

int InstallSignalScript4SIGUSR2(void) { return InstallSigusr2(ScriptSignalHandler4SIGUSR2); }

int InstallSignalTCP4SIGUSR2(void) { return InstallSigusr2(TCPSignalHandler4SIGUSR2); }

int UninstallSignal4SIGUSR2(void) {
    LogStoppedChildren();
    signal(SIGUSR2, SIG_DFL);
    signalFlag.store(0);
    gStoppedCount.store(0);
    gStoppedLogged = 0;
    return 0;
}

int IsSignalReceived(void) {
    if (signalFlag.load() != 1) return 0;
    LogStoppedChildren();
    return 1;
}

}  // extern "C"
