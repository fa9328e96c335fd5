// End to end, the ways a whole job fails: one row per fault, each judged on
// the same columns: the exit status, the activity codes, whether the job's
// recovery point is kept (as trovimage lists it), the job-result record, the
// result the driver emulation was given with each snapshot release, and the
// result a post-job script was told (TROV_JOBRESULT). After every run nothing
// of the job may be left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jobwitness.h"
#include "trovimage.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_failures {

using ::testing::ElementsAreArray;
using trovtest::BackupvolSandbox;

namespace {

constexpr int kVolumeMib = 48;

// What one run of a row must show.
struct Expect {
    int status = 0;                    // exit status
    std::vector<int> info;             // codes of the information lines (type 1), in order
    std::vector<int> errors;           // codes of the error lines (type 2), in order
    bool kept = false;                 // the job's recovery point is listed complete
    bool jobResult = false;            // the job-result record is written
    std::vector<int> releases;         // release results the emulation recorded
    std::vector<std::string> postJob;  // TROV_JOBRESULT the recording post-job script was given
    std::string logSays;               // the debug log names the row's cause
    std::vector<int> warnings;         // codes of the warning lines (type 3), in order
};

// The scene of a row: one sandbox, one volume, the witness of the traces.
struct Scene {
    BackupvolSandbox& box;
    e2e::WholeJob& job;
    e2e::TestVolume& vol;
    e2e::JobWitness& witness;

