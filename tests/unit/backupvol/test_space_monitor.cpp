// The copy-on-write space monitor over a scripted system (statfs, sleep and
// clock): the intervals by decade of free space, the cancel below 100 MiB,
// the warning of a projected shortage, failing measurements; and the real
// thread, which a stop wakes and joins at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "jobfiles_test.h"
#include "spacemonitor.h"
#include "trovbackupvol.h"

namespace test_space_monitor {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using jobfilestest::DebugLog;

namespace {

constexpr UINT64 MiB = 1ULL << 20;
constexpr UINT64 GiB = 1ULL << 30;

// One measurement of the script: the free space (or a failed statfs) and
// what the job monitor shows of the volume being copied at that moment.
struct Pass {
    UINT64 free = 0;
    bool fails = false;
    UINT64 estimate = 0;
    UINT64 transferred = 0;
};

Pass Free(UINT64 bytes) { return Pass{bytes}; }
Pass Failing() { return Pass{0, true}; }

// statfs answers from the script; each sleep advances the clock by its
// time and, once the script is used up, asks the monitor to stop.
class ScriptedSystem : public SpaceMonitorSystem {
public:
    explicit ScriptedSystem(std::vector<Pass> passes) : passes_(passes.begin(), passes.end()) {}

    int Statfs(const char* path, struct statfs* st) override {
        paths.push_back(path);
        if (passes_.empty()) return -1;
        const Pass pass = passes_.front();
        passes_.pop_front();
        if (pass.fails) return -1;
        memset(st, 0, sizeof *st);
        st->f_bsize = 4096;
        st->f_bavail = pass.free / 4096;
        st->f_bfree = st->f_bavail + 1000;  // the root's reserve does not count
        if (RECOVERYPOINT_MONITOR* monitor = pRecoveryPointMonitor) {
            // The copy started ten seconds ago.
            monitor->job_monitor.ulEstBytesDisk = pass.estimate;
            monitor->job_monitor.ulXferBytesDisk = pass.transferred;
            monitor->job_monitor.ulBackupStartTime = static_cast<UINT64>(now - 10);
        }
        return 0;
    }
    void Sleep(UINT64 seconds) override {
        sleeps.push_back(seconds);
        now += static_cast<time_t>(seconds);
        if (passes_.empty()) g_down_space_monitor = 1;
    }
    time_t Now() override { return now; }
    void CancelJob() override { ++cancels; }

