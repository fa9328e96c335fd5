// The backup program's start-up, run from the client kit in a sandbox.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backupvol_sandbox.h"
#include "trovimage.h"
#include "trovnet.h"
#include "trovtest.h"

namespace test_backupvol_startup {

using ::testing::HasSubstr;
using ::testing::Not;
using trovtest::BackupvolRun;
using trovtest::BackupvolSandbox;
using trovtest::RunBackupvolSandbox;

namespace {

const char kNodeUuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// No volume of the machine is mounted there: a job that gets past its
// start-up finds nothing to back up (and never the machine's own volumes).
const char kNoVolume[] = "/no-such-volume";
// Its exit status: the low eight bits of -2.
constexpr int kNoVolumeStatus = 254;

// A job script for a local destination with the node's UUID given.
void WriteBasicJob(BackupvolSandbox& box, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> keys = {{"sessionlocation", box.places().dest},
                                               {"targethost", "node1"},
                                               {"targetuuid", kNodeUuid},
                                               {"includevolumes", kNoVolume}};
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

TEST(BackupvolStartup, AJobWithoutVolumesEndsWithMinusTwoAndReleasesWhatItTook) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
        EXPECT_EQ(kNoVolumeStatus, run.status) << run.err;
        const std::string log = box.DebugLog();
        EXPECT_THAT(log, HasSubstr("start..."));
        EXPECT_THAT(log, HasSubstr("The node uuid is 3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
        EXPECT_THAT(log, HasSubstr("finished, return: -2."));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 2014 "));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 2003 "));
        EXPECT_TRUE(box.Calls("trovsysinfo.pl").empty()) << "a given UUID needs no trovsysinfo.pl";
        const std::string trace = box.AgentTrace();
        EXPECT_THAT(trace, HasSubstr("start"));
        EXPECT_THAT(trace, HasSubstr("stop"));
        ExpectNothingLeft(box);
    });
}

