// Signals taken on a thread of their own: each signal does what the action
// installed for it says, on the taker's thread; every thread started after
// the taker blocks them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "trovcpp/signaltaker.h"
#include "trovtest.h"

namespace test_signaltaker {

using trovtest::RunInChild;

namespace {

std::atomic<pid_t> gHandledOn{0};
std::atomic<int> gHandledSignal{0};
std::atomic<pid_t> gSender{0};
std::atomic<int> gCode{0};

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The signal last, as the waits look for it: what it waits for is set then.
void Record(int sig) {
    gHandledOn = ThreadId();
    gHandledSignal = sig;
}

void RecordInfo(int sig, siginfo_t* info, void*) {
    gSender = info->si_pid;
    gCode = info->si_code;
    Record(sig);
}

void Install(int sig, void (*handler)(int), int flags = 0) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

bool Pending(int sig) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
}

// Waits (up to ten seconds) until the taker has read sig.
bool Taken(int sig) {
    for (int i = 0; i < 10000 && Pending(sig); ++i) usleep(1000);
    return !Pending(sig);
}

// Waits (up to ten seconds) until a handler recorded sig.
bool Handled(int sig) {
    for (int i = 0; i < 10000 && gHandledSignal != sig; ++i) usleep(1000);
    return gHandledSignal == sig;
}

bool Blocks(const sigset_t& mask, std::initializer_list<int> signals) {
    for (int sig : signals) {
        if (sigismember(&mask, sig) != 1) return false;
    }
    return true;
}

}  // namespace

TEST(SignalTaker, EachSignalDoesWhatItsActionSaysOnTheTakersThread) {
    EXPECT_EQ(0, RunInChild([] {
        Install(SIGUSR1, Record, SA_RESETHAND);
        struct sigaction info = {};
        info.sa_sigaction = RecordInfo;
        sigemptyset(&info.sa_mask);
        info.sa_flags = SA_SIGINFO;
        sigaction(SIGHUP, &info, nullptr);
        Install(SIGTERM, SIG_IGN);
        trov::SignalTaker taker({SIGUSR1, SIGHUP, SIGTERM});
        CHILD_EXPECT(taker.taking());

        // A thread started now blocks them too.
        sigset_t mask;
        std::thread([&mask] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).join();
        CHILD_EXPECT(Blocks(mask, {SIGUSR1, SIGHUP, SIGTERM}));

        // A handler: called on the taker's thread; SA_RESETHAND resets it.
        kill(getpid(), SIGUSR1);
        CHILD_EXPECT(Handled(SIGUSR1));
        CHILD_EXPECT(gHandledOn != 0 && gHandledOn != ThreadId());
        struct sigaction now = {};
        sigaction(SIGUSR1, nullptr, &now);
        CHILD_EXPECT(now.sa_handler == SIG_DFL);

        // SA_SIGINFO: the sender and the code come along.
        kill(getpid(), SIGHUP);
        CHILD_EXPECT(Handled(SIGHUP));
        CHILD_EXPECT(gSender == getpid());
        CHILD_EXPECT(gCode == SI_USER);

        // Ignored: taken, and nothing happens.
        gHandledSignal = 0;
        kill(getpid(), SIGTERM);
        CHILD_EXPECT(Taken(SIGTERM));
        CHILD_EXPECT(gHandledSignal == 0);
        return 0;
    }));
}

TEST(SignalTaker, ASignalAtItsDefaultActionEndsTheProcess) {
    EXPECT_EQ(128 + SIGUSR2, RunInChild([] {
        trov::SignalTaker taker({SIGUSR2});
        CHILD_EXPECT(taker.taking());
        kill(getpid(), SIGUSR2);
        for (int i = 0; i < 10000; ++i) usleep(1000);
        return 1;
    }));
}

TEST(SignalTaker, TheSignalsStayBlockedAfterTheTakerEnds) {
    EXPECT_EQ(0, RunInChild([] {
        Install(SIGUSR1, Record);
        {
            trov::SignalTaker taker({SIGUSR1});
            CHILD_EXPECT(taker.taking());
        }
        kill(getpid(), SIGUSR1);
        CHILD_EXPECT(Pending(SIGUSR1));
        CHILD_EXPECT(gHandledSignal == 0);
        return 0;
    }));
}

}  // namespace test_signaltaker
