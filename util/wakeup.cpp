// Waits that a Wakeup can end: a pipe per Wakeup, polled with whatever the
// wait is for.

#include "trovcpp/wakeup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace trov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxWakeups = 8;
// How often a wait looks at the flags of Wakeups that have no pipe, and at a
// process that cannot be watched through a descriptor.
constexpr int kLookMs = 50;

class Deadline {
public:
    explicit Deadline(long long timeoutMs)
        : unlimited_(timeoutMs < 0), end_(Clock::now() + std::chrono::milliseconds(std::max(0LL, timeoutMs))) {}
    // Milliseconds left for poll: -1 without limit.
    int Left() const {
        if (unlimited_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    bool Passed() const { return !unlimited_ && Clock::now() >= end_; }

private:
    bool unlimited_;
    Clock::time_point end_;
};

// Takes every signalled Wakeup (events are cleared): true when any was.
bool TakeAny(Wakeups wakeups) {
    bool any = false;
    for (Wakeup* w : wakeups) {
        if (w && w->Take()) any = true;
    }
    return any;
}

enum class Interrupts { kEnd, kIgnore };

// One wait for fd (or none) and the Wakeups until deadline.
WaitResult Wait(Wakeups wakeups, int fd, short events, const Deadline& deadline, Interrupts interrupts) {
    if (wakeups.size() > kMaxWakeups) {
        errno = EINVAL;
        return WaitResult::kFailed;
    }
    for (;;) {
        if (TakeAny(wakeups)) return WaitResult::kWoken;
        struct pollfd fds[kMaxWakeups + 1];
        nfds_t n = 0;
        bool blind = false;
        for (Wakeup* w : wakeups) {
            if (!w) continue;
            if (w->fd() < 0) blind = true;
            else fds[n++] = {w->fd(), POLLIN, 0};
        }
        const nfds_t pipes = n;
        if (fd >= 0) fds[n++] = {fd, events, 0};
        int ms = deadline.Left();
        if (blind && (ms < 0 || ms > kLookMs)) ms = kLookMs;
        const int ready = poll(fds, n, ms);
        if (ready < 0) {
            if (errno != EINTR) return WaitResult::kFailed;
            if (interrupts == Interrupts::kEnd) {
                TakeAny(wakeups);
                return WaitResult::kWoken;
            }
            if (deadline.Passed()) return WaitResult::kTimedOut;
            continue;
        }
        // A readable pipe with its flag already taken holds a byte written
        // after the take: Take() empties it, and the wait goes on.
        bool woken = false;
        for (nfds_t i = 0; i < pipes; ++i) {
            if (!fds[i].revents) continue;
            for (Wakeup* w : wakeups) {
                if (w && w->fd() == fds[i].fd && w->Take()) woken = true;
            }
        }
        if (woken) return WaitResult::kWoken;
        if (fd >= 0 && fds[pipes].revents) return WaitResult::kReady;
        if (ready == 0 && deadline.Passed()) return WaitResult::kTimedOut;
    }
}

// True when process pid has ended; a child of ours stays unreaped.
bool ProcessEnded(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != ECHILD) return false;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

Wakeup::Wakeup(Kind kind) : kind_(kind) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
}

void Wakeup::Signal() noexcept {
    const int saved = errno;
    const int was = flag_.exchange(1, std::memory_order_acq_rel);
    // A latch needs its byte once; an event one per signal, where a full
    // pipe (EAGAIN) is as good as another byte.
    if (write_ && (kind_ == kEvent || was == 0)) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(write_.get(), &byte, 1);
    }
    errno = saved;
}

bool Wakeup::Take() noexcept {
    if (kind_ == kLatch) return Signalled();
    const int saved = errno;
    // Emptied before the flag is taken: a Signal() in between leaves its
    // flag for the next wait to see.
    if (read_) {
        char buf[64];
        while (read(read_.get(), buf, sizeof buf) > 0) {
        }
    }
    errno = saved;
    return flag_.exchange(0, std::memory_order_acq_rel) != 0;
}

WaitResult WaitReady(Wakeups wakeups, int fd, short events, int timeoutMs) {
    return Wait(wakeups, fd, events, Deadline(timeoutMs), Interrupts::kEnd);
}

WaitResult SleepFor(Wakeups wakeups, std::chrono::milliseconds time) {
    return Wait(wakeups, -1, 0, Deadline(std::max<long long>(0, time.count())), Interrupts::kIgnore);
}

WaitResult WaitProcessEnd(Wakeups wakeups, pid_t pid, int timeoutMs) {
    if (pid <= 0) {
        errno = EINVAL;
        return WaitResult::kFailed;
    }
    const Deadline deadline(timeoutMs);
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) {
        // Readable once the process has ended.
        return Wait(wakeups, pidfd.get(), POLLIN, deadline, Interrupts::kIgnore);
    }
    if (errno == ESRCH) return WaitResult::kReady;
    // No process descriptors here: look every 50 ms.
    for (;;) {
        if (ProcessEnded(pid)) return WaitResult::kReady;
        if (deadline.Passed()) return WaitResult::kTimedOut;
        const int left = deadline.Left();
        const Deadline step(left < 0 ? kLookMs : std::min(left, kLookMs));
        WaitResult r = Wait(wakeups, -1, 0, step, Interrupts::kIgnore);
        if (r != WaitResult::kTimedOut) return r;
    }
}

}  // namespace trov