namespace {

// The node UUID of a text: its MD5 digest, the 16 bytes in order as
// 8-4-4-4-12 hexadecimal digits.
std::string NodeUuidOf(const std::string& text) {
    const std::string hex = trovtest::ShOutput("printf '%s' " + trovtest::Quote(text) + " | md5sum").substr(0, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string Tail(const std::string& text, size_t from) { return from < text.size() ? text.substr(from) : ""; }

// The environment of the first "trovagent start", from the daemon's trace.
std::map<std::string, std::string> AgentStartEnv(const BackupvolSandbox& box) {
    std::map<std::string, std::string> env;
    bool inStart = false;
    for (const std::string& line : trovtest::SplitLines(box.AgentTrace())) {
        if (line.find("call start") != std::string::npos) {
            if (inStart) break;
            inStart = true;
            continue;
        }
        const size_t at = line.find(" env ");
        if (!inStart || at == std::string::npos) continue;
        const std::string entry = line.substr(at + 5);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& name : trovtest::SplitLines(trovtest::ShOutput("ls " + trovtest::Quote(dir)))) {
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace

// TROV_CLIENT_LOG_LIMIT: a limit that is no positive number keeps 200 of
// each kind (and is logged); 5 keeps the five newest of each kind (the job's
// own log is opened after the pruning and comes on top).
TEST(BackupvolStartup, OldJobLogsArePrunedToTheLimit) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        struct Row {
            std::optional<std::string> limit;
            size_t jobLogs, sysinfoLogs;
            bool refused;
        };
        for (const Row& row : {Row{std::string("0"), 8, 7, true}, Row{std::string("-3"), 8, 7, true},
                               Row{std::string("abc"), 8, 7, true}, Row{std::nullopt, 8, 7, false},
                               Row{std::string("5"), 6, 5, false}}) {
            SCOPED_TRACE(row.limit.value_or("<unset>"));
            const std::string logs = box.places().logs();
            ASSERT_EQ(0, trovtest::Sh("rm -f " + trovtest::Quote(logs) + "/*"));
            for (int i = 0; i < 7; ++i) {
                const std::string stamp = "@" + std::to_string(1600000000 + 100 * i);
                for (const char* kind : {"trov-job-", "trovsysinfo-"}) {
                    const std::string file = logs + "/" + kind + std::to_string(100 + i) + ".log";
                    trovtest::WriteFile(file, "old\n");
                    ASSERT_EQ(0, trovtest::Sh("touch -d " + stamp + " " + trovtest::Quote(file)));
                }
            }
            box.env()["TROV_CLIENT_LOG_LIMIT"] = row.limit;
            EXPECT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
            const std::vector<std::string> jobLogs = Files(logs, "trov-job-");
            const std::vector<std::string> sysinfoLogs = Files(logs, "trovsysinfo-");
            EXPECT_EQ(row.jobLogs, jobLogs.size());
            EXPECT_EQ(row.sysinfoLogs, sysinfoLogs.size());
            // The newest stay: the job's own log and the latest old ones.
            EXPECT_TRUE(trovtest::Exists(logs + "/trov-job-1.log"));
            EXPECT_TRUE(trovtest::Exists(logs + "/trov-job-106.log"));
            EXPECT_TRUE(trovtest::Exists(logs + "/trovsysinfo-106.log"));
            EXPECT_EQ(row.jobLogs == 8, trovtest::Exists(logs + "/trov-job-100.log"));
            EXPECT_EQ(row.sysinfoLogs == 7, trovtest::Exists(logs + "/trovsysinfo-101.log"));
            EXPECT_TRUE(trovtest::Exists(logs + "/trov-job-102.log"));
            EXPECT_TRUE(trovtest::Exists(logs + "/trovsysinfo-102.log"));
            EXPECT_EQ(row.refused, box.DebugLog().find("Failed to accept env[TROV_CLIENT_LOG_LIMIT] value: " +
                                                       row.limit.value_or("")) != std::string::npos);
            ExpectNothingLeft(box);
        }
    });
}

// PATH gets the prepost directory at its end; without a PATH it is that
// directory alone (where then neither trovagent nor the system-information
// script is found, unless put there). What the job's programs create is not
// writable by others.
TEST(BackupvolStartup, PathEndsWithThePrepostDirectoryAndChildrenGetMask022) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string prepost = box.places().prepost();
        WriteBasicJob(box);
        const std::string old = *box.env()["PATH"];
        ASSERT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        const std::string path = AgentStartEnv(box)["PATH"];
        ASSERT_EQ(0u, path.rfind(old + ":", 0)) << path;
        const std::string added = path.substr(old.size() + 1);
        EXPECT_EQ(prepost, trovtest::ShOutput("realpath -m " + trovtest::Quote(added) + " | tr -d '\\n'")) << added;
        EXPECT_EQ(std::string::npos, added.find(':'));

        // No PATH: the node's identity comes from a script in the prepost
        // directory, which records PATH and its file-creation mask.
        box.WriteJobScript(
            {{"sessionlocation", box.places().dest}, {"targethost", "node1"}, {"includevolumes", kNoVolume}});
        trovtest::WriteFile(prepost + "/trovsysinfo.pl",
                            "#!/bin/sh\necho \"$PATH\" > " + box.places().rec + "/path\numask > " + box.places().rec +
                                "/umask\necho NODE_UUID=beta\n",
                            0755);
        box.env()["PATH"] = std::nullopt;
        const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
        EXPECT_EQ(kNoVolumeStatus, run.status) << run.err;
        EXPECT_EQ(added + "\n", trovtest::ReadFile(box.places().rec + "/path"));
        EXPECT_EQ("0022\n", trovtest::ReadFile(box.places().rec + "/umask"));
        EXPECT_THAT(box.DebugLog(), HasSubstr("The node uuid is "));
        struct stat st;
        ASSERT_EQ(0, stat(box.places().pidFile().c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 022) << std::oct << st.st_mode;
        ExpectNothingLeft(box);
    });
}

