// End to end, the road of one backup job as a backup server drives it: the
// agent (this build's, x86-64) starts the backup program of the client kit
// (the i386 one, the deliverable, when it is built) with a job script
// (procedure 3), answers job-status requests from the program's job monitor
// while the job copies (procedure 2), hands over the activity messages
// (procedures 2 and 5) and the job's result record (procedure 6), and then
// reports the job's end; after a failing job it unloads the driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "ea.h"
#include "jobwitness.h"
#include "trovimage.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_agent {

using ::testing::ElementsAre;
using trovtest::BackupvolSandbox;

namespace {

constexpr int kVolumeMib = 64;

// The kit of the deliverable: the i386 build's when it is there.
std::string KitUnderTest() {
    const std::string i386 = trovtest::SourceDir() + "/build-i386/linux-trov-client";
    if (sizeof(void*) == 8 && trovtest::Exists(i386 + "/trovbackupvol")) return i386;
    return trovtest::BuiltClientKit();
}

// The agent's places inside the backup program's sandbox: the same work
// directory (so the same client kit), the agent beside it.
eatest::Places AgentPlaces(const BackupvolSandbox& box) {
    eatest::Places p;
    p.root = box.places().root;
    p.work = box.places().work;
    p.boot = p.root + "/boot";
    p.zelroot = p.root + "/zelroot";
    p.rec = box.places().rec;
    trovtest::Sh("mkdir -p " + trovtest::Quote(p.boot) + " && cp " + trovtest::Quote(eatest::AgentBinary()) + " " +
                 trovtest::Quote(p.agent()));
    return p;
}

// The environment the agent passes on to the job: the stand-ins' and the
// emulation's places (the agent sets the directories and PATH itself).
eatest::AgentOptions AgentEnvironment(BackupvolSandbox& box) {
    eatest::AgentOptions options;
    for (const char* name : {"TROV_DRIVER_EMULATION", "TROV_SCRIPTS_STANDIN_DIR", "TROVAGENT_STANDIN_DIR",
                             "DUDEVOR_HOME", "TROV_ZEL_FAULTS"}) {
        const auto& value = box.env()[name];
        if (value) options.env[name] = *value;
    }
    return options;
}

// A printf format of the message catalogue as a pattern of its texts.
std::string PatternOf(const std::string& format) {
    std::string pattern;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            pattern += '%';
            ++i;
        } else if (c == '%') {
            size_t j = i + 1;
            while (j < format.size() && strchr("-+ #0'.123456789hlLqjzt", format[j])) ++j;
            pattern += ".*";
            i = j;
        } else if (strchr("\\^$.|?*+()[]{}", c)) {
            pattern += std::string("\\") + c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The text of a message key in the kit's catalogue.
std::string CatalogueText(const std::string& kit, const std::string& key) {
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(kit + "/nls/C/linuxtrov.po"))) {
        if (line.compare(0, key.size() + 4, key + " = \"") == 0)
            return line.substr(key.size() + 4, line.size() - key.size() - 5);
    }
    return "<no " + key + ">";
}

struct JobStatus {
    long long sts = -1, typ = -1, stg = -1, volDone = -1, done = -1;
    std::string volume, activity;
};

JobStatus AskStatus(eatest::Agent& agent) {
    JobStatus s;
    eatest::Json reply(agent.Call(JOBSTATUS, "{\"id\": 1}"));
    if (!reply) return s;
    s.sts = eatest::Int(reply.get(), "sts");
    s.typ = eatest::Int(reply.get(), "typ");
    s.stg = eatest::Int(reply.get(), "stg");
    s.volDone = eatest::Int(reply.get(), "vol.dt_fin");
    s.done = eatest::Int(reply.get(), "dt_fin");
    s.volume = eatest::Str(reply.get(), "vol.name");
    s.activity = eatest::Str(reply.get(), "act_log");
    return s;
}

std::string TakeActivityLog(eatest::Agent& agent) {
    eatest::Json reply(agent.Call(AGENTLOG, "{}"));
    return reply ? eatest::Str(reply.get(), "ActivityLogs") : "<no reply>";
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 2400; ++i) {
        if (trovtest::Exists(path)) return true;
        usleep(50000);
    }
    return false;
}

// Asks for the status until the job has ended (the agent learns it from
// SIGCHLD); its last answer.
JobStatus WaitForJobEnd(eatest::Agent& agent, std::string& activity) {
    JobStatus s;
    for (int i = 0; i < 600; ++i) {
        s = AskStatus(agent);
        activity += s.activity;
        if (s.sts == 10) break;
        usleep(100000);
    }
    return s;
}

}  // namespace

