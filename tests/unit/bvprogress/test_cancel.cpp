// Cancellation of the job's waits: the cancel signal (SIGUSR2) and the flag
// set from another thread end a throttle wait that would last for days and
// the phase-209 wait at the next step. Each case runs in a child process of
// its own, since the flag and the signal stay set.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "bkthrottling.h"
#include "jobcancel.h"
#include "progress.h"
#include "signalthread.h"
#include "testclock.h"
#include "trovbackupvol.h"
#include "trovtest.h"
#include "zellock.h"

namespace test_cancel {

namespace {

// A test clock whose third pause hands over to a canceller thread and does
// not return before the cancel is visible, so the wait under test must
// notice it at its next step.
class CancelAtThirdPause {
public:
    explicit CancelAtThirdPause(std::function<void()> cancel) : clock_(At(1, 12, 0)) {
        self = this;
        clock_.onPause = [](int pauses) {
            if (pauses != 3) return;
            self->due_.store(true);
            for (int i = 0; i < 30000 && !StopRequested(); ++i) usleep(1000);
        };
        thread_ = std::thread([this, cancel] {
            while (!due_.load()) usleep(1000);
            cancel();
        });
    }
    ~CancelAtThirdPause() {
        due_.store(true);
        thread_.join();
    }
    int pauses() const { return clock_.pauses(); }

private:
    static inline CancelAtThirdPause* self = nullptr;
    TestClock clock_;
    std::atomic<bool> due_{false};
    std::thread thread_;
};

void CancelByFlag() { SetJobCancelledFlag(); }
// The cancel signal reaches the process on a thread of its own, the newest
// (see signalthread.h: under qemu-user any other thread would go on with
// another thread's thread-local storage after the handler).
void CancelBySignal() { trovtest::RaiseInNewThread(SIGUSR2); }

// Runs body in a child with SIGUSR2 handled as the backup program does.
int InChild(const std::function<int()>& body) {
    return trovtest::RunInChild([&] {
        alarm(60);
        InstallSignal4SIGUSR2();
        return body();
    });
}

struct Canceller {
    const char* name;
    void (*cancel)();
};
const Canceller kCancellers[] = {{"flag", CancelByFlag}, {"signal", CancelBySignal}};

TEST(Cancel, FlagOnlyGoesUp) {
    EXPECT_EQ(0, trovtest::RunInChild([] {
        CHILD_EXPECT(IsJobCancelled() == 0);
        CHILD_EXPECT(!CopyCancelled());
        SetJobCancelledFlag();
        SetJobCancelledFlag();
        CHILD_EXPECT(IsJobCancelled() == 1);
        CHILD_EXPECT(CopyCancelled());
        CHILD_EXPECT(StopRequested());
        return 0;
    }));
}

TEST(Cancel, SignalSetsTheFlagAtTheNextCopyCheck) {
    EXPECT_EQ(0, InChild([] {
        kill(getpid(), SIGUSR2);
        CHILD_EXPECT(StopRequested());
        CHILD_EXPECT(IsJobCancelled() == 0);
        CHILD_EXPECT(CopyCancelled());
        CHILD_EXPECT(IsJobCancelled() == 1);
        return 0;
    }));
}

TEST(Cancel, EndsAScheduledThrottleWait) {
    for (const Canceller& c : kCancellers) {
        EXPECT_EQ(0, InChild([&] {
            CHILD_EXPECT(ZELAddThrottlingPolicy(nullptr, "1,00:00,23:59,1;2,00:00,23:59,1") == 0);
            CancelAtThirdPause clock(c.cancel);
            // 100 GiB in one second at 1 MiB per minute: months of waiting.
            ZELControlThrottling(100ull << 30, 1);
            CHILD_EXPECT(clock.pauses() == 3);
            return 0;
        })) << c.name;
    }
}

TEST(Cancel, EndsALocalThrottleWait) {
    for (const Canceller& c : kCancellers) {
        EXPECT_EQ(0, InChild([&] {
            auto segment = std::make_unique<RECOVERYPOINT_MONITOR>();
            memset(segment.get(), 0, sizeof *segment);
            pRecoveryPointMonitor = segment.get();
            g_backupvol_param.backup_config.throughput_limit = 1;
            segment->processed_data_w = 100ull << 30;
            segment->ullProcessDataElapsedTime = 1;
            CancelAtThirdPause clock(c.cancel);
            control_throughput();
            CHILD_EXPECT(clock.pauses() == 3);
            pRecoveryPointMonitor = nullptr;
            return 0;
        })) << c.name;
    }
}

TEST(Cancel, EndsTheStatusWait) {
    for (const Canceller& c : kCancellers) {
        EXPECT_EQ(0, InChild([&] {
            JOB_MONITOR monitor{};
            monitor.ulJobStatus = 3;  // held by another process for good
            CancelAtThirdPause clock(c.cancel);
            CHILD_EXPECT(!WaitJobStatusClear(&monitor));
            CHILD_EXPECT(clock.pauses() == 3);
            return 0;
        })) << c.name;
    }
}

}  // namespace

}  // namespace test_cancel
