// End to end, the order in which a job gives back what it took, read from
// the stand-ins' traces on their common monotonic clock: the recovery point
// saved, closed and registered before the snapshots are released with the
// job's result; then the parent recovery point's connection, the udev rules,
// the agent daemon, the failed recovery point (or the job-result record), the
// post-job scripts and last the engine connection. What a post-job script
// finds at its run shows the rest: the daemon gone, no snapshot held, the
// job monitor still there (it goes last).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "jobwitness.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_cleanup {

using trovtest::BackupvolSandbox;

namespace {

constexpr int kVolumeMib = 48;

// A step the timeline must show: the source and a text of its line.
struct Step {
    const char* source;
    const char* text;
};

// Each step found after the one before it; the steps' places, or an
// explanation of the first missing step.
::testing::AssertionResult InOrder(const e2e::Witnessed& seen, const std::vector<Step>& steps) {
    int at = 0;
    for (const Step& step : steps) {
        const int found = seen.Find(step.source, step.text, at);
        if (found < 0) {
            const bool anywhere = seen.Find(step.source, step.text) >= 0;
            return ::testing::AssertionFailure()
                   << "[" << step.source << "] " << step.text << (anywhere ? " comes too early" : " is missing") << "\n"
                   << seen.Dump();
        }
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

// The last line of a source holds text.
bool LastOf(const e2e::Witnessed& seen, const std::string& source, const std::string& text) {
    for (auto e = seen.timeline.rbegin(); e != seen.timeline.rend(); ++e) {
        if (e->source == source) return e->text.find(text) != std::string::npos;
    }
    return false;
}

}  // namespace

TEST(E2eCleanup, AGoodJobGivesBackInOrder) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a.bin", 2 << 20, 1);
        vol.Settle();
        e2e::JobWitness witness(job);

        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, witness.Keys());
        ASSERT_EQ(0, full.status) << full.err;
        const e2e::Witnessed seen = witness.Collect();
        EXPECT_TRUE(InOrder(seen, {
                                      {"user", "pre-job stage=pre-job-target"},
                                      {"emu", " TAKE_SNAPSHOT"},
                                      {"engine", "ZELSaveRecoveryPoint"},
                                      {"engine", "ZELCloseRecoveryPoint"},
                                      {"engine", "AddFullSessionToCfg"},
                                      {"emu", " RELEASE_SNAPSHOT "},
                                      {"scripts", "trovsysinfo.pl '-udev=clear'"},
                                      {"trovagent", "call stop"},
                                      {"engine", "ZELGetRecoveryPointCount"},
                                      {"user", "post-job result=success stage=post-job-target"},
                                      {"engine", "ZELDisconnect"},
                                  }));
        EXPECT_TRUE(LastOf(seen, "engine", "ZELDisconnect")) << seen.Dump();
        EXPECT_EQ("", e2e::CleanupOrderProblem(seen));
        EXPECT_EQ(std::vector<int>{0}, seen.releases);
        ASSERT_EQ(1u, seen.postJobState.size());
        const auto& post = seen.postJobState[0];
        EXPECT_EQ("1", post.at("segment")) << "the job monitor went before the post-job scripts";
        EXPECT_EQ("0", post.at("trovagent"));
        EXPECT_EQ("0", post.at("held"));
        EXPECT_EQ(std::to_string(sizeof(JOB_RESULT)), post.at("jobresult"));
        // The scripts' activity log joins the job's after the volume and
        // before the result message.
        EXPECT_THAT(full.InfoCodes(),
                    ::testing::ElementsAre(14000, 13003, 12011, 12015, 12019, 12020, 0, 12012, 12021, 14001));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// An incremental whose volume fails: the parent recovery point's connection
// goes first, the snapshot is released as failed, the recovery point is
// deleted before the post-job scripts learn the failure.
TEST(E2eCleanup, AFailedIncrementalGivesBackInOrder) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a.bin", 2 << 20, 1);
        vol.Settle();
        e2e::JobWitness witness(job);
        ASSERT_EQ(0, job.Run(JOBTYPE_BACKUP_FULL, {&vol}, witness.Keys()).status);
        vol.WriteFile("data/b.bin", 1 << 20, 2);
        vol.Settle();
        witness.Collect();

