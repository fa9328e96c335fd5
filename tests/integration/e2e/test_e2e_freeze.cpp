// End to end: a whole job of the backup program on a
// two-device btrfs raid1 volume that holds the job's work directory, its
// debug log (at level 5) and its activity log. The volume is frozen as a
// whole for the takes of its members, and nothing of the job may be written
// to a file meanwhile: a write would wait for the thaw that the job itself
// is to do. One job whose takes succeed, one whose second take fails; each
// ends within seconds, and the lines of the takes reach the logs after the
// thaw. A watchdog thaws the volume should a job stay blocked on it, so
// that a regression fails the test rather than wedging the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <vector>

#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_freeze {

using ::testing::HasSubstr;
using trovtest::Quote;
using trovtest::RunBackupvolSandbox;
using trovtest::Sh;

namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(45);

// Thaws the file system at a mount point, again and again, once delay has
// passed without Stop(); fired() tells whether it had to.
class ThawWatchdog {
public:
    ThawWatchdog(std::string mountPoint, std::chrono::seconds delay)
        : mountPoint_(std::move(mountPoint)), thread_([this, delay] { Watch(delay); }) {}
    ~ThawWatchdog() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }

private:
    void Watch(std::chrono::seconds delay) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, delay, [this] { return stopped_; })) return;
        fired_ = true;
        while (!stopped_) {
            lock.unlock();
            Sh("fsfreeze -u " + Quote(mountPoint_) + " 2>/dev/null");
            lock.lock();
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; });
        }
    }

    std::string mountPoint_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// A btrfs raid1 volume (data and metadata) of two loop devices, known by
// alias nodes (the mount-table reader leaves loop devices out), mounted at
// mountPoint.
class RaidVolume {
public:
    RaidVolume(const std::string& dir, const std::string& name, int mib) : mount_(dir + "/mnt/" + name) {
        for (int i = 0; i < 2; ++i) {
            const std::string image = dir + "/" + name + std::to_string(i) + ".img";
            trovtest::MakeSparseFile(image, static_cast<uint64_t>(mib) << 20);
            loops_.push_back(std::make_unique<trovtest::LoopDevice>(image));
            struct stat st;
            if (stat(loops_.back()->path().c_str(), &st) != 0) throw std::runtime_error("no loop device");
            members_.push_back("/dev/trove2e-" + name + std::to_string(i));
            Must("mknod " + Quote(members_.back()) + " b " + std::to_string(major(st.st_rdev)) + " " +
                 std::to_string(minor(st.st_rdev)));
        }
        Must("mkfs.btrfs -q -f -d raid1 -m raid1 " + Quote(members_[0]) + " " + Quote(members_[1]));
        Scan();
        Must("mkdir -p " + Quote(mount_) + " && mount " + Quote(members_[0]) + " " + Quote(mount_));
    }
    ~RaidVolume() {
        Sh("fsfreeze -u " + Quote(mount_) + " 2>/dev/null; umount " + Quote(mount_) + " 2>/dev/null");
        for (const std::string& member : members_) Sh("rm -f " + Quote(member));
    }
    RaidVolume(const RaidVolume&) = delete;
    RaidVolume& operator=(const RaidVolume&) = delete;

    const std::string& mountPoint() const { return mount_; }
    const std::vector<std::string>& members() const { return members_; }
    // btrfs names the volume's members after the last paths it saw: the
    // aliases again.
    void Scan() const { Sh("btrfs device scan " + Quote(members_[0]) + " " + Quote(members_[1]) + " >/dev/null 2>&1"); }
    // "major:minor" of a member, as the emulation's fault switches name it.
    std::string DevText(size_t i) const {
        struct stat st;
        if (stat(members_.at(i).c_str(), &st) != 0) return "";
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

private:
    static void Must(const std::string& command) {
        if (Sh(command) != 0) throw std::runtime_error("failed: " + command);
    }
    std::string mount_;
    std::vector<std::unique_ptr<trovtest::LoopDevice>> loops_;
    std::vector<std::string> members_;
};

struct TimedRun {
    trovtest::BackupvolRun run;
    double seconds = 0;
    bool thawedByWatchdog = false;
};

TimedRun RunGuarded(trovtest::BackupvolSandbox& box, const std::string& program, const std::string& mountPoint) {
    TimedRun timed;
    ThawWatchdog dog(mountPoint, kWatchdogDelay);
    const auto start = std::chrono::steady_clock::now();
    timed.run = box.RunProgram(program, {"--jobscript", box.places().jobscript}, 180000);
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dog.Stop();
    timed.thawedByWatchdog = dog.fired();
    return timed;
}

}  // namespace