// The language picks the message texts and the locale; the scripts learn
// both files.
TEST(BackupvolStartup, LanguageMessageTextsAndTheScriptsActivityLog) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string texts = box.places().kit() + "/nls/C/linuxtrov.po";
        WriteBasicJob(box);
        ASSERT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        std::string log = box.DebugLog();
        EXPECT_THAT(log, HasSubstr("set locale to C."));
        EXPECT_THAT(log, Not(HasSubstr("ParseLogResourceFile(")));
        std::map<std::string, std::string> env = AgentStartEnv(box);
        EXPECT_THAT(env["TROV_RESOURCE_FILE"], HasSubstr("linux-trov-client/nls/C/linuxtrov.po"));
        EXPECT_THAT(env["TROV_ACTIVITY_LOG_FILE"], HasSubstr("logs/.activitylog.log.tmp"));

        WriteBasicJob(box, {{"lang", "de"}});
        ASSERT_EQ(0, trovtest::Sh("rm -f " + trovtest::Quote(box.places().rec) + "/trovagent.trace"));
        ASSERT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        log = box.DebugLog();
        EXPECT_THAT(log, HasSubstr("set locale to de.utf8."));
        EXPECT_THAT(log, HasSubstr("ParseLogResourceFile() failed."));
        env = AgentStartEnv(box);
        EXPECT_EQ(0u, env.count("TROV_RESOURCE_FILE"));
        EXPECT_EQ(1u, env.count("TROV_ACTIVITY_LOG_FILE"));

        // No message texts at all: the run goes on and writes no message.
        ASSERT_EQ(0, unlink(texts.c_str()));
        WriteBasicJob(box);
        ASSERT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(box.DebugLog(), HasSubstr("ParseLogResourceFile() failed."));
        EXPECT_FALSE(trovtest::Exists(box.places().activityLog()));
        ExpectNothingLeft(box);
    });
}

// ZEL_ENABLE_RPC_BACKUP: host, colon, port. Refused before the agent daemon
// starts: no colon, a host over 127 characters, a connection that fails.
TEST(BackupvolStartup, RemoteIoIsSwitchedOnOrTheRunEnds) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        const std::string config = box.places().root + "/zelsvc.conf";
        const std::string remote = box.places().root + "/remote";
        ASSERT_EQ(0, mkdir(remote.c_str(), 0755));
        box.env()["ZELSVC_STANDIN_CONFIG"] = config;
        struct Row {
            std::string rpc;
            std::string conf;
            int status;
            std::string line;
        };
        const std::vector<Row> rows = {
            {"rpchost", "root=" + remote + "\n", 255, "Failed to parse configured rpc: rpchost"},
            {std::string(128, 'h') + ":7000", "root=" + remote + "\n", 255, "rpc host name has 128 characters"},
            {"rpchost:7000", "root=" + remote + "\nrefuse_connect=1\n", 255, "Failed to enable configured rpc: rpchost:7000"},
            {std::string(127, 'h') + ":x", "root=" + remote + "\ncookie=c00k1e\n", 255, "RPC server cookie: c00k1e"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.rpc);
            trovtest::WriteFile(config, row.conf);
            ASSERT_EQ(0, trovtest::Sh("rm -f " + trovtest::Quote(box.places().rec) + "/trovagent.trace"));
            box.env()["ZEL_ENABLE_RPC_BACKUP"] = row.rpc;
            const std::string before = box.DebugLog();
            EXPECT_EQ(row.status, box.Run({"--jobscript", box.places().jobscript}).status);
            const std::string log = Tail(box.DebugLog(), before.size());
            EXPECT_THAT(log, HasSubstr("Enabling rpc based backup: " + row.rpc));
            EXPECT_THAT(log, HasSubstr(row.line));
            const bool connected = row.line.rfind("RPC server cookie", 0) == 0;
            // Only a run with remote I/O goes on to the destination (on the
            // remote side, where this one is missing).
            EXPECT_EQ(connected, log.find("Mount the session location [") != std::string::npos) << log;
            EXPECT_EQ(connected, !box.AgentTrace().empty()) << "the agent daemon starts after remote I/O";
            ExpectNothingLeft(box);
        }
    });
}

