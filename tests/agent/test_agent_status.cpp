// Procedures 2, 5 and 6 on the real agent: job status from a job-monitor
// segment the test writes by its documented offsets, the activity log and
// the job-result file the test leaves where the backup program would.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovtest.h"

using namespace eatest;
using trovtest::ReadFile;
using trovtest::WriteFile;

namespace {

// Offsets of the job-monitor record.
constexpr size_t kJobPhase = 8;
// The three 64-bit counters at 36, 44 and 52 lie 8 bytes apart, and the disk name has the 268
// bytes from 60 up to the job status at 328, which like the job type is written as 16 bits.
constexpr size_t kXferBytesJob = 36;
constexpr size_t kEstBytesDisk = 44;
constexpr size_t kXferBytesDisk = 52;
constexpr size_t kDiskName = 60;
constexpr size_t kJobStatus = 328;
constexpr size_t kJobType = 330;
constexpr size_t kVolsStartTime = 332;
constexpr size_t kProcessedData = 340;
// The offsets from here on lie past the 4,245,542 bytes that begin at kProcessedData; the dedup
// and validity flags take 4 bytes each, the sizes after them 8.
constexpr size_t kProcessedDataW = 4245882;
constexpr size_t kElapsedTime = 4245894;
constexpr size_t kDedupFlag = 4245906;
constexpr size_t kDataIsValid = 4245910;
constexpr size_t kTotalDataSize = 4245914;
constexpr size_t kUniqueDataSize = 4245922;
constexpr size_t kCompressedDataSize = 4245930;
constexpr size_t kMetaDataSize = 4245938;

void StartTrackedBackup(Agent& agent, const Places& p) {
    Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --jobscript " + p.work + "/j.js --run", false, true)));
    ASSERT_TRUE(started);
    ASSERT_EQ(0, Int(started.get(), "ret"));
    ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
}

// Creates the logs directory under work before writing, so the write does not depend on an earlier
// step having made it; the file gets mode 0666.
void WriteActivityLog(const Places& p, const std::string& text) {
    trovtest::Sh("mkdir -p '" + p.work + "/logs'");
    WriteFile(p.activityLog(), text, 0666);
}

}  // namespace

