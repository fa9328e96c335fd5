// One child program on a new pseudo-terminal.

#include "trovcpp/ptychild.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "zellog.h"
#include "zelprivexec.h"

namespace trov {
namespace {

constexpr int kPollStepMs = 100;
int gOutputWaitOverride = 0;
constexpr int kReapAfterKillMs = 10000;

void SleepMs(int ms) {
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int PtyOutputWait(int seconds) { return gOutputWaitOverride > 0 ? gOutputWaitOverride : seconds; }

int Allowance::RemainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

bool ContainsNoCase(const std::string& text, const char* needle) {
    return strcasestr(text.c_str(), needle) != nullptr;
}

PtyChild::~PtyChild() {
    if (pid_ > 0 && !reaped_ && !detached_) KillAndReap();
    if (master_ >= 0) close(master_);
}

bool PtyChild::Start(const std::vector<std::string>& argv, ExecFailure onExecFailure) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return false;
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        int err = errno;
        _exit(onExecFailure(err, args.data()));
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    master_ = master;
    pid_ = pid;
    return true;
}

int PtyChild::WaitFor(short events, int timeoutMs, const char* func) {
    if (master_ < 0) {
        errno = EBADF;
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct pollfd p = {master_, events, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        ZEL_LOG(3, "%s: select get system interruption.\n", func);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        timeoutMs = left.count() > 0 ? (int)left.count() : 0;
    }
}

int PtyChild::WaitReadable(int timeoutMs, const char* func) { return WaitFor(POLLIN, timeoutMs, func); }

int PtyChild::WaitWritable(int timeoutMs, const char* func) { return WaitFor(POLLOUT, timeoutMs, func); }

ssize_t PtyChild::ReadChunk(char* buf) {
    buf[0] = '\0';
    ssize_t n;
    do {
        n = read(master_, buf, 255);
    } while (n < 0 && errno == EINTR);
    if (n > 0) buf[n] = '\0';
    return n;
}

std::string PtyChild::ReadAvailable(size_t max, int timeoutMs) {
    std::string text;
    if (master_ < 0) return text;
    while (text.size() < max) {
        struct pollfd p = {master_, POLLIN, 0};
        int r = poll(&p, 1, text.empty() ? timeoutMs : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        size_t want = max - text.size() < sizeof buf ? max - text.size() : sizeof buf;
        ssize_t n = read(master_, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    return text;
}

bool PtyChild::EchoOff() const {
    struct termios t;
    if (master_ < 0 || tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) == 0;
}

bool PtyChild::WriteAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(master_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

int PtyChild::TryReap(int& status) {
    if (reaped_) return 1;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    reaped_ = true;
    return 1;
}

int PtyChild::Reap(int& status) {
    if (reaped_) return 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    reaped_ = true;
    return 0;
}

int PtyChild::ReapWithin(int seconds, int& status) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int r = TryReap(status);
        if (r != 0) return r;
        if (std::chrono::steady_clock::now() >= end) return 0;
        SleepMs(kPollStepMs);
    }
}

int PtyChild::ReapDraining(int seconds, int& status, const std::function<void(const std::string&)>& sink) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    bool open = master_ >= 0;
    for (;;) {
        int r = TryReap(status);
        if (r != 0) return r;
        if (seconds > 0 && std::chrono::steady_clock::now() >= end) return 0;
        if (!open) {
            SleepMs(kPollStepMs);
            continue;
        }
        struct pollfd p = {master_, POLLIN, 0};
        int ready = poll(&p, 1, kPollStepMs);
        if (ready < 0 && errno != EINTR) {
            open = false;
        } else if (ready > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) sink(std::string(buf, (size_t)n));
            else if (n == 0 || errno != EINTR) open = false;  // no writer left
        }
    }
}

void PtyChild::KillAndReap() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    if (pid_ <= 0 || reaped_) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    for (int waited = 0; waited < kReapAfterKillMs; waited += kPollStepMs) {
        int r = TryReap(status);
        if (r != 0) {
            if (r < 0) ZEL_LOG(0, "%s: failed to reap child %d (%d).\n", __func__, (int)pid_, errno);
            reaped_ = true;
            return;
        }
        SleepMs(kPollStepMs);
    }
    reaped_ = true;  // nothing more can be done for it
    ZEL_LOG(0, "%s: child %d did not end after SIGKILL.\n", __func__, (int)pid_);
}

}  // namespace trov

void SetPtyOutputWait(int seconds) { trov::gOutputWaitOverride = seconds > 0 ? seconds : 0; }
