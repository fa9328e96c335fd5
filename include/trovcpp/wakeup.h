// Waits that a stop, a cancel or another thread must be able to end.
//
// Checking a flag and then blocking in read, poll, waitpid or nanosleep
// loses a signal that lands between the check and the call: the call then
// blocks until something else happens, which may be never. A Wakeup closes
// that gap with a pipe of its own (the self-pipe pattern): Signal() sets its
// flag and makes the pipe readable, and every wait below polls the pipe
// together with what it waits for, so a Signal() that comes just before the
// wait ends it as surely as one that comes during it.
//
// Two kinds:
//   kLatch  a one-way flag (0 -> 1, never cleared): a stop or cancel
//           request. Any number of threads may wait on it; once signalled,
//           every wait on it returns at once.
//   kEvent  repeated events for one waiting thread (a SIGCHLD handler
//           telling a loop that children ended). The wait that reports it
//           clears it; the waiter then looks at what happened.
//
// The rule: the signalling side changes its own state first and then calls
// Signal() (async-signal-safe, so a signal handler may call it); the waiting
// side checks its state first and then waits. kWoken means "look again",
// never "the condition holds".
//
//     trov::Wakeup cancel(trov::Wakeup::kLatch);  // before the handler is installed
//     void OnCancel(int) { cancel.Signal(); }
//     ...
//     for (int i = 0; i < tries && !cancel.Signalled(); ++i) {
//         if (TryOnce()) break;
//         trov::SleepFor({&cancel}, std::chrono::seconds(1));
//     }
//
// A thread is stopped the same way: its own latch, signalled by a
// std::stop_callback or by whoever stops it, and SleepFor in place of
// sleep_for. The descriptors are close-on-exec; a forked child shares the
// pipe with its parent and must not use its parent's Wakeups. Without a pipe
// (none could be made) the waits look at the flags every 50 ms instead.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <span>

#include "trovcpp/unique_fd.h"

namespace trov {

class Wakeup {
public:
    enum Kind { kLatch, kEvent };

    explicit Wakeup(Kind kind);
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Async-signal-safe; keeps errno.
    void Signal() noexcept;
    // A latch: signalled for good. An event: signalled since a wait last
    // reported it.
    bool Signalled() const noexcept { return flag_.load(std::memory_order_acquire) != 0; }
    Kind kind() const noexcept { return kind_; }
    // The pipe's reading end, -1 when there is none.
    int fd() const noexcept { return read_.get(); }

    // An event: takes it (true when it was signalled) and empties the pipe.
    // A latch: whether it is signalled.
    bool Take() noexcept;

private:
    static_assert(std::atomic<int>::is_always_lock_free);
    Kind kind_;
    std::atomic<int> flag_{0};
    UniqueFd read_;
    UniqueFd write_;
};

enum class WaitResult {
    kReady,     // the descriptor is ready, or the process has ended
    kTimedOut,  // the time ran out
    kWoken,     // a Wakeup was signalled (or, for WaitReady, a signal came): look again
    kFailed,    // the wait itself failed (errno)
};

using Wakeups = std::span<Wakeup* const>;

// Waits until fd is ready for events (POLLHUP and POLLERR count as ready),
// until one of wakeups is signalled or a signal interrupts the wait, or
// until timeoutMs have passed (negative: no limit). fd may be -1.
WaitResult WaitReady(Wakeups wakeups, int fd, short events, int timeoutMs);
inline WaitResult WaitReady(std::initializer_list<Wakeup*> wakeups, int fd, short events, int timeoutMs) {
    return WaitReady(Wakeups(wakeups.begin(), wakeups.size()), fd, events, timeoutMs);
}

// Sleeps for the whole time (kTimedOut), or until one of wakeups is
// signalled (kWoken). Other signals do not shorten it.
WaitResult SleepFor(Wakeups wakeups, std::chrono::milliseconds time);
inline WaitResult SleepFor(std::initializer_list<Wakeup*> wakeups, std::chrono::milliseconds time) {
    return SleepFor(Wakeups(wakeups.begin(), wakeups.size()), time);
}

// Waits until process pid has ended (kReady; a child of ours is left for its
// wait to reap), until one of wakeups is signalled (kWoken), or until
// timeoutMs have passed (negative: no limit). Other signals do not end it.
WaitResult WaitProcessEnd(Wakeups wakeups, pid_t pid, int timeoutMs);
inline WaitResult WaitProcessEnd(std::initializer_list<Wakeup*> wakeups, pid_t pid, int timeoutMs) {
    return WaitProcessEnd(Wakeups(wakeups.begin(), wakeups.size()), pid, timeoutMs);
}

}  // namespace trov