    std::vector<UINT64> sleeps;
    std::vector<std::string> paths;
    int cancels = 0;
    time_t now = 1700000000;

private:
    std::deque<Pass> passes_;
};

// A job monitor of the test's own, copying /data (elapsed time 0: one
// second).
class Monitor {
public:
    Monitor() : monitor_(std::make_unique<RECOVERYPOINT_MONITOR>()) {
        memset(monitor_.get(), 0, sizeof *monitor_);
        snprintf(monitor_->job_monitor.wszDiskName, sizeof monitor_->job_monitor.wszDiskName, "/data");
        pRecoveryPointMonitor = monitor_.get();
    }
    ~Monitor() { pRecoveryPointMonitor = nullptr; }

private:
    std::unique_ptr<RECOVERYPOINT_MONITOR> monitor_;
};

struct Watched {
    int result;
    ScriptedSystem system;
};

Watched Watch(const std::vector<Pass>& passes) {
    g_down_space_monitor = 0;
    Watched run{0, ScriptedSystem(passes)};
    run.result = estimate_cow_size_ontime("/var/cow", run.system);
    g_down_space_monitor = 0;
    return run;
}

}  // namespace

TEST(SpaceMonitor, IntervalsFollowTheDecadeOfFreeSpaceAndTheJobIsCancelledBelow100MiB) {
    DebugLog log;
    struct Row {
        const char* name;
        std::vector<Pass> passes;  // the first is the reference
        std::vector<UINT64> sleeps;
        int result;
    };
    // Each pass first rescales to the measurement before, then measures.
    const std::vector<Row> rows = {
        {"50 GiB: 300 s; 20 GiB: 30 s; 2 GiB: 3 s; 200 MiB: 1 s; below 100 MiB: cancelled",
         {Free(50 * GiB), Free(50 * GiB), Free(20 * GiB), Free(20 * GiB), Free(2 * GiB), Free(2 * GiB),
          Free(200 * MiB), Free(200 * MiB), Free(100 * MiB - 4096)},
         {300, 300, 30, 30, 3, 3, 1},
         -2},
        {"500 GiB: 3,000 s", {Free(500 * GiB), Free(500 * GiB), Free(500 * GiB)}, {3000, 3000}, 0},
        {"exactly 100 MiB goes on", {Free(100 * MiB), Free(100 * MiB)}, {1}, 0},
        {"rising again from 1 s: ten times per decade",
         {Free(200 * MiB), Free(200 * MiB), Free(400 * MiB), Free(4 * GiB), Free(4 * GiB)},
         {1, 1, 10, 100},
         0},
        {"a full volume at the start", {Free(0), Free(0)}, {}, -2},
        {"nine failed statfs calls in a row are retried",
         {Free(50 * GiB), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(),
          Failing(), Free(50 * GiB)},
         {300},
         0},
        {"ten failed statfs calls end the watch",
         {Free(50 * GiB), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(),
          Failing(), Failing(), Free(50 * GiB)},
         {},
         -1},
        {"no reference: no watch",
         {Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(), Failing(),
          Failing()},
         {},
         -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Watched run = Watch(row.passes);
        EXPECT_EQ(row.result, run.result);
        EXPECT_THAT(run.system.sleeps, ElementsAreArray(row.sleeps));
        EXPECT_EQ(row.result == -2 ? 1 : 0, run.system.cancels);
        EXPECT_THAT(run.system.paths, ::testing::Each(std::string("/var/cow")));
        const std::string logged = log.Take();
        EXPECT_EQ(row.result == -2, logged.find("moutpoint /var/cow has not enough space, cancel the job, please add "
                                                "more available space") != std::string::npos);
        EXPECT_EQ(row.result == -1, logged.find("system busy, get device: /var/cow statfs error") != std::string::npos);
    }
}

// The projected need of the volume being copied: the free space consumed
// per second of data processing times the time the copy still needs at its
// rate so far.
TEST(SpaceMonitor, AShortageIsWarnedOnceUntilTheNeedDropsBelowTheFreeSpace) {
    DebugLog log;
    backupvoltest::ClearActivityLog();
    Monitor monitor;
    // Reference 20 GiB. With half the volume copied in ten seconds the copy
    // needs ten more: the need is ten times the space consumed.
    auto at = [](UINT64 free, UINT64 estimate, UINT64 transferred) { return Pass{free, false, estimate, transferred}; };
    const Watched run = Watch({
        Free(20 * GiB),
        at(21 * GiB, 2 * GiB, 1 * GiB),     // more than at the start: never a warning
        at(19 * GiB, 2 * GiB, 0),           // nothing copied yet
        at(19 * GiB, 2 * GiB, 1 * GiB),     // need 10 GiB: enough
        at(18 * GiB, 2 * GiB, 1 * GiB),     // need 20 GiB: warned
        at(17 * GiB, 2 * GiB, 1 * GiB),     // need 30 GiB: already warned
        at(17 * GiB, 2 * GiB, 2 * GiB),     // the estimate reached: nothing said
        at(17 * GiB, 2 * GiB, 1 * GiB),     // still warned
        at(17 * GiB, 11 * GiB, 10 * GiB),   // need 3 GiB: enough again
        at(17 * GiB, 2 * GiB, 1 * GiB),     // need 30 GiB: warned again
    });
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(0, run.system.cancels);
    const std::string warning =
        "3 12051 The volume mounted at /var/cow may run out of space for the snapshot's copy-on-write data while "
        "/data is backed up. Free some space there.";
    EXPECT_THAT(trovtest::SplitLines(trovtest::ReadFile(backupvoltest::ActivityLogFile())),
                ElementsAre(warning, warning));
    const std::string logged = log.Take();
    EXPECT_THAT(logged, HasSubstr("mountpoint /var/cow has 19327352832 available, but still need 21474836480.000000"
                                  "(speed:2147483648,time:10.000000)."));
    EXPECT_THAT(logged, HasSubstr("mountpoint /var/cow has 18253611008 available, but still need 32212254720.000000"
                                  "(speed:3221225472,time:10.000000)."));
    backupvoltest::ClearActivityLog();
}

// The real thread sleeps in a wait that its stop ends: the clean-up does not
// wait for the interval, and nothing of the thread is left afterwards.
TEST(SpaceMonitor, TheStopWakesAndJoinsTheSleepingThread) {
    g_down_space_monitor = 0;
    SpaceMonitorThread idle;
    EXPECT_EQ(0, idle.Stop());  // never started

    g_down_space_monitor = 0;
    const std::string dir = backupvoltest::WorkDir();
    UINT64 free = 0;
    ASSERT_EQ(0, get_dev_available_space(const_cast<char*>(dir.c_str()), free));
    if (free < 100 * MiB) GTEST_SKIP() << "too little free space to watch " << dir;
    SpaceMonitorThread thread;
    ASSERT_TRUE(thread.Start(dir.c_str()));
    EXPECT_FALSE(thread.Start(dir.c_str()));  // one thread per monitor
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // now asleep for its first interval
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, thread.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(1, g_down_space_monitor.load());
    EXPECT_EQ(0, thread.Stop());
    g_down_space_monitor = 0;

    char missing[] = "/nonexistent/mount/point";
    EXPECT_EQ(-1, get_dev_available_space(missing, free));
}

}  // namespace test_space_monitor
