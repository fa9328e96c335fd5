// Every snapshot a job takes is released exactly once, whatever way the
// job goes: a good job, a failing volume, a failing take of the second
// member, failing scripts, a cancel between members, snapshot-all mode with
// a failing take or a loop that stops early. Also: the btrfs balance stop
// never runs while a volume is frozen, the volume is thawed after a failed
// take, and file exclusion inside the snapshot (a clean one, one with an
// entry that cannot be deleted, one whose snapshot stays mounted).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trovtest.h"
#include "volumejobs.h"

namespace test_volume_releases {

using ::testing::HasSubstr;
using ::testing::Not;
using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::RunBackupvolSandbox;
using trovtest::Sh;
using trovtest::SplitLines;
using trovtest::WriteFile;
using volumejobs::DevText;
using volumejobs::JobRun;
using volumejobs::TestVolume;
using volumejobs::TraceEvent;
using volumejobs::VolumeJobs;

namespace {

std::string Word(const std::string& text, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) at = text.find(' ', at) + 1;
    return text.substr(at, text.find(' ', at) - at);
}

// Per device of the emulation's trace: successful takes and successful
// releases, checked to alternate (take, release, take, release, ...).
struct TakesAndReleases {
    std::map<std::string, int> takes, releases;
    std::map<std::string, std::vector<std::string>> releaseResults;  // result= of each release
    std::vector<std::string> problems;
};

TakesAndReleases Count(const std::vector<TraceEvent>& trace) {
    TakesAndReleases c;
    std::map<std::string, bool> held;
    for (const TraceEvent& e : trace) {
        if (e.source != "emu") continue;
        const std::string name = Word(e.text, 1);
        const size_t devAt = e.text.find(" dev=");
        if (devAt == std::string::npos) continue;
        const std::string dev = e.text.substr(devAt + 5, e.text.find(' ', devAt + 5) - devAt - 5);
        const bool ok = e.text.size() >= 5 && e.text.compare(e.text.size() - 5, 5, " => 0") == 0;
        if (!ok) continue;
        if (name == "TAKE_SNAPSHOT" || name == "TAKE_SNAPSHOT_NOFREEZE") {
            if (held[dev]) c.problems.push_back("second take while held: " + e.text);
            held[dev] = true;
            ++c.takes[dev];
        } else if (name == "RELEASE_SNAPSHOT") {
            if (!held[dev]) c.problems.push_back("release without a snapshot: " + e.text);
            held[dev] = false;
            ++c.releases[dev];
            const size_t r = e.text.find(" result=");
            c.releaseResults[dev].push_back(e.text.substr(r + 8, 1));
        }
    }
    for (const auto& [dev, h] : held)
        if (h) c.problems.push_back("never released: " + dev);
    return c;
}

// Every successful take has one release, with result; nothing is held.
void ExpectEachTakeReleasedOnce(VolumeJobs& jobs, const std::string& result) {
    const TakesAndReleases c = Count(jobs.Trace());
    EXPECT_EQ(std::vector<std::string>{}, c.problems);
    EXPECT_EQ(c.takes, c.releases);
    for (const auto& [dev, results] : c.releaseResults)
        for (const std::string& r : results) EXPECT_EQ(result, r) << dev;
    EXPECT_EQ(0, jobs.HeldSnapshots());
}

int EngineCalls(VolumeJobs& jobs, const std::string& call) {
    int n = 0;
    for (const TraceEvent& e : jobs.Trace())
        if (e.source == "engine" && e.text.compare(0, call.size() + 1, call + " ") == 0) ++n;
    return n;
}

int EngineWrites(VolumeJobs& jobs) {
    int n = 0;
    for (const TraceEvent& e : jobs.Trace())
        if (e.source == "engine" && e.text.compare(0, 8, "  write ") == 0) ++n;
    return n;
}

// Three ext4 volumes and the job's defaults for them.
struct ThreeVolumes {
    TestVolume a{"a", "ext4", 64}, b{"b", "ext4", 64}, c{"c", "ext4", 64};
    ThreeVolumes() {
        for (TestVolume* v : {&a, &b, &c}) v->WriteData("file", 200000, 7);
    }
    std::vector<const TestVolume*> all() const { return {&a, &b, &c}; }
};

// Where a test failed because the volume stayed frozen, thaws it, so that
// the writers blocked on it (and the sandbox) can end.
void ThawAfterAFault(const TestVolume& volume) { Sh("fsfreeze -u " + Quote(volume.mountPoint()) + " 2>/dev/null"); }

TEST(Releases, GoodJobReleasesEachSnapshotOnceWithResult0) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.Script(v.all());
        const JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(0, run.release);
        ExpectEachTakeReleasedOnce(jobs, "0");
        EXPECT_EQ(3u, Count(jobs.Trace()).takes.size());
    });
}