TEST(E2eAgent, TheAgentDrivesAJobFromItsStartToItsResult) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    const std::string kit = KitUnderTest();
    RecordProperty("kit", kit);
    trovtest::RunBackupvolSandbox(
        [&](BackupvolSandbox& box) {
            e2e::WholeJob job(box);
            e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
            for (unsigned i = 0; i < 12; ++i) vol.WriteFile("data/f" + std::to_string(i), 1 << 20, i + 1);
            vol.Settle();
            const auto atSnapshot = vol.Manifest();
            e2e::JobWitness witness(job);
            const std::string hold = job.Dir() + "/hold";
            ASSERT_EQ(0, trovtest::Sh("mkdir -p " + trovtest::Quote(hold)));
            // The agent hands its own environment to every job: the engine's
            // switches come from a file the test rewrites between the jobs.
            const std::string faults = job.Dir() + "/zel.faults";
            const std::string trace = "trace=" + box.places().rec + "/engine.trace\ntrace_clock=1\n";
            trovtest::WriteFile(faults, trace + "hold_write=2/6\nhold_dir=" + hold + "\n");
            box.env()["TROV_ZEL_FAULTS"] = "@" + faults;
            const int jobid = job.WriteJobScript(JOBTYPE_BACKUP_FULL, {&vol}, witness.Keys());

            const eatest::Places places = AgentPlaces(box);
            eatest::Agent agent(places, AgentEnvironment(box));
            // 1. The server starts the job in the background.
            {
                eatest::Json started(agent.Call(
                    EXECCMD,
                    eatest::ExecParam("trovbackupvol --jobscript " + box.places().jobscript, false, true, jobid)));
                ASSERT_TRUE(started);
                EXPECT_EQ(0, eatest::Int(started.get(), "ret"));
            }
            // 2. While the engine holds a write, the answer comes from the
            // job monitor: running, a full backup copying the volume.
            std::string activity;
            ASSERT_TRUE(WaitForFile(hold + "/held-2")) << box.DebugLog(jobid);
            const JobStatus first = AskStatus(agent);
            activity += first.activity;
            EXPECT_EQ(5, first.sts);
            EXPECT_EQ(JOBTYPE_BACKUP_FULL, first.typ);
            EXPECT_EQ(4, first.stg);
            EXPECT_EQ(vol.mountPoint(), first.volume);
            EXPECT_GT(first.volDone, 0);
            trovtest::WriteFile(hold + "/release-2", "");
            ASSERT_TRUE(WaitForFile(hold + "/held-6")) << box.DebugLog(jobid);
            const JobStatus later = AskStatus(agent);
            activity += later.activity;
            EXPECT_EQ(5, later.sts);
            EXPECT_EQ(4, later.stg);
            EXPECT_GT(later.volDone, first.volDone) << "the copied bytes did not grow between the two held writes";
            EXPECT_GE(later.done, first.done);
            trovtest::WriteFile(hold + "/release-6", "");

            // 3. The job ends; the agent saw its zero exit status.
            const JobStatus end = WaitForJobEnd(agent, activity);
            EXPECT_EQ(10, end.sts);
            EXPECT_EQ(1, end.stg);
            activity += TakeActivityLog(agent);
            EXPECT_EQ("", TakeActivityLog(agent)) << "the activity log was handed over twice";
            EXPECT_FALSE(trovtest::Exists(box.places().activityLog()));

            // The activity text is what the job wrote: every line in order,
            // once, each the catalogue's text of its code.
            const std::vector<e2e::ActivityLine> lines = e2e::ParseActivity(activity);
            std::vector<std::string> codes;
            for (const e2e::ActivityLine& line : lines) {
                codes.push_back(std::to_string(line.type) + " " + std::to_string(line.code));
            }
            // The root volume is left out of this job: the warning that the
            // recovery point cannot restore the node bare-metal comes first.
            EXPECT_THAT(codes, ElementsAre("3 2006", "1 14000", "1 13003", "1 12011", "1 12015", "1 12019", "1 12020",
                                           "1 0", "1 12012", "1 12021", "1 14001"))
                << activity;
            const std::map<int, std::pair<std::string, std::string>> texts = {
                {13003, {"RECOVERYPOINT_TXT", "S0000000001"}},
                {12011, {"RUN_BACKUPJOB_TXT", e2e::WholeJob::kNode}},
                {12019, {"BACKUP_VOLUME_BEGINNING_TXT", vol.mountPoint()}},
                {12020, {"BACKUP_VOLUME_END_SUCCESS_TXT", vol.mountPoint()}},
                {12012, {"RUN_BACKUPJOB_RESULT_SUCCESS_TXT", e2e::WholeJob::kNode}},
                {12015, {"BACKUP_JOB_TYPE_FULL_TXT", ""}},
            };
            for (const e2e::ActivityLine& line : lines) {
                const auto known = texts.find(line.code);
                if (known == texts.end()) continue;
                const std::string format = CatalogueText(kit, known->second.first);
                const size_t at = format.find("%s");
                const std::string want = at == std::string::npos
                                             ? format
                                             : format.substr(0, at) + known->second.second + format.substr(at + 2);
                EXPECT_EQ(want, line.text) << line.code;
            }
            for (const e2e::ActivityLine& line : lines) {
                if (line.code != 12021) continue;
                const std::string format = CatalogueText(kit, "BACKUP_FINISH_STATISTIC_TXT");
                EXPECT_TRUE(std::regex_match(line.text, std::regex(PatternOf(format)))) << line.text;
            }

            // 4. The job's record, as the job wrote it (the post-job script
            // saw the file), then nothing.
            const std::string written = witness.JobResultAtPostJob(jobid);
            ASSERT_EQ(sizeof(JOB_RESULT), written.size());
            JOB_RESULT record;
            memcpy(&record, written.data(), sizeof record);
            {
                eatest::Json result(agent.Call(JOBRESULT, "{}"));
                ASSERT_TRUE(result);
                EXPECT_EQ(static_cast<long long>(record.processed_data_read), eatest::Int(result.get(), "proc_data_r"));
                EXPECT_EQ(static_cast<long long>(record.processed_data_write),
                          eatest::Int(result.get(), "proc_data_w"));
                EXPECT_EQ(static_cast<long long>(record.throughput_read), eatest::Int(result.get(), "throughput_r"));
                EXPECT_EQ(static_cast<long long>(record.throughput_write), eatest::Int(result.get(), "throughput_w"));
                EXPECT_EQ(1, eatest::Int(result.get(), "rec_count"));
                EXPECT_EQ(static_cast<long long>(record.protected_data), eatest::Int(result.get(), "protect_data"));
                EXPECT_GT(record.protected_data, 0u);
                EXPECT_EQ("S0000000001", eatest::Str(result.get(), "session"));
                EXPECT_EQ(std::string(record.sessionGuid, strnlen(record.sessionGuid, sizeof record.sessionGuid)),
                          eatest::Str(result.get(), "sessionGuid"));
                EXPECT_EQ(36u, eatest::Str(result.get(), "sessionGuid").size());
            }
            {
                eatest::Json again(agent.Call(JOBRESULT, "{}"));
                ASSERT_TRUE(again);
                EXPECT_EQ("", eatest::Str(again.get(), "session"));
            }
            // The recovery point holds the volume at its snapshot.
            EXPECT_EQ(atSnapshot, job.RestoredFiles(vol, job.Restore("S0000000001")));
            EXPECT_THAT(box.Calls("driverinstall"), ::testing::IsEmpty());
            EXPECT_EQ("", job.WhatIsLeft());

            // 5. A job that fails: phase 3, and the agent unloads the driver.
            trovtest::WriteFile(faults, trace + "write_fail=1\n");
            const int failing = job.WriteJobScript(JOBTYPE_BACKUP_FULL, {&vol}, witness.Keys());
            {
                eatest::Json started(agent.Call(
                    EXECCMD,
                    eatest::ExecParam("trovbackupvol --jobscript " + box.places().jobscript, false, true, failing)));
                ASSERT_TRUE(started);
            }
            std::string failedActivity;
            const JobStatus failed = WaitForJobEnd(agent, failedActivity);
            EXPECT_EQ(10, failed.sts);
            EXPECT_EQ(3, failed.stg);
            failedActivity += TakeActivityLog(agent);
            EXPECT_THAT(failedActivity, ::testing::HasSubstr("2 2003 "));
            EXPECT_TRUE(eatest::WaitFor([&] { return !box.Calls("driverinstall").empty(); }));
            EXPECT_THAT(box.Calls("driverinstall"), ElementsAre("driverinstall '-u'"));
            {
                eatest::Json none(agent.Call(JOBRESULT, "{}"));
                ASSERT_TRUE(none);
                EXPECT_EQ("", eatest::Str(none.get(), "session"));
                EXPECT_EQ(0, eatest::Int(none.get(), "protect_data"));
            }
            EXPECT_THAT(e2e::ListedRecoveryPoints(job), ElementsAre("S0000000001 complete"));
            EXPECT_EQ("", job.WhatIsLeft());

            agent.CloseInput();
            EXPECT_EQ(0, agent.WaitExit());
        },
        kit);
}

}  // namespace test_e2e_agent
