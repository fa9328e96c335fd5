// End to end, what the user's scripts write into TROV_ACTIVITY_LOG_FILE
// reaches the activity log of the job that ran them: the post-job scripts'
// lines too, which come after the job's own last messages, also when the
// job failed. A temporary log that a killed job left behind reaches no
// later job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chainchecks.h"
#include "jobwitness.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_scriptlog {

using trovtest::BackupvolSandbox;

namespace {

// A post-job script that writes one line into the scripts' activity log.
constexpr const char* kPostJobLogger =
    "#!/bin/sh\n"
    "printf '1 0 The e2e post-job script of job %s saw result %s.\\n' \"$jobID\" \"$TROV_JOBRESULT\" "
    ">> \"$TROV_ACTIVITY_LOG_FILE\"\n";

std::vector<std::string> Texts(const e2e::JobOutcome& job) {
    std::vector<std::string> texts;
    for (const e2e::ActivityLine& line : job.activity) texts.push_back(line.text);
    return texts;
}

// The index of the line that holds text; -1 when none does, -2 when several do.
int Where(const std::vector<std::string>& texts, const std::string& text) {
    int found = -1;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(text) == std::string::npos) continue;
        if (found >= 0) return -2;
        found = static_cast<int>(i);
    }
    return found;
}

// The index of the last line of code, or -1.
int LastOf(const e2e::JobOutcome& job, int code) {
    int last = -1;
    for (size_t i = 0; i < job.activity.size(); ++i)
        if (job.activity[i].code == code) last = static_cast<int>(i);
    return last;
}

}  // namespace

TEST(E2eScriptLog, PostJobScriptLinesReachTheirOwnJobsLog) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, 48);
        vol.WriteFile("data/a.bin", 1 << 20, 1);
        vol.Settle();
        e2e::JobWitness witness(job);
        witness.InstallScript("trove2e-postlog", kPostJobLogger);
        const auto keys = witness.Keys({"trove2e-postlog"});
        // What a job killed before its end left in the scripts' log.
        trovtest::WriteFile(box.places().scriptLog(), "1 0 A line of a job that was killed before its end.\n");

        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
        ASSERT_EQ(0, full.status) << e2e::Explain(full);
        std::vector<std::string> texts = Texts(full);
        EXPECT_EQ(-1, Where(texts, "killed before its end")) << "a stale line reached the job's log";
        EXPECT_GE(Where(texts, "The e2e pre-job script of job"), 0) << ::testing::PrintToString(texts);
        const int postLine = Where(texts, "The e2e post-job script of job 1 saw result success.");
        EXPECT_GE(postLine, 0) << "the post-job script's line is not in its job's log";
        EXPECT_GT(postLine, LastOf(full, 14001)) << "it comes after the post-job scripts' own messages";
        EXPECT_FALSE(trovtest::Exists(box.places().scriptLog())) << "the scripts' log stayed behind";

        // A failed job: its post-job line is its own too, and the next job
        // does not find the earlier one's.
        const e2e::JobOutcome failed =
            job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, [&] {
                auto k = keys;
                k["includevolumes"] = "/no/such/volume";
                return k;
            }());
        EXPECT_NE(0, failed.status);
        texts = Texts(failed);
        EXPECT_GE(Where(texts, "The e2e post-job script of job 2 saw result fail."), 0) << ::testing::PrintToString(texts);
        EXPECT_EQ(-1, Where(texts, "job 1")) << "an earlier job's line";

        const e2e::JobOutcome next = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, next.status) << e2e::Explain(next);
        texts = Texts(next);
        EXPECT_GE(Where(texts, "The e2e post-job script of job 3 saw result success."), 0);
        EXPECT_EQ(-1, Where(texts, "job 2")) << "an earlier job's line";
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_scriptlog