        witness.EngineFaults("write_fail=1");
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, witness.Keys());
        EXPECT_EQ(5, inc.status) << "the engine's code of the failed write";
        const e2e::Witnessed seen = witness.Collect();
        EXPECT_TRUE(InOrder(seen, {
                                      {"engine", "ConnectSesssionDataEx2"},
                                      {"emu", " TAKE_SNAPSHOT"},
                                      {"emu", " RELEASE_SNAPSHOT "},
                                      {"engine", "ZELDisconnect session-data"},
                                      {"scripts", "trovsysinfo.pl '-udev=clear'"},
                                      {"trovagent", "call stop"},
                                      {"engine", "ZELDeleteRecoveryPoint S0000000002"},
                                      {"user", "post-job result=fail stage=post-job-target"},
                                      {"engine", "ZELDisconnect"},
                                  }));
        EXPECT_EQ(-1, seen.Find("engine", "ZELSaveRecoveryPoint")) << "a failed job saved its recovery point";
        EXPECT_EQ(-1, seen.Find("engine", "ZELGetRecoveryPointCount")) << "a failed job made a result record";
        EXPECT_EQ("", e2e::CleanupOrderProblem(seen));
        EXPECT_EQ(std::vector<int>{1}, seen.releases);
        ASSERT_EQ(1u, seen.postJobState.size());
        EXPECT_EQ("1", seen.postJobState[0].at("segment"));
        EXPECT_EQ("0", seen.postJobState[0].at("held"));
        EXPECT_EQ("0", seen.postJobState[0].at("jobresult"));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// Snapshot nodes: a job killed while it copies leaves its node
// ("/dev/trovssbd<minor>", which would later name whatever block device
// takes that number); the next job's start-up removes it, but not what the
// program did not make there (a node of another mode, a file).
TEST(E2eCleanup, ANodeLeftByAKilledJobIsRemovedByTheNextJob) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a", 3 << 20, 1);
        vol.Settle();
        const std::string hold = job.Dir() + "/hold";
        trovtest::Sh("mkdir -p " + trovtest::Quote(hold));
        box.env()["TROV_ZEL_FAULTS"] = "hold_write=1,hold_dir=" + hold;
        e2e::JobOutcome killed;
        std::thread run([&] { killed = job.Run(JOBTYPE_BACKUP_FULL, {&vol}); });
        bool held = false;
        for (int i = 0; i < 2400 && !(held = trovtest::Exists(hold + "/held-1")); ++i) usleep(50000);
        const pid_t pid = static_cast<pid_t>(atoi(trovtest::ReadFile(box.places().pidFile()).c_str()));
        if (held && pid > 1) kill(pid, SIGKILL);
        trovtest::WriteFile(hold + "/release-1", "");
        run.join();
        box.env()["TROV_ZEL_FAULTS"] = std::nullopt;
        ASSERT_TRUE(held) << "the engine never held the write";
        ASSERT_EQ(128 + SIGKILL, killed.status);
        const std::string left = job.WhatIsLeft();
        ASSERT_THAT(left, ::testing::HasSubstr("snapshot node /dev/trovssbd")) << "the killed job left no node";

        // Not the program's: a node of another mode, a file.
        ASSERT_EQ(0, mknod("/dev/trovssbd250", S_IFBLK | 0644, makedev(7, 250)));
        trovtest::WriteFile("/dev/trovssbd251", "a file", 0600);

        const e2e::JobOutcome next = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, next.status) << next.debugLog;
        EXPECT_THAT(next.debugLog, ::testing::HasSubstr("left by an earlier run."));
        struct stat st;
        EXPECT_EQ(0, lstat("/dev/trovssbd250", &st));
        EXPECT_EQ(0, lstat("/dev/trovssbd251", &st));
        unlink("/dev/trovssbd250");
        unlink("/dev/trovssbd251");
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_cleanup
