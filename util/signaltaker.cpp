// Signals taken from a signalfd on a thread of their own.

#include "trovcpp/signaltaker.h"

#include <errno.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>

#include "zellog.h"

namespace trov {
namespace {

// The default action of sig, taken on this thread: unblocked here, raised
// here (a thread-directed signal), blocked again.
void TakeDefaultAction(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// What the action installed for the signal at this moment does.
void CarryOut(const signalfd_siginfo& taken) {
    const int sig = static_cast<int>(taken.ssi_signo);
    struct sigaction action = {};
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    if (action.sa_handler == SIG_DFL) {
        TakeDefaultAction(sig);
        return;
    }
    if (action.sa_flags & SA_RESETHAND) signal(sig, SIG_DFL);
    if (action.sa_flags & SA_SIGINFO) {
        siginfo_t info = {};
        info.si_signo = sig;
        info.si_code = taken.ssi_code;
        info.si_pid = static_cast<pid_t>(taken.ssi_pid);
        info.si_uid = static_cast<uid_t>(taken.ssi_uid);
        info.si_value.sival_int = taken.ssi_int;
        action.sa_sigaction(sig, &info, nullptr);
    } else {
        action.sa_handler(sig);
    }
}

}  // namespace

SignalTaker::SignalTaker(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (fd_) {
        try {
            thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
        } catch (const std::system_error& e) {
            ZEL_LOG(0, "%s: no thread to take the signals on: %s.\n", __func__, e.what());
        }
    } else {
        ZEL_LOG(0, "%s: no signalfd: %s(%d).\n", __func__, strerror(errno), errno);
    }
    if (!thread_.joinable()) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalTaker::Run(std::stop_token stop) {
    std::stop_callback wake(stop, [this] { stopped_.Signal(); });
    while (!stopped_.Signalled()) {
        if (WaitReady({&stopped_}, fd_.get(), POLLIN, -1) == WaitResult::kFailed) {
            ZEL_LOG(0, "%s: the wait for signals failed: %s(%d); they stay pending.\n", __func__, strerror(errno),
                    errno);
            return;
        }
        signalfd_siginfo taken;
        while (read(fd_.get(), &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) CarryOut(taken);
    }
}

}  // namespace trov
