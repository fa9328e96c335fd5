// Waits that a Wakeup ends: a signal that lands between the check of a flag
// and the wait must end the wait as surely as one that lands during it.

#include "trovcpp/wakeup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "signalthread.h"

namespace test_wakeup {

namespace {

using namespace std::chrono_literals;
using trov::WaitResult;
using trov::Wakeup;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Installs handler for sig without SA_RESTART while alive.
class Handler {
public:
    Handler(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &old_);
    }
    ~Handler() { sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_;
};

std::atomic<Wakeup*> gAlarmLatch{nullptr};
volatile sig_atomic_t gAlarmFlag = 0;

void OnAlarm(int) {
    gAlarmFlag = 1;
    if (Wakeup* w = gAlarmLatch.load()) w->Signal();
}

void Ignore(int) {}

void Spin(unsigned rounds) {
    std::atomic<unsigned> i{0};
    while (i.fetch_add(1, std::memory_order_relaxed) < rounds) {
    }
}

TEST(Wakeup, ALatchStaysSignalledAndAnEventIsTakenOnce) {
    Wakeup latch(Wakeup::kLatch);
    Wakeup event(Wakeup::kEvent);
    ASSERT_GE(latch.fd(), 0);
    EXPECT_EQ(WaitResult::kTimedOut, trov::WaitReady({&latch, &event}, -1, 0, 0));

    latch.Signal();
    latch.Signal();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitResult::kWoken, trov::WaitReady({&latch}, -1, 0, 5000));
        EXPECT_EQ(WaitResult::kWoken, trov::SleepFor({&latch}, 5s));
        EXPECT_TRUE(latch.Signalled());
    }

    for (int i = 0; i < 1000; ++i) event.Signal();  // more than the pipe holds
    EXPECT_TRUE(event.Signalled());
    EXPECT_EQ(WaitResult::kWoken, trov::SleepFor({&event}, 5s));
    EXPECT_FALSE(event.Signalled());
    EXPECT_EQ(WaitResult::kTimedOut, trov::SleepFor({&event}, 20ms));
    event.Signal();
    EXPECT_EQ(WaitResult::kWoken, trov::WaitReady({&event}, -1, 0, 5000));
}

TEST(Wakeup, WaitsForTheDescriptorTheTimeOrTheProcess) {
    Wakeup latch(Wakeup::kLatch);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ(WaitResult::kTimedOut, trov::WaitReady({&latch}, p[0], POLLIN, 30));
    ASSERT_EQ(1, write(p[1], "x", 1));
    EXPECT_EQ(WaitResult::kReady, trov::WaitReady({&latch}, p[0], POLLIN, 5000));
    EXPECT_EQ(WaitResult::kReady, trov::WaitReady({}, p[1], POLLOUT, 5000));
    close(p[1]);
    char c;
    ASSERT_EQ(1, read(p[0], &c, 1));
    EXPECT_EQ(WaitResult::kReady, trov::WaitReady({&latch}, p[0], POLLIN, 5000));  // the writer is gone
    close(p[0]);

    auto start = Clock::now();
    EXPECT_EQ(WaitResult::kTimedOut, trov::SleepFor({&latch}, 120ms));
    EXPECT_GE(MsSince(start), 120);

    pid_t child = fork();
    if (child == 0) {
        usleep(100 * 1000);
        _exit(7);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitResult::kTimedOut, trov::WaitProcessEnd({&latch}, child, 10));
    EXPECT_EQ(WaitResult::kReady, trov::WaitProcessEnd({&latch}, child, 10000));
    EXPECT_EQ(WaitResult::kReady, trov::WaitProcessEnd({&latch}, child, 10000));  // still unreaped
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, WNOHANG));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(WaitResult::kReady, trov::WaitProcessEnd({&latch}, child, 10000));  // gone for good
    EXPECT_EQ(WaitResult::kFailed, trov::WaitProcessEnd({&latch}, 0, 10));
}