TEST(Releases, FailingVolumeStopsTheLoopAndReleasesWithResult1) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        // The first write of the second volume fails.
        jobs.Script({&v.a});
        ASSERT_EQ(0, jobs.Run().status);
        const std::string writesOfA = std::to_string(EngineWrites(jobs) + 1);
        jobs.ClearTraces();
        jobs.EngineFaults("write_fail=" + writesOfA);
        jobs.Script(v.all(), {{"jobtype", "3"}});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_EQ(0, run.result(v.a.mountPoint()));
        EXPECT_NE(0, run.result(v.b.mountPoint()));
        EXPECT_EQ(0u, run.results.count(v.c.mountPoint())) << "the third volume is not backed up";
        const TakesAndReleases c = Count(jobs.Trace());
        EXPECT_EQ(2u, c.takes.size()) << "volumes a and b taken, c not";
        ExpectEachTakeReleasedOnce(jobs, "1");
        EXPECT_EQ(1u, jobs.RecoveryPoints().size()) << "the failed recovery point is deleted";
    });
}

TEST(Releases, SecondMembersTakeFailsVolumeThawedFirstMemberReleased) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume pool("pool", "btrfs-raid1", 256);
        pool.WriteData("x", 300000, 1);
        jobs.EmulationFaults("take_errno@" + DevText(pool.devices()[1]) + "=EIO");
        jobs.Script({&pool});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        const TakesAndReleases c = Count(jobs.Trace());
        EXPECT_EQ(1, c.takes.count(DevText(pool.devices()[0])) ? c.takes.at(DevText(pool.devices()[0])) : 0);
        EXPECT_EQ(0u, c.takes.count(DevText(pool.devices()[1])));
        ExpectEachTakeReleasedOnce(jobs, "1");
        // Thawed: a write goes through at once.
        EXPECT_EQ(0, Sh("timeout 20 sh -c 'echo after > " + pool.mountPoint() + "/after && sync'"));
        ThawAfterAFault(pool);
    });
}

TEST(Releases, FailedPreSnapshotScriptTakesAndQueuesNothing) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.UserScript("pre", 1, "not ready");
        jobs.Script(v.all(), {{"presnapshotscripts", "pre"}});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_EQ(-1, run.result(v.a.mountPoint()));
        EXPECT_EQ(0u, Count(jobs.Trace()).takes.size());
        EXPECT_EQ(0, run.release) << "nothing queued, nothing to release";
        EXPECT_EQ(1u, box.Calls("trovbtrfsutil.sh").size()) << "the balance stop before the (empty) releases";
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 4008 Pre-snapshot script pre failed on "));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 14006 Script output: not ready"));
        ExpectEachTakeReleasedOnce(jobs, "1");
    });
}

TEST(Releases, FailedPostSnapshotScriptFailsTheVolumeSnapshotsReleased) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.UserScript("post", 4);
        jobs.Script(v.all(), {{"postsnapshotscripts", "post"}});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_EQ(-1, run.result(v.a.mountPoint()));
        EXPECT_EQ(1u, Count(jobs.Trace()).takes.size());
        EXPECT_EQ(0, EngineCalls(jobs, "ZELCreateVolumeImage"));
        ExpectEachTakeReleasedOnce(jobs, "1");
    });
}

// A cancel request while the first of two members is copied: that member
// ends with -1 once its image is closed, the second is not copied, both are
// released once with result 1.
TEST(Releases, CancelWhileTheFirstMemberIsCopied) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume pool("pool", "btrfs-raid1", 256);
        pool.WriteData("x", 3000000, 1);
        const std::string hold = "/tmp/trovbv/hold";
        Sh("mkdir -p " + hold);
        jobs.EngineFaults("hold_write=1,hold_dir=" + hold);
        jobs.Script({&pool});
        JobRun run;
        std::thread job([&] { run = jobs.Run(); });
        for (int i = 0; i < 6000 && !trovtest::Exists(hold + "/held-1"); ++i) usleep(10000);
        const pid_t pid = atoi(ReadFile(box.places().pidFile()).c_str());
        EXPECT_LT(1, pid);
        if (pid > 1) kill(pid, SIGUSR2);
        WriteFile(hold + "/release-1", "");
        job.join();
        EXPECT_NE(0, run.status);
        EXPECT_EQ(-1, run.result(pool.mountPoint()));
        EXPECT_EQ(1, EngineCalls(jobs, "ZELCreateVolumeImage")) << "the second member is not copied";
        const TakesAndReleases c = Count(jobs.Trace());
        EXPECT_EQ(2u, c.takes.size());
        ExpectEachTakeReleasedOnce(jobs, "1");
    });
}