TEST(E2eFrozenVolume, AJobWhoseLogsLieOnTheFrozenVolumeEndsWithinSeconds) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        RaidVolume pool(job.Dir(), "pool", 256);
        Sh("head -c 2000000 /dev/urandom > " + Quote(pool.mountPoint() + "/x") + " && sync");
        // The job's work directory, with the client kit as an installed
        // node has it, on the volume: the debug and activity logs too.
        const std::string work = pool.mountPoint() + "/work";
        const std::string kit = work + "/linux-trov-client";
        ASSERT_EQ(0, Sh("mkdir -p " + Quote(work + "/logs") + " && cp -a " + Quote(box.places().kit()) + " " +
                        Quote(kit)));
        box.env()["TARGET_WORK_DIR"] = work;
        box.env()["ZEL_LOG_BASE_DIR"] = work;
        box.env()["TROV_CLN_HOME"] = kit;
        box.env()["LD_LIBRARY_PATH"] = kit;
        box.env()["PATH"] = kit + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        const std::map<std::string, std::string> keys = {{"includevolumes", pool.mountPoint()}, {"loglevel", "5"}};

        int jobNumber = job.WriteJobScript(JOBTYPE_BACKUP_FULL, {}, keys);
        pool.Scan();
        const TimedRun good = RunGuarded(box, kit + "/trovbackupvol", pool.mountPoint());
        EXPECT_FALSE(good.thawedByWatchdog) << "the job stayed blocked on its frozen volume";
        EXPECT_LT(good.seconds, kWatchdogDelay.count());
        EXPECT_EQ(0, good.run.status) << good.run.err;
        std::string log = trovtest::ReadFile(work + "/logs/trov-job-" + std::to_string(jobNumber) + ".log");
        // The lines of the takes (and of the driver client inside them),
        // written after the thaw.
        for (const std::string& member : pool.members())
            EXPECT_THAT(log, HasSubstr("take snapshot for blkdev(" + member + ")(" + pool.mountPoint() + ")"));
        EXPECT_THAT(log, HasSubstr("ssctl->snap_size4bit:"));
        EXPECT_THAT(trovtest::ReadFile(work + "/logs/linuxtrovactivity.log"), HasSubstr("1 12012 "));

        trovtest::WriteFile(box.places().emu + "/faults", "take_errno@" + pool.DevText(1) + "=EIO\n");
        jobNumber = job.WriteJobScript(JOBTYPE_BACKUP_FULL, {}, keys);
        pool.Scan();
        const TimedRun failed = RunGuarded(box, kit + "/trovbackupvol", pool.mountPoint());
        trovtest::WriteFile(box.places().emu + "/faults", "");
        EXPECT_FALSE(failed.thawedByWatchdog) << "the job stayed blocked on its frozen volume";
        EXPECT_LT(failed.seconds, kWatchdogDelay.count());
        EXPECT_NE(0, failed.run.status);
        log = trovtest::ReadFile(work + "/logs/trov-job-" + std::to_string(jobNumber) + ".log");
        EXPECT_THAT(log, HasSubstr("IOCTL_TAKE_SNAPSHOT error: 5"));
        EXPECT_THAT(log, HasSubstr("snapshot_take " + pool.members()[1] + " failed."));
        EXPECT_THAT(trovtest::ReadFile(work + "/logs/linuxtrovactivity.log"), HasSubstr("2 2003 "));

        // Thawed: a write goes through at once.
        EXPECT_EQ(0, Sh("timeout 20 sh -c 'echo after > " + Quote(pool.mountPoint() + "/after") + " && sync'"));
        // Nothing of the jobs left (the volume's own loop devices aside).
        const std::string left = job.WhatIsLeft();
        for (const char* what : {"segment", "pid file", "trovagent", "held snapshots", "snapshot node", "mount "})
            EXPECT_THAT(left, ::testing::Not(HasSubstr(what)));
    });
}

}  // namespace test_e2e_freeze
