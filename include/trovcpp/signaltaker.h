// Signals taken on a thread of their own instead of by a handler on
// whatever thread the kernel picks.
//
// A handler runs on some thread of the process and returns through
// sigreturn. Where i386 programs run under qemu-user (7.2), that return
// reloads the thread's TLS register from the one GDT entry that every thread
// of the process shares and that the newest thread's start set: the thread
// goes on with the newest thread's thread-local storage (pthread_self, errno,
// glibc's thread record), and joining that thread then fails with EDEADLK.
// A program that runs threads and takes signals therefore takes them here,
// where no handler ever runs:
//
//   - The constructor blocks the signals in the calling thread, which must
//     be the only thread of the process: every thread started afterwards (by
//     the program, the engine or a library) inherits the block.
//   - Its own thread reads them from a signalfd and carries out, for each
//     one, the action installed for it at that moment (sigaction), as a
//     plain call on that thread: a handler is called with the signal's
//     number (SA_SIGINFO: also with its sender, code and value; SA_RESETHAND:
//     the action is reset first); SIG_IGN does nothing; SIG_DFL takes the
//     default action on the taker's thread (a terminating signal still ends
//     the process).
//
// So a signal still does what its installed action says; only the thread
// differs, and a handler called here is not in a signal context (it must
// not rely on one, e.g. to siglongjmp out of it). The actions are installed
// as usual, before or after the taker starts.
//
// The signals stay blocked when the taker ends: one that comes later stays
// pending. Programs started through the project's runners begin with no
// signal blocked (trovcpp/process.h, zelcmd.h).
#pragma once

#include <signal.h>

#include <initializer_list>
#include <stop_token>
#include <thread>

#include "trovcpp/unique_fd.h"
#include "trovcpp/wakeup.h"

namespace trov {

class SignalTaker {
public:
    explicit SignalTaker(std::initializer_list<int> signals);
    // The destructor stops and joins the thread.
    SignalTaker(const SignalTaker&) = delete;
    SignalTaker& operator=(const SignalTaker&) = delete;

    // False when no signalfd or thread could be made: the signals were then
    // unblocked again and their handlers run as usual.
    bool taking() const { return thread_.joinable(); }

private:
    void Run(std::stop_token stop);

    UniqueFd fd_;
    Wakeup stopped_{Wakeup::kLatch};
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace trov
