// SIGCHLD at its default action for the duration of a scope.

#include "trovcpp/sigchld.h"

#include <sys/wait.h>

namespace trov {

SigchldDefault::SigchldDefault() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    previous_ = {};
    sigaction(SIGCHLD, &dfl, &previous_);
}

SigchldDefault::~SigchldDefault() {
    sigaction(SIGCHLD, &previous_, nullptr);
    bool hasHandler = (previous_.sa_flags & SA_SIGINFO) ? previous_.sa_sigaction != nullptr
                                                        : (previous_.sa_handler != SIG_DFL &&
                                                           previous_.sa_handler != SIG_IGN);
    if (!hasHandler) return;
    // A child of the caller that ended while the default action was in place
    // was never reported: report it now and leave it for the handler to reap.
    siginfo_t info = {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) raise(SIGCHLD);
}

}  // namespace trov
