// The backup program's start-up, run from the client kit in a sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backupvol_sandbox.h"
#include "trovtest.h"

using ::testing::HasSubstr;
using ::testing::Not;
using trovtest::BackupvolRun;
using trovtest::BackupvolSandbox;
using trovtest::RunBackupvolSandbox;

namespace {

const char kNodeUuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// A job script for a local destination with the node's UUID given.
void WriteBasicJob(BackupvolSandbox& box, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> keys = {{"sessionlocation", box.places().dest},
                                               {"targethost", "node1"},
                                               {"targetuuid", kNodeUuid}};
    for (const auto& [k, v] : extra) keys[k] = v;
    box.WriteJobScript(keys);
}

// What every run leaves: no segment, a free pid file, no daemon.
void ExpectNothingLeft(const BackupvolSandbox& box) {
    EXPECT_FALSE(BackupvolSandbox::SegmentExists()) << "job-monitor segment left behind";
    EXPECT_TRUE(box.PidFileLockable()) << "pid file still locked";
    EXPECT_TRUE(BackupvolSandbox::TrovagentProcesses().empty()) << "trovagent still runs";
}

}  // namespace

TEST(BackupvolStartup, UntilTheJobSequenceTheRunEndsWithMinusOneAndReleasesWhatItTook) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
        EXPECT_EQ(255, run.status) << run.err;
        const std::string log = box.DebugLog();
        EXPECT_THAT(log, HasSubstr("start..."));
        EXPECT_THAT(log, HasSubstr("The node uuid is 3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
        EXPECT_THAT(log, HasSubstr("no job sequence"));
        EXPECT_THAT(log, HasSubstr("finished, return: -1."));
        EXPECT_TRUE(box.Calls("trovsysinfo.pl").empty()) << "a given UUID needs no trovsysinfo.pl";
        const std::string trace = box.AgentTrace();
        EXPECT_THAT(trace, HasSubstr("start"));
        EXPECT_THAT(trace, HasSubstr("stop"));
        ExpectNothingLeft(box);
    });
}