// Only a Wakeup ends a sleep or a wait for a process; other signals do not
// shorten them. WaitReady reports any signal as a reason to look again. The
// waits run on the newest thread, the only one the signals reach (see
// signalthread.h: under qemu-user only that thread keeps its own
// thread-local storage through a signal handler).
TEST(Wakeup, OtherSignalsDoNotEndSleepsOrProcessWaits) {
    Handler usr1(SIGUSR1, Ignore);
    Wakeup latch(Wakeup::kLatch);
    const auto pokeFiveTimes = [](pthread_t target) {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(30ms);
            pthread_kill(target, SIGUSR1);
        }
    };
    trovtest::RunPokedThread(pokeFiveTimes, [&] {
        const auto start = Clock::now();
        EXPECT_EQ(WaitResult::kTimedOut, trov::SleepFor({&latch}, 250ms));
        EXPECT_GE(MsSince(start), 250);
    });

    // The child lives 250 ms from before the fork, however late the wait
    // begins on a busy machine.
    const auto forked = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        usleep(250 * 1000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    trovtest::RunPokedThread(pokeFiveTimes, [&] {
        EXPECT_EQ(WaitResult::kReady, trov::WaitProcessEnd({&latch}, child, 10000));
        EXPECT_GE(MsSince(forked), 250);
    });
    waitpid(child, nullptr, 0);

    const auto pokeOnce = [](pthread_t target) {
        std::this_thread::sleep_for(30ms);
        pthread_kill(target, SIGUSR1);
    };
    trovtest::RunPokedThread(pokeOnce, [&] {
        EXPECT_EQ(WaitResult::kWoken, trov::WaitReady({&latch}, -1, 0, 10000));
    });
}

// The lost wake-up: a timer signal set to land a few microseconds from now,
// so that it often arrives after the flag was checked and before the wait
// began. Every wait must still end at once. The waits run on a thread made
// for them, the newest of the process, and the timer signals that thread
// only (see signalthread.h).
TEST(Wakeup, ASignalBetweenTheCheckAndTheWaitIsNotLost) {
    Handler alarmHandler(SIGALRM, OnAlarm);
    int checkedFirst = 0;
    std::thread([&checkedFirst] {
        struct sigevent aim = {};
        aim.sigev_notify = SIGEV_THREAD_ID;
        aim.sigev_signo = SIGALRM;
        aim._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        timer_t timer;
        ASSERT_EQ(0, timer_create(CLOCK_MONOTONIC, &aim, &timer)) << strerror(errno);
        std::mt19937 random(12345);
        for (int i = 0; i < 3000; ++i) {
            Wakeup latch(Wakeup::kLatch);
            gAlarmFlag = 0;
            gAlarmLatch = &latch;
            struct itimerspec when = {};
            when.it_value.tv_nsec = 1000 * (1 + static_cast<long>(random() % 60));
            timer_settime(timer, 0, &when, nullptr);
            Spin(random() % 20000);
            if (!gAlarmFlag) {
                ++checkedFirst;
                Spin(random() % 20000);  // work between the check and the wait widens the gap
                const auto start = Clock::now();
                EXPECT_EQ(WaitResult::kWoken, trov::WaitReady({&latch}, -1, 0, 3000)) << "pass " << i;
                EXPECT_LT(MsSince(start), 2000) << "pass " << i;
                if (::testing::Test::HasFailure()) break;
            }
            gAlarmLatch = nullptr;
        }
        gAlarmLatch = nullptr;
        timer_delete(timer);
    }).join();
    EXPECT_GT(checkedFirst, 100);  // the race was really run
}

// A latch stops any number of threads at once; an event wakes its one
// waiter for every signal that came while it was not looking.
TEST(Wakeup, ALatchStopsEveryThreadWaitingOnIt) {
    Wakeup stop(Wakeup::kLatch);
    Wakeup other(Wakeup::kEvent);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (trov::SleepFor({&other, &stop}, 20s) == WaitResult::kWoken && stop.Signalled()) ++woken;
        });
    }
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    stop.Signal();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(4, woken.load());
    EXPECT_LT(MsSince(start), 5000);
}

TEST(Wakeup, WithoutAPipeTheFlagsAreStillSeen) {
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    struct rlimit none = {3, old.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    Wakeup latch(Wakeup::kLatch);
    Wakeup event(Wakeup::kEvent);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_EQ(-1, latch.fd());
    ASSERT_EQ(-1, event.fd());

    EXPECT_EQ(WaitResult::kTimedOut, trov::SleepFor({&latch, &event}, 120ms));
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        event.Signal();
        std::this_thread::sleep_for(50ms);
        latch.Signal();
    });
    const auto start = Clock::now();
    EXPECT_EQ(WaitResult::kWoken, trov::SleepFor({&latch, &event}, 20s));
    EXPECT_EQ(WaitResult::kWoken, trov::SleepFor({&latch, &event}, 20s));
    EXPECT_TRUE(latch.Signalled());
    EXPECT_LT(MsSince(start), 5000);
    signaller.join();
}

}  // namespace

}  // namespace test_wakeup