// Without a node UUID in the job script, it is derived from the host name
// and trovsysinfo.pl's NODE_UUID; without one the run ends before the agent
// daemon starts, and removes the job monitor.
TEST(BackupvolStartup, NodeUuidFromTheSystemInformationScript) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        box.WriteJobScript(
            {{"sessionlocation", box.places().dest}, {"targethost", "node1"}, {"includevolumes", kNoVolume}});
        struct Row {
            std::string output;
            int status;
            bool failedLine;
        };
        for (const Row& row : {Row{"HOSTNAME=node1\n", 255, false}, Row{"NODE_UUID=\n", 255, true},
                               Row{"NODE_UUID=beta\n", kNoVolumeStatus, false}}) {
            SCOPED_TRACE(row.output);
            box.SetStandinOutput("trovsysinfo.pl", row.output);
            ASSERT_EQ(0, trovtest::Sh("rm -f " + trovtest::Quote(box.places().rec) + "/trovagent.trace"));
            const std::string before = box.DebugLog();
            EXPECT_EQ(row.status, box.Run({"--jobscript", box.places().jobscript}).status);
            const std::string log = Tail(box.DebugLog(), before.size());
            EXPECT_THAT(log, HasSubstr("No node uuid in job script."));
            const bool good = row.output == "NODE_UUID=beta\n";
            EXPECT_EQ(!good, log.find("Failed to get node UUID.") != std::string::npos) << log;
            EXPECT_EQ(row.failedLine, log.find("failed to get node UUID.") != std::string::npos) << log;
            EXPECT_EQ(good, !box.AgentTrace().empty());
            ExpectNothingLeft(box);
        }
        // "node1[beta]" hashed: the same text always gives the same UUID.
        EXPECT_THAT(box.DebugLog(), HasSubstr("The node uuid is " + NodeUuidOf("node1[beta]")));
        EXPECT_EQ(3u, box.Calls("trovsysinfo.pl").size());
    });
}

// The cloud instance-metadata service on its link-local address.
TEST(BackupvolStartup, CloudInstanceIsRecognisedByItsInstanceId) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        ASSERT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(box.DebugLog(), Not(HasSubstr("instance id")));
        EXPECT_THAT(box.DebugLog(), Not(HasSubstr("instance-id=")));

        ASSERT_TRUE(trovtest::SetUpLoopback({"169.254.169.254/32"}));
        std::string answer;
        trovtest::TcpServer metadata("169.254.169.254", 80, [&](int fd, const std::string&) {
            trovtest::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                                      answer);
        });
        ASSERT_TRUE(metadata.ok());
        for (const auto& [text, line] :
             {std::pair<std::string, std::string>{"i-0abc123", "The target node is a EC2 VM and its instance id is i-0abc123."},
              {"hello", "It is not AWS VM but we get instance-id=hello."},
              {"i-xyz", "It is not AWS VM but we get instance-id=i-xyz."}}) {
            answer = text;
            const std::string before = box.DebugLog();
            EXPECT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
            EXPECT_THAT(Tail(box.DebugLog(), before.size()), HasSubstr(line));
            ASSERT_FALSE(metadata.requests().empty());
            EXPECT_THAT(metadata.requests().back(), HasSubstr("GET /latest/meta-data/instance-id"));
        }
        ExpectNothingLeft(box);
    });
}

namespace {

// A process of the sandbox that holds the program's pid-file lock (with its
// pid in the file) until killed; with pid given, it gets that pid.
pid_t HoldPidFile(const BackupvolSandbox& box, pid_t pid = 0) {
    if (pid > 1) trovtest::WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(box.places().pidFile().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        const std::string text = std::to_string(getpid());
        if (write(fd, text.c_str(), text.size()) < 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    const bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return held ? holder : -1;
}

void Release(pid_t holder) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

}  // namespace

// A second start while a job runs: it returns the running job's pid, leaves
// that job's activity log and job result alone and starts nothing.
TEST(BackupvolStartup, ASecondStartLeavesTheRunningJobAlone) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        trovtest::WriteFile(box.places().activityLog(), "1 12019 the running job's message\n", 0666);
        trovtest::WriteFile(box.places().jobResult(), std::string(105, 'r'), 0666);
        const pid_t holder = HoldPidFile(box);
        ASSERT_GT(holder, 0);
        const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
        EXPECT_EQ(holder & 0xff, run.status);
        EXPECT_THAT(box.DebugLog(), HasSubstr("This program is already running with pid = [" + std::to_string(holder) + "]"));
        EXPECT_EQ("1 12019 the running job's message\n", box.ActivityLog());
        EXPECT_EQ(std::string(105, 'r'), trovtest::ReadFile(box.places().jobResult()));
        EXPECT_TRUE(box.AgentTrace().empty());
        EXPECT_FALSE(BackupvolSandbox::SegmentExists());
        Release(holder);

        // A running instance whose pid ends in a zero byte: no exit status
        // of 0 that would read as success.
        const pid_t round = HoldPidFile(box, 512);
        ASSERT_EQ(512, round);
        EXPECT_EQ(255, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(box.DebugLog(), HasSubstr("This program is already running with pid = [512]"));
        Release(round);

        // Once the lock is free, a run deletes the earlier job's files (its
        // own failure writes a new activity log and no job result).
        EXPECT_EQ(kNoVolumeStatus, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr("the running job's message")));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 2014 "));
        EXPECT_FALSE(trovtest::Exists(box.places().jobResult()));
        ExpectNothingLeft(box);
    });
}