// Snapshot-all mode: the scripts once around all takes, every volume taken
// and synchronised before the first image is made.
TEST(Releases, SnapshotAllTakesEverythingFirst) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.UserScript("pre");
        jobs.UserScript("post");
        jobs.Script(v.all(), {{"snapshotallflag", "1"}, {"presnapshotscripts", "pre"}, {"postsnapshotscripts", "post"}});
        const JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        const std::vector<TraceEvent> trace = jobs.Trace();
        std::vector<std::string> order;  // scripts, takes, pushes and images, coarsely
        for (const TraceEvent& e : trace) {
            const std::string what = e.source == "script" ? e.text.substr(e.text.rfind(' ') + 1)
                                     : e.source == "emu"  ? Word(e.text, 1)
                                                          : e.text.substr(0, e.text.find(' '));
            if (what == "pre-snapshot" || what == "post-snapshot" || what == "TAKE_SNAPSHOT" ||
                what == "ZELCreateVolumeImage") {
                if (order.empty() || order.back() != what) order.push_back(what);
            }
        }
        EXPECT_EQ((std::vector<std::string>{"pre-snapshot", "TAKE_SNAPSHOT", "post-snapshot", "ZELCreateVolumeImage"}),
                  order);
        const long lastPush = [&] {
            long at = -1;
            for (size_t i = 0; i < trace.size(); ++i)
                if (Word(trace[i].text, 1) == "SET_EXPBITMAP") at = static_cast<long>(i);
            return at;
        }();
        for (size_t i = 0; i < trace.size(); ++i) {
            if (trace[i].text.rfind("ZELCreateVolumeImage", 0) == 0) {
                EXPECT_LT(lastPush, static_cast<long>(i));
            }
        }
        EXPECT_EQ(3u, Count(trace).takes.size());
        ExpectEachTakeReleasedOnce(jobs, "0");
    });
}

TEST(Releases, SnapshotAllSecondOfThreeTakesFails) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.UserScript("pre");
        jobs.UserScript("post");
        jobs.EmulationFaults("take_errno@" + DevText(v.b.devices()[0]) + "=EIO");
        jobs.Script(v.all(), {{"snapshotallflag", "1"}, {"presnapshotscripts", "pre"}, {"postsnapshotscripts", "post"}});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_TRUE(run.results.empty()) << "no volume is backed up";
        int scripts = 0;
        for (const TraceEvent& e : jobs.Trace()) scripts += e.source == "script";
        EXPECT_EQ(2, scripts) << "the scripts run once each";
        const TakesAndReleases c = Count(jobs.Trace());
        EXPECT_EQ(1u, c.takes.size()) << "the third volume is not taken";
        ExpectEachTakeReleasedOnce(jobs, "1");
    });
}

TEST(Releases, SnapshotAllLoopStopsAtTheFirstVolume) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ThreeVolumes v;
        jobs.EngineFaults("write_fail=1");
        jobs.Script(v.all(), {{"snapshotallflag", "1"}});
        const JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_NE(0, run.result(v.a.mountPoint()));
        EXPECT_EQ(1u, run.results.size());
        EXPECT_EQ(3u, Count(jobs.Trace()).takes.size());
        ExpectEachTakeReleasedOnce(jobs, "1");
    });
}

// The balance stop runs before the volume is frozen: a stand-in that writes
// to the volume being snapshotted completes (a hang would end in the
// time-out).
TEST(Releases, StopBalanceWritingToTheVolumeDoesNotHang) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume pool("pool", "btrfs-raid1", 256);
        pool.WriteData("x", 300000, 1);
        WriteFile(box.places().kit() + "/trovbtrfsutil.sh",
                  "#!/bin/sh\necho balance >> " + Quote(pool.mountPoint() + "/balance.log") + "\nsync\n", 0755);
        jobs.Script({&pool});
        const JobRun run = jobs.Run({}, 120000);
        ThawAfterAFault(pool);
        EXPECT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(3u, SplitLines(ReadFile(pool.mountPoint() + "/balance.log")).size())
            << "once per member, once before the releases";
        ExpectEachTakeReleasedOnce(jobs, "0");
    });
}

// A release the driver refuses as busy gives -2 and leaves the snapshot
// held; the job's result stays what it was.
TEST(Releases, BusyReleaseIsReported) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 64);
        data.WriteData("f", 100000, 1);
        jobs.EmulationFaults("release_busy=1");
        jobs.Script({&data});
        const JobRun run = jobs.Run();
        EXPECT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(-2, run.release);
        EXPECT_EQ(1, jobs.HeldSnapshots());
        EXPECT_THAT(box.DebugLog(), HasSubstr("release_all_snapshots: Release snapshot of " + data.devices()[0] +
                                              " failed: -2."));
    });
}

// ---- file exclusion ----