TEST(AgentJobStatus, NoJobEverStartedAnswersTenAndPhaseOne) {
    RunSandboxed([](const Places& p) {
        JobMonitor monitor;  // present, but no job of this agent runs
        monitor.U16(kJobStatus, 5);
        WriteActivityLog(p, "1 0 not taken\n");
        Agent agent(p);
        // Id 77 names no job this agent started, so the monitor's status 5 is ignored: the reply
        // has status 10, phase 1 and empty fields.
        Json reply(agent.Call(JOBSTATUS, "{\"id\": 77}"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(10, Int(reply.get(), "sts"));
        EXPECT_EQ(1, Int(reply.get(), "stg"));
        EXPECT_EQ(0, Int(reply.get(), "typ"));
        EXPECT_EQ(0, Int(reply.get(), "act_size"));
        EXPECT_EQ("", Str(reply.get(), "act_log"));
        EXPECT_EQ("", Str(reply.get(), "vol.name"));
        // With no job the activity log is left in place, unlike the running job below, whose
        // status hands it over and removes it.
        EXPECT_TRUE(FileExists(p.activityLog()));
        agent.CloseInput();
        // Exit code 0 here, where no job ran; the tests that leave a job running expect 1.
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentJobStatus, RunningJobIsReportedFromTheMonitorWithTheActivityLog) {
    RunSandboxed([](const Places& p) {
        JobMonitor m;
        m.U16(kJobStatus, 5);
        m.U16(kJobType, 4);
        m.U32(kJobPhase, 4);
        m.U64(kVolsStartTime, 1000);
        m.U64(kElapsedTime, 7);
        m.U64(kProcessedData, 1000 * 1024);       // 1,000 KiB
        m.U64(kXferBytesJob, 2000 * 1024);        // 2,000 KiB
        m.U64(kEstBytesDisk, 1ull << 30);         // 1 GiB
        m.U64(kXferBytesDisk, 512ull << 20);      // 512 MiB
        m.U64(kProcessedDataW, 500 * 1024);       // 500 KiB
        m.Text(kDiskName, "/data");
        m.U32(kDedupFlag, 1);
        m.U32(kDataIsValid, 1);
        m.U64(kTotalDataSize, 5000000000ull);
        m.U64(kUniqueDataSize, 3000);
        m.U64(kCompressedDataSize, 2000);
        m.U64(kMetaDataSize, 99);
        WriteActivityLog(p, "1 0 Backup of /data started.\n3 12 Slow disk.\n");

        Agent agent(p);
        StartTrackedBackup(agent, p);
        Json r(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(5, Int(r.get(), "sts"));
        EXPECT_EQ(4, Int(r.get(), "typ"));
        EXPECT_EQ(4, Int(r.get(), "stg"));
        EXPECT_EQ("/data", Str(r.get(), "vol.name"));
        // 512 MiB transferred of an estimated 1 GiB: 50 per cent.
        EXPECT_EQ(50, Int(r.get(), "vol.dt_all"));
        // The 512 MiB in KiB: 536,870,912 / 1024 = 524,288.
        EXPECT_EQ(524288, Int(r.get(), "vol.dt_fin"));
        EXPECT_EQ(1000, Int(r.get(), "dt_fin"));
        // Rates divide by the elapsed seconds before multiplying by 60; the
        // write rate multiplies first.
        EXPECT_EQ(2000 / 7 * 60, Int(r.get(), "vol.tm_usd"));
        // 1000 / 7 = 142, times 60 is 8,520.
        EXPECT_EQ(1000 / 7 * 60, Int(r.get(), "tm_usd"));
        // The written bytes in KiB: 512,000 / 1024 = 500.
        EXPECT_EQ(500, Int(r.get(), "proc_data_w"));
        // 500 * 60 = 30,000, divided by 7 is 4,285.
        EXPECT_EQ(500 * 60 / 7, Int(r.get(), "throughput_w"));
        EXPECT_EQ(1, Int(r.get(), "stat.is_dedup"));
        EXPECT_EQ(1, Int(r.get(), "stat.valid"));
        // 5,000,000,000 needs more than 32 bits, so the reply must carry it in full.
        EXPECT_EQ(5000000000ll, Int(r.get(), "stat.total_data"));
        EXPECT_EQ(3000, Int(r.get(), "stat.unique_data"));
        EXPECT_EQ(2000, Int(r.get(), "stat.compressed_data"));
        // With the monitor as written above, these keys come back 0.
        for (const char* never : {"vol.tm_rem", "tm_rem", "dt_all", "enc", "cmp", "lmt"}) {
            EXPECT_EQ(0, Int(r.get(), never)) << never;
        }
        const std::string log = "1 0 Backup of /data started.\n3 12 Slow disk.\n";
        EXPECT_EQ(log, Str(r.get(), "act_log"));
        // The size is one more than the text: 29 + 16 = 45 bytes give 46.
        EXPECT_EQ(static_cast<long long>(log.size() + 1), Int(r.get(), "act_size"));
        // Handing the log over with the status removes the file, which is why the second status
        // below finds nothing.
        EXPECT_FALSE(FileExists(p.activityLog()));

        // Nothing new in the log: the next status carries none.
        Json again(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(again);
        EXPECT_EQ(0, Int(again.get(), "act_size"));
        EXPECT_EQ("", Str(again.get(), "act_log"));
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit());  // the job still ran: cancelled, node cleaned
    });
}

// The backup program (root) leaves its job monitor writable by itself alone;
// an agent of an ordinary user still reads it, asking for no write access.
TEST(AgentJobStatus, AnOrdinaryUsersAgentReadsTheBackupProgramsReadOnlyMonitor) {
    // The monitor is created with mode 0644, so only its owner may write it, and the agent runs as
    // nobody; the reply still carries the status, type, phase and disk name.
    RunSandboxed([](const Places& p) {
        JobMonitor m(0644);
        m.U16(kJobStatus, 5);
        m.U16(kJobType, 3);
        m.U32(kJobPhase, 4);
        m.Text(kDiskName, "/data");
        Agent agent(p, AsNobody(p));
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true, 1, "", kFakePassword, 1)));
        ASSERT_TRUE(started);
        ASSERT_EQ(0, Int(started.get(), "ret"));
        ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
        Json r(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(5, Int(r.get(), "sts"));
        EXPECT_EQ(3, Int(r.get(), "typ"));
        EXPECT_EQ(4, Int(r.get(), "stg"));
        EXPECT_EQ("/data", Str(r.get(), "vol.name"));
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit());
    });
}

TEST(AgentJobStatus, ElapsedTimeFromTheStartAndNoDivisionByZero) {
    RunSandboxed([](const Places& p) {
        JobMonitor m;
        m.U16(kJobStatus, 5);
        // The monitor's elapsed time is 0, so the agent must take the elapsed time from the start
        // time, and no rate may divide by it.
        m.U64(kElapsedTime, 0);
        // Small enough for every rate to be 0 whatever second it is now.
        m.U64(kProcessedData, 1000);
        m.U64(kXferBytesJob, 1000);
        m.U64(kProcessedDataW, 17);
        m.U64(kEstBytesDisk, 0);
        m.U64(kXferBytesDisk, 4096);
        Agent agent(p);
        StartTrackedBackup(agent, p);
        // The start time is set to now only after the backup has started, so little time has
        // elapsed when the status is asked; 1000 and 17 bytes are 0 KiB, so the rates stay 0
        // whatever that time is.
        m.U64(kVolsStartTime, static_cast<unsigned long long>(time(nullptr)));
        Json r(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(r);
        // The estimate of 0 bytes gives a percentage of 0 rather than a division by zero.
        EXPECT_EQ(0, Int(r.get(), "vol.dt_all"));
        // 4096 / 1024 = 4 KiB.
        EXPECT_EQ(4, Int(r.get(), "vol.dt_fin"));
        EXPECT_EQ(0, Int(r.get(), "vol.tm_usd"));
        EXPECT_EQ(0, Int(r.get(), "tm_usd"));
        EXPECT_EQ(0, Int(r.get(), "throughput_w"));

        // Elapsed time measured from the start: 100 seconds ago (or a little
        // more), 6,000 KiB processed: 60 * (6000 / 100) at most.
        m.U64(kVolsStartTime, static_cast<unsigned long long>(time(nullptr)) - 100);
        m.U64(kProcessedData, 6000 * 1024);
        Json later(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(later);
        // 6000 KiB over 100 seconds gives 6000 / 100 * 60 = 3600; if a second has passed since the
        // start was written, 6000 / 101 = 59 gives 3540.
        EXPECT_LE(Int(later.get(), "tm_usd"), 3600);
        EXPECT_GE(Int(later.get(), "tm_usd"), 3540);
    });
}

TEST(AgentJobStatus, JobEndingWhileTheMonitorIsAwaitedAnswersFromItsStatus) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        StartTrackedBackup(agent, p);
        const pid_t backup = StandinPid(p, "trovbackupvol");
        // No JobMonitor exists, so the status request waits to attach one; Send does not wait for
        // the reply, which lets the test end the backup meanwhile.
        agent.Send(50, JOBSTATUS, "{\"id\": 1}");
        usleep(1500 * 1000);  // the agent tries to attach the missing segment
        kill(backup, SIGTERM);
        // The reply, read from the raw frame with its fields under param, must come well before
        // the minute of waiting: the job's end answers with status 10 and phase 3.
        Json r(ParseFrame(agent.ReadFrame(20000)));
        ASSERT_TRUE(r);
        EXPECT_EQ(10, Int(r.get(), "param.sts"));
        EXPECT_EQ(3, Int(r.get(), "param.stg"));
        agent.CloseInput();
        // The backup has already ended, so the end of input finds no job and the agent exits with
        // 0.
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentJobStatus, AfterTheJobEndedTheActivityLogStaysForTheLogRequest) {
    RunSandboxed([](const Places& p) {
        JobMonitor m;
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --exit 0", false, true)));
        ASSERT_TRUE(WaitEnded(StandinPid(p, "trovbackupvol")));
        // Status requests are repeated until the phase is 1, which shows the agent has noticed the
        // end of the job.
        ASSERT_TRUE(WaitFor([&] {
            Json r(agent.Call(JOBSTATUS, "{\"id\": 1}"));
            return r && Int(r.get(), "stg") == 1;
        }));
        WriteActivityLog(p, "1 0 Job finished.\n");
        Json r(agent.Call(JOBSTATUS, "{\"id\": 1}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(10, Int(r.get(), "sts"));
        // A log written after the job ended is not taken by the status.
        EXPECT_EQ("", Str(r.get(), "act_log"));
        Json log(agent.Call(AGENTLOG, "{}"));
        ASSERT_TRUE(log);
        EXPECT_EQ("1 0 Job finished.\n", Str(log.get(), "ActivityLogs"));
        // 18 bytes of text, size 19.
        EXPECT_EQ(19, Int(log.get(), "size"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentActivityLog, IsHandedOverOnceAndRemoved) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json none(agent.Call(AGENTLOG, "{}"));
        ASSERT_TRUE(none);
        // With no log the size is 0, not the one added to a text's length.
        EXPECT_EQ(0, Int(none.get(), "size"));
        EXPECT_EQ("", Str(none.get(), "ActivityLogs"));

        WriteActivityLog(p, "1 0 Started.\n2 7 Volume /x failed \xff.\n");
        Json first(agent.Call(AGENTLOG, "{}"));
        ASSERT_TRUE(first);
        // The byte 0xff becomes '?'; 37 bytes of text give size 38.
        EXPECT_EQ("1 0 Started.\n2 7 Volume /x failed ?.\n", Str(first.get(), "ActivityLogs"));
        EXPECT_EQ(38, Int(first.get(), "size"));
        EXPECT_FALSE(FileExists(p.activityLog()));
        Json second(agent.Call(AGENTLOG, "{}"));
        ASSERT_TRUE(second);
        EXPECT_EQ(0, Int(second.get(), "size"));
        EXPECT_EQ("", Str(second.get(), "ActivityLogs"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentActivityLog, TextAfterANulByteIsNotLost) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        WriteActivityLog(p, std::string("1 0 Script said: a") + '\0' + "b.\n2 0 Done.\n");
        Json log(agent.Call(AGENTLOG, "{}"));
        ASSERT_TRUE(log);
        // The NUL is replaced by '?' and the text after it is kept; 32 bytes, size 33.
        EXPECT_EQ("1 0 Script said: a?b.\n2 0 Done.\n", Str(log.get(), "ActivityLogs"));
        EXPECT_EQ(33, Int(log.get(), "size"));
        EXPECT_FALSE(FileExists(p.activityLog()));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentActivityLog, ALongLogComesInWholeLinesOfAtMost32767BytesAndNothingIsLost) {
    RunSandboxed([](const Places& p) {
        std::string all;
        for (int i = 0; i < 400; ++i) {
            char line[101];
            // Each line is 12 + 5 + 1 + 81 + 1 = 100 bytes, so 400 lines make 40,000; the buffer
            // of 101 leaves room for the NUL that snprintf adds.
            snprintf(line, sizeof line, "1 0 message %05d %s\n", i, std::string(81, 'm').c_str());
            all += line;
        }
        ASSERT_EQ(40000u, all.size());
        WriteActivityLog(p, all);
        Agent agent(p);
        std::string got;
        // A reply of whole 100-byte lines holds at most 327 of them under the 32,767-byte limit,
        // so the 40,000 bytes need at least two replies; three rounds collect them, a round past
        // the end giving an empty part.
        for (int round = 0; round < 3; ++round) {
            Json r(agent.Call(AGENTLOG, "{}"));
            ASSERT_TRUE(r);
            const std::string part = Str(r.get(), "ActivityLogs");
            EXPECT_LE(part.size(), 32767u);
            if (!part.empty()) {
                EXPECT_EQ('\n', part.back());
                EXPECT_EQ(static_cast<long long>(part.size() + 1), Int(r.get(), "size"));
            }
            got += part;
        }
        EXPECT_EQ(all, got);
        EXPECT_FALSE(FileExists(p.activityLog()));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentJobResult, FirstRecordOnceThenZeros) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        auto expectZero = [&](const char* when) {
            Json r(agent.Call(JOBRESULT, "{}"));
            ASSERT_TRUE(r) << when;
            for (const char* key : {"proc_data_r", "throughput_r", "proc_data_w", "throughput_w", "rec_count",
                                    "protect_data"}) {
                EXPECT_EQ(0, Int(r.get(), key)) << when << " " << key;
            }
            EXPECT_EQ("", Str(r.get(), "session")) << when;
            EXPECT_EQ("", Str(r.get(), "sessionGuid")) << when;
        };
        expectZero("no file");

        // Zero-filled, so every field not set below is 0.
        JOB_RESULT record = {};
        record.processed_data_read = 1ull << 33;
        record.throughput_read = 3000000000u;
        record.processed_data_write = 12345;
        record.throughput_write = 678;
        record.recovery_count = 4;
        record.protected_data = 99;
        strcpy(record.sessionNo, "S0000000007");
        strcpy(record.sessionGuid, "0a1b2c3d-0000-1111-2222-333344445555");
        trovtest::Sh("mkdir -p '" + p.work + "/logs'");
        WriteJobResult(p, record, 2);
        Json r(agent.Call(JOBRESULT, "{}"));
        ASSERT_TRUE(r);
        EXPECT_EQ(1ll << 33, Int(r.get(), "proc_data_r"));
        // 3,000,000,000 does not fit a signed 32-bit value: the reply carries 3,000,000,000 −
        // 4,294,967,296 = −1,294,967,296.
        EXPECT_EQ(3000000000ll - (1ll << 32), Int(r.get(), "throughput_r"));
        EXPECT_EQ(12345, Int(r.get(), "proc_data_w"));
        EXPECT_EQ(678, Int(r.get(), "throughput_w"));
        EXPECT_EQ(4, Int(r.get(), "rec_count"));
        EXPECT_EQ(99, Int(r.get(), "protect_data"));
        EXPECT_EQ("S0000000007", Str(r.get(), "session"));
        EXPECT_EQ("0a1b2c3d-0000-1111-2222-333344445555", Str(r.get(), "sessionGuid"));
        // Taking the record removes the file, so the next request answers zeros again.
        EXPECT_FALSE(FileExists(p.jobResult()));
        expectZero("after the record was taken");

        // A short file: what it holds, the rest zero.
        std::string bytes(reinterpret_cast<const char*>(&record), 12);
        WriteFile(p.jobResult(), bytes, 0666);
        Json partial(agent.Call(JOBRESULT, "{}"));
        ASSERT_TRUE(partial);
        EXPECT_EQ(1ll << 33, Int(partial.get(), "proc_data_r"));
        EXPECT_EQ(0, Int(partial.get(), "proc_data_w"));
        EXPECT_EQ("", Str(partial.get(), "session"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}
