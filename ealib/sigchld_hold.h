// Holds SIGCHLD back in the calling thread while alive; a SIGCHLD that
// arrives meanwhile is delivered when the hold ends.
#pragma once

#include <signal.h>

class ChildSignalHold {
public:
    ChildSignalHold() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~ChildSignalHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    ChildSignalHold(const ChildSignalHold&) = delete;
    ChildSignalHold& operator=(const ChildSignalHold&) = delete;
    // The thread's mask from before the hold.
    const sigset_t& previous() const { return old_; }

private:
    sigset_t old_;
};