struct ExclusionCase {
    TestVolume data{"data", "ext4", 96};
    ExclusionCase() {
        data.WriteData("keep/a", 200000, 1);
        data.WriteData("junk/big", 2000000, 2);
        data.WriteData("keep/x.tmp", 100000, 3);
        data.WriteData("keep/sub/y.tmp", 100000, 4);
    }
    std::string Items() const { return data.mountPoint() + "/junk:" + data.mountPoint() + "/keep/(*.tmp)"; }
};

// The units the deletions wrote are read back after the needed-unit
// bitmap was pushed and before the image is made.
void ExpectRefetchBetweenPushAndImage(const std::vector<TraceEvent>& trace) {
    long push = -1, refetch = -1, image = -1;
    for (long i = 0; i < static_cast<long>(trace.size()); ++i) {
        const std::string what = trace[i].source == "emu" ? Word(trace[i].text, 1) : trace[i].text;
        if (push < 0 && what == "SET_EXPBITMAP") push = i;
        if (refetch < 0 && what == "GET_SNAPBITMAP") refetch = i;
        if (image < 0 && what.rfind("ZELCreateVolumeImage ", 0) == 0) image = i;
    }
    EXPECT_LE(0, push);
    EXPECT_LT(push, refetch) << "the snapshot's written units are fetched after the push";
    EXPECT_LT(refetch, image) << "and before the image is made";
}

void ExpectRestoredWithout(VolumeJobs& jobs, const TestVolume& data, const std::vector<std::string>& gone) {
    const std::vector<std::string> points = jobs.RecoveryPoints();
    ASSERT_FALSE(points.empty());
    const std::string out = "/tmp/trovbv/restored";
    jobs.Restore(points.back(), jobs.Images(points.back())[0], out);
    EXPECT_EQ("", volumejobs::CheckExt4(out));
    std::map<std::string, std::string> expected = data.Files();
    for (const std::string& g : gone) expected.erase("./" + g);
    EXPECT_EQ(expected, volumejobs::Ext4Files(out));
}

TEST(Exclusion, DeletedInTheSnapshotReReadAndRestoredWithout) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ExclusionCase x;
        jobs.Script({&x.data}, {{"excludefiles", x.Items()}});
        const JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        ExpectRefetchBetweenPushAndImage(jobs.Trace());
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr(" 2035 ")));
        ExpectRestoredWithout(jobs, x.data, {"junk/big", "keep/x.tmp", "keep/sub/y.tmp"});
        EXPECT_TRUE(trovtest::Exists(x.data.mountPoint() + "/junk/big")) << "the live volume is not touched";
        ExpectEachTakeReleasedOnce(jobs, "0");
    });
}

TEST(Exclusion, EntryThatCannotBeDeletedWarnsAndTheCopyIsStillReRead) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ExclusionCase x;
        ASSERT_EQ(0, Sh("chattr +i " + Quote(x.data.mountPoint() + "/keep/x.tmp")));
        jobs.Script({&x.data}, {{"excludefiles", x.Items()}});
        const JobRun run = jobs.Run();
        Sh("chattr -i " + Quote(x.data.mountPoint() + "/keep/x.tmp"));
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_THAT(box.ActivityLog(), HasSubstr("3 2035 "));
        ExpectRefetchBetweenPushAndImage(jobs.Trace());
        // Everything but the file that could not be deleted is gone.
        ExpectRestoredWithout(jobs, x.data, {"junk/big", "keep/sub/y.tmp"});
        ExpectEachTakeReleasedOnce(jobs, "0");
    });
}

// A volume of several devices is never subject to file exclusion.
TEST(Exclusion, MultiDeviceVolumeIsLeftAlone) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume pool("pool", "btrfs-raid1", 256);
        pool.WriteData("junk/x", 100000, 1);
        jobs.Script({&pool}, {{"excludefiles", pool.mountPoint() + "/junk"}});
        const JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        for (const TraceEvent& e : jobs.Trace()) EXPECT_NE("GET_SNAPBITMAP", Word(e.text, 1)) << e.text;
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr(" 2040 ")));
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr(" 2035 ")));
        ExpectEachTakeReleasedOnce(jobs, "0");
    });
}

TEST(Exclusion, SnapshotThatStaysMountedFailsTheVolume) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        ExclusionCase x;
        jobs.Script({&x.data}, {{"excludefiles", x.Items()}});
        const JobRun run = jobs.Run({"--stay-mounted"});
        EXPECT_NE(0, run.status);
        EXPECT_NE(0, run.result(x.data.mountPoint()));
        EXPECT_EQ(0, EngineCalls(jobs, "ZELCreateVolumeImage"));
        EXPECT_THAT(box.DebugLog(), HasSubstr("take snapshot successful but exclude files failed."));
    });
}

}  // namespace

}  // namespace test_volume_releases