// A cancel sent as soon as the pid file names the job is honoured: the run
// is held in the step that follows the pid file (removing the earlier
// activity log, slowed by a preloaded unlink) while the cancel arrives; the
// job then ends as cancelled (no failure message) rather than running on.
TEST(BackupvolStartup, ACancelAsSoonAsThePidFileNamesTheJobIsHonoured) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        trovtest::WriteFile(box.places().activityLog(), "1 12019 an earlier job's message\n", 0666);
        box.env()["LD_PRELOAD"] = SLOW_UNLINK;

        box.env()["TROVTEST_SLOW_UNLINK"] = box.places().activityLog();
        std::atomic<pid_t> cancelled{0};
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            while (!done) {
                const std::string text =
                    trovtest::Exists(box.places().pidFile()) ? trovtest::ReadFile(box.places().pidFile()) : "";
                const pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
                if (pid > 1) {
                    if (kill(pid, SIGUSR2) == 0) cancelled = pid;
                    return;
                }
                usleep(1000);
            }
        });
        const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
        done = true;
        canceller.join();
        ASSERT_GT(cancelled.load(), 1) << "the pid file never named the job";
        EXPECT_EQ(kNoVolumeStatus, run.status) << run.err;
        EXPECT_THAT(box.DebugLog(), HasSubstr("finished, return: -2."));
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr("an earlier job's message")));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 2014 "));
        EXPECT_THAT(box.ActivityLog(), Not(HasSubstr("2 2003 "))) << "the cancel was lost";
        ExpectNothingLeft(box);
    });
}

// --checkjobscript checks and ends: no lock, no segment, nothing started.
TEST(BackupvolStartup, ACheckOfTheJobScriptRunsNoJob) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        for (const auto& [compression, status] : {std::pair<std::string, int>{"1", 0}, {"banana", -1}}) {
            SCOPED_TRACE(compression);
            WriteBasicJob(box, {{"compression", compression}});
            const BackupvolRun run = box.Run({"--checkjobscript", box.places().jobscript});
            if (status == 0) {
                EXPECT_EQ(0, run.status) << run.err;
                EXPECT_THAT(run.out + run.err, HasSubstr("The job script options are valid."));
            } else {
                EXPECT_NE(0, run.status);
                EXPECT_THAT(run.out + run.err, Not(HasSubstr("The job script options are valid.")));
            }
            EXPECT_FALSE(trovtest::Exists(box.places().pidFile()));
            EXPECT_TRUE(box.AgentTrace().empty());
            EXPECT_FALSE(BackupvolSandbox::SegmentExists());
            EXPECT_THAT(box.DebugLog(), Not(HasSubstr("start...")));
        }
    });
}