    std::map<std::string, std::string> Keys(const std::vector<std::string>& morePostJob = {}) const {
        return witness.Keys(morePostJob);
    }
    e2e::JobOutcome Run(JOB_TYPE type, std::map<std::string, std::string> keys) { return job.Run(type, {&vol}, keys); }
};

// Runs a job while the engine holds its nth image write: during() runs
// while it is held, then the write goes on. False in held when the job never
// reached that write.
e2e::JobOutcome RunWhileHeld(Scene& s, JOB_TYPE type, const std::map<std::string, std::string>& keys, int n,
                             const std::function<void()>& during, bool& held) {
    return s.witness.RunWhileHeld(n, [&] { return s.Run(type, keys); }, during, held);
}

// The one warning of the code names item.
void ExpectWarningNames(const e2e::JobOutcome& out, int code, const std::string& item) {
    std::vector<std::string> texts;
    for (const e2e::ActivityLine& line : out.activity) {
        if (line.type == 3 && line.code == code) texts.push_back(line.text);
    }
    ASSERT_EQ(1u, texts.size()) << "warnings " << code;
    EXPECT_THAT(texts[0], ::testing::StartsWith(item + " is named in the list of volumes to back up"));
}

// Runs a full job whose inclusion list names, besides what the row gives,
// a place where nothing is mounted; the job warns of it.
e2e::JobOutcome RunIncludingNothingMounted(Scene& s, const std::string& included) {
    const std::string nothing = s.job.Dir() + "/mnt/nosuchvol";
    std::map<std::string, std::string> keys = s.Keys();
    keys["includevolumes"] = included.empty() ? nothing : included + ":" + nothing;
    e2e::JobOutcome out = s.Run(JOBTYPE_BACKUP_FULL, keys);
    ExpectWarningNames(out, 2049, nothing);
    return out;
}

pid_t RunningJob(const Scene& s) {
    return static_cast<pid_t>(atoi(trovtest::ReadFile(s.box.places().pidFile()).c_str()));
}

// A row: how to bring the fault about and run the job, and what it shows.
struct Row {
    const char* name;
    bool baseFull;  // a good full job first; the row's job is then the second
    std::function<e2e::JobOutcome(Scene&)> act;
    Expect expect;
    std::function<void(Scene&)> then;  // checks after the row's job, or null
};

// Codes of a good full job with the recording scripts: the pre-job script's
// success, the announcements, the volume, the merged line of the scripts'
// activity log (code 0), the result, the summary, the post-job script's
// success.
const std::vector<int> kGoodFull = {14000, 13003, 12011, 12015, 12019, 12020, 0, 12012, 12021, 14001};
// A job that fails in its volume: up to the volume's start, then the
// scripts' line and the post-job script.
const std::vector<int> kUpToVolume = {14000, 13003, 12011, 12015, 12019, 0, 14001};
// A job that fails after its pre-job scripts, before its announcements.
const std::vector<int> kBeforeVolumes = {14000, 0, 14001};
// The warning of a job whose inclusion list leaves out the sandbox's root
// volume.
const std::vector<int> kRootLeftOut = {2006};

const Row kRows[] = {
    {"EngineWriteFault",
     false,
     [](Scene& s) {
         s.witness.EngineFaults("write_fail=2");
         e2e::JobOutcome out = s.Run(JOBTYPE_BACKUP_FULL, s.Keys());
         s.witness.EngineFaults("");
         return out;
     },
     {5, kUpToVolume, {2003}, false, false, {1}, {"fail"}, "refused by a fault switch", kRootLeftOut},
     nullptr},

    {"PreJobScriptFails",
     false,
     [](Scene& s) {
         s.witness.InstallScript("trove2e-fail", "#!/bin/sh\nexit 3\n");
         std::map<std::string, std::string> keys = s.Keys();
         keys["prejobscripts"] = "trove2e-pre:trove2e-fail";
         return s.Run(JOBTYPE_BACKUP_FULL, keys);
     },
     {255, kBeforeVolumes, {4006, 2003}, false, false, {}, {"fail"}, "run script(trove2e-fail) failed.", kRootLeftOut},
     nullptr},

    {"PostJobScriptFails",
     false,
     [](Scene& s) {
         s.witness.InstallScript("trove2e-fail", "#!/bin/sh\nexit 3\n");
         return s.Run(JOBTYPE_BACKUP_FULL, s.Keys({"trove2e-fail"}));
     },
     {255, kGoodFull, {4007}, true, true, {0}, {"success"}, "run script(trove2e-fail) failed.", kRootLeftOut},
     nullptr},

    {"DaemonAnswersWithAnEmptyName",
     false,
     [](Scene& s) {
         s.box.SetAgentSwitches("empty_name=1\n");
         return s.Run(JOBTYPE_BACKUP_FULL, s.Keys());
     },
     {255, kBeforeVolumes, {2003}, false, false, {}, {"fail"}, "didn't get the device name", kRootLeftOut},
     nullptr},

    {"DriverSnapshotBusy",
     false,
     [](Scene& s) {
         trovtest::WriteFile(s.box.places().emu + "/faults", "check_errno=EBUSY\n");
         return s.Run(JOBTYPE_BACKUP_FULL, s.Keys());
     },
     {255, kBeforeVolumes, {2044, 2003}, false, false, {}, {"fail"}, "is still busy now", kRootLeftOut},
     nullptr},

    {"MissingDestinationParent",
     false,
     [](Scene& s) {
         std::map<std::string, std::string> keys = s.Keys();
         keys["sessionlocation"] = s.job.Dir() + "/no-such-parent/dest";
         return s.Run(JOBTYPE_BACKUP_FULL, keys);
     },
     {255, {14001}, {2023, 2003}, false, false, {}, {"fail"}, "Mount the session location ["},
     nullptr},

    {"NoVolume",
     false,
     [](Scene& s) { return RunIncludingNothingMounted(s, ""); },
     {254, {12014, 14001}, {2014, 2003}, false, false, {}, {"fail"}, "finished, return: -2.", {2006, 2049}},
     nullptr},

    // A mistyped volume beside a good one: the job backs up the good one
    // and ends as it would without the other, but warns.
    {"IncludedVolumeNotMounted",
     false,
     [](Scene& s) { return RunIncludingNothingMounted(s, s.vol.mountPoint()); },
     {0, kGoodFull, {}, true, true, {0}, {"success"}, "finished, return: 0.", {2006, 2049}},
     nullptr},

    {"WholeVolumeExcluded",
     false,
     [](Scene& s) {
         std::map<std::string, std::string> keys = s.Keys();
         keys["excludefiles"] = s.vol.mountPoint();
         return s.Run(JOBTYPE_BACKUP_FULL, keys);
     },
     {255, {12029, 14001}, {2014, 2003}, false, false, {}, {"fail"}, "after excluding files.", {2006, 12014}},
     nullptr},

    {"CancelWhileTheEngineHoldsAWrite",
     true,
     [](Scene& s) {
         bool held = false;
         e2e::JobOutcome out = RunWhileHeld(
             s, JOBTYPE_BACKUP_INCREMENTAL, s.Keys(), 3, [&] { EXPECT_EQ(0, kill(RunningJob(s), SIGUSR2)); }, held);
         EXPECT_TRUE(held) << "the engine never held the write";
         return out;
     },
     {255, {14000, 13003, 12011, 12016, 12019, 0, 14001}, {}, false, false, {1}, {"fail"}, "is cancelled.", kRootLeftOut},
     // The cancelled job gave its snapshot back as failed: the base stays
     // that of the full, and the next job is an incremental one again.
     [](Scene& s) {
         const e2e::JobOutcome next = s.Run(JOBTYPE_BACKUP_INCREMENTAL, {});
         EXPECT_EQ(0, next.status);
         EXPECT_THAT(next.InfoCodes(), ::testing::Contains(12016));
         EXPECT_EQ((std::vector<std::string>{"S0000000001 complete", "S0000000002 complete"}),
                   e2e::ListedRecoveryPoints(s.job));
     }},

    {"SecondInstance",
     false,
     [](Scene& s) {
         bool held = false;
         int second = -1;
         pid_t running = 0;
         e2e::JobOutcome first = RunWhileHeld(
             s, JOBTYPE_BACKUP_FULL, s.Keys(), 3,
             [&] {
                 running = RunningJob(s);
                 s.box.env()["jobID"] = "77";
                 second = s.box.Run({"--jobscript", s.box.places().jobscript}).status;
             },
             held);
         EXPECT_TRUE(held) << "the engine never held the write";
         // The running job's pid in eight bits; one ending in a zero byte
         // reads 255, never a success.
         const int expected = (running & 0xff) == 0 ? 255 : (running & 0xff);
         EXPECT_EQ(expected, second) << "the second start of a job while pid " << running << " runs";
         EXPECT_THAT(s.box.DebugLog(77),
                     ::testing::HasSubstr("already running with pid = [" + std::to_string(running) + "]"));
         s.box.env()["jobID"] = "1";
         return first;
     },
     {0, kGoodFull, {}, true, true, {0}, {"success"}, "finished, return: 0.", kRootLeftOut},
     nullptr},

    {"SystemInformationScriptFails",
     false,
     [](Scene& s) {
         // Its first call of the job is the collection into the recovery point.
         trovtest::WriteFile(s.box.places().rec + "/trovsysinfo.pl.results", "5\n");
         return s.Run(JOBTYPE_BACKUP_FULL, s.Keys());
     },
     {255, kBeforeVolumes, {2003}, false, false, {}, {"fail"}, "collect_bmr_info failed", kRootLeftOut},
     nullptr},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class E2eFailures : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

std::string Explain(const e2e::JobOutcome& out, const e2e::Witnessed& seen) {
    std::string activity;
    for (const e2e::ActivityLine& line : out.activity) {
        activity += std::to_string(line.type) + " " + std::to_string(line.code) + " " + line.text + "\n";
    }
    return "status " + std::to_string(out.status) + "\nstderr: " + out.err + "\nactivity:\n" + activity +
           "timeline:\n" + seen.Dump();
}

std::vector<int> Codes(const e2e::JobOutcome& out, int type) {
    std::vector<int> codes;
    for (const e2e::ActivityLine& line : out.activity) {
        if (line.type == type) codes.push_back(line.code);
    }
    return codes;
}

}  // namespace

TEST_P(E2eFailures, EndsAsTheRowSaysAndLeavesNothingBehind) {
    const Row& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        vol.WriteFile("data/a.bin", 3 << 20, 1);
        vol.WriteFile("docs/b.txt", 40000, 2);
        vol.Settle();
        e2e::JobWitness witness(job);
        Scene scene{box, job, vol, witness};
        std::vector<std::string> before;
        if (row.baseFull) {
            const e2e::JobOutcome base = scene.Run(JOBTYPE_BACKUP_FULL, {});
            ASSERT_EQ(0, base.status) << base.err;
            vol.WriteFile("docs/changed.txt", 70000, 3);
            vol.Settle();
            witness.Collect();
            before = e2e::ListedRecoveryPoints(job);
        }

        const e2e::JobOutcome out = row.act(scene);
        const e2e::Witnessed seen = witness.Collect();
        const Expect& want = row.expect;
        SCOPED_TRACE(Explain(out, seen));
        EXPECT_EQ(want.status, out.status);
        EXPECT_THAT(out.debugLog, ::testing::HasSubstr(want.logSays));
        EXPECT_THAT(Codes(out, 1), ElementsAreArray(want.info));
        EXPECT_THAT(Codes(out, 2), ElementsAreArray(want.errors));
        EXPECT_THAT(Codes(out, 3), ElementsAreArray(want.warnings));
        std::vector<std::string> listed = before;
        if (want.kept) listed.push_back("S000000000" + std::to_string(before.size() + 1) + " complete");
        EXPECT_EQ(listed, e2e::ListedRecoveryPoints(job));
        JOB_RESULT record{};
        EXPECT_EQ(want.jobResult, out.Record(record));
        EXPECT_THAT(seen.releases, ElementsAreArray(want.releases));
        for (const std::string& answer : seen.releaseAnswers) EXPECT_EQ("0", answer) << "a release was refused";
        EXPECT_THAT(seen.postJob, ElementsAreArray(want.postJob));
        // The end of the job in its order: by the time the post-job scripts
        // run the snapshots are back and the daemon is gone, while the job
        // monitor stays to the last.
        EXPECT_EQ("", e2e::CleanupOrderProblem(seen));
        for (const auto& post : seen.postJobState) {
            EXPECT_EQ("0", post.at("held"));
            EXPECT_EQ("0", post.at("trovagent"));
            EXPECT_EQ("1", post.at("segment"));
            EXPECT_EQ(want.jobResult ? std::to_string(sizeof(JOB_RESULT)) : "0", post.at("jobresult"));
        }
        EXPECT_EQ("", job.WhatIsLeft());
        if (row.then) {
            row.then(scene);
            EXPECT_EQ("", job.WhatIsLeft());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eFailures, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace test_e2e_failures