// The exits at the single-instance lock and at the job monitor: a pid file
// that cannot be opened ends the run with the check's code (-4) before the
// earlier job's files are touched; a segment under the key that another
// user made (who could forge the job's progress and figures) is neither
// taken over nor removed, and the run ends with -1. Nothing is started.
TEST(BackupvolStartup, AFailedLockCheckOrAForeignJobMonitorEndsTheRunBeforeAnythingStarts) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        WriteBasicJob(box);
        trovtest::WriteFile(box.places().activityLog(), "1 12019 an earlier message\n", 0666);
        trovtest::WriteFile(box.places().jobResult(), std::string(105, 'r'), 0666);
        ASSERT_EQ(0, mkdir(box.places().pidFile().c_str(), 0755));
        EXPECT_EQ(-4 & 0xff, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(box.DebugLog(), HasSubstr("Failed to check if the process in already running, ret = [-4]"));
        EXPECT_EQ("1 12019 an earlier message\n", box.ActivityLog());
        EXPECT_EQ(std::string(105, 'r'), trovtest::ReadFile(box.places().jobResult()));
        ASSERT_EQ(0, rmdir(box.places().pidFile().c_str()));
        EXPECT_TRUE(box.AgentTrace().empty());
        ExpectNothingLeft(box);

        // Another user's segment, with a mark in it.
        constexpr size_t kMonitorSize = 4245946;
        const key_t key = static_cast<key_t>(0xED90F76B);
        ASSERT_EQ(0, trovtest::RunInChild([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
            const int id = shmget(key, kMonitorSize, IPC_CREAT | IPC_EXCL | 0666);
            CHILD_EXPECT(id >= 0);
            void* p = shmat(id, nullptr, 0);
            CHILD_EXPECT(p != reinterpret_cast<void*>(-1));
            memset(p, 0x5A, 64);
            shmdt(p);
            return 0;
        }));
        const int foreign = shmget(key, 0, 0);
        ASSERT_GE(foreign, 0);
        const std::string before = box.DebugLog();
        EXPECT_EQ(255, box.Run({"--jobscript", box.places().jobscript}).status);
        EXPECT_THAT(Tail(box.DebugLog(), before.size()), HasSubstr("Create shm failed."));
        EXPECT_EQ(foreign, shmget(key, 0, 0)) << "the other user's segment was replaced";
        struct shmid_ds ds = {};
        ASSERT_EQ(0, shmctl(foreign, IPC_STAT, &ds));
        EXPECT_EQ(65534u, ds.shm_perm.uid);
        EXPECT_EQ(0666u, ds.shm_perm.mode & 0777);
        const void* mark = shmat(foreign, nullptr, SHM_RDONLY);
        ASSERT_NE(reinterpret_cast<const void*>(-1), mark);
        EXPECT_EQ(std::string(64, '\x5A'), std::string(static_cast<const char*>(mark), 64));
        shmdt(mark);
        ASSERT_EQ(0, shmctl(foreign, IPC_RMID, nullptr));
        EXPECT_TRUE(box.AgentTrace().empty());
        ExpectNothingLeft(box);
    });
}

namespace {

// The client kit of the other build, when it is built.
std::string OtherKit() {
    const std::string kit =
        trovtest::SourceDir() + (sizeof(void*) == 4 ? "/build" : "/build-i386") + "/linux-trov-client";
    return trovtest::Exists(kit + "/trovbackupvol") ? kit : "";
}

}  // namespace

// The program's link list names the utility library, the engine, the lock
// and crypto libraries and jansson (which it calls nothing of), in both
// builds.
TEST(BackupvolProgram, LinkListInBothBuilds) {
    std::vector<std::string> kits = {trovtest::BuiltClientKit()};
    if (!OtherKit().empty()) kits.push_back(OtherKit());
    for (const std::string& kit : kits) {
        SCOPED_TRACE(kit);
        std::vector<std::string> needed;
        for (const std::string& line :
             trovtest::SplitLines(trovtest::ShOutput("readelf -d " + trovtest::Quote(kit + "/trovbackupvol")))) {
            const size_t open = line.find("(NEEDED)"), from = line.find('['), to = line.rfind(']');
            if (open != std::string::npos && from != std::string::npos && to > from) {
                needed.push_back(line.substr(from + 1, to - from - 1));
            }
        }
        for (const char* library : {"libzelutil.so", "libzel.so", "libkelvolock.so", "libmorwen.so", "libjansson.so.4"}) {
            EXPECT_THAT(needed, ::testing::Contains(library));
        }
    }
}

// The deliverable is the i386 program: its start-up from its own kit.
TEST(BackupvolProgram, TheI386ProgramRunsItsStartUpFromItsKit) {
    const std::string kit = sizeof(void*) == 4 ? trovtest::BuiltClientKit() : OtherKit();
    if (kit.empty()) GTEST_SKIP() << "the i386 build is not there";
    ASSERT_THAT(trovtest::ShOutput("file -L " + trovtest::Quote(kit + "/trovbackupvol")), HasSubstr("32-bit"));
    RunBackupvolSandbox(
        [](BackupvolSandbox& box) {
            WriteBasicJob(box);
            const BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
            EXPECT_EQ(kNoVolumeStatus, run.status) << run.err;
            EXPECT_THAT(box.DebugLog(), HasSubstr("finished, return: -2."));
            EXPECT_THAT(box.AgentTrace(), HasSubstr("stop"));
            ExpectNothingLeft(box);
        },
        kit);
}

}  // namespace test_backupvol_startup
