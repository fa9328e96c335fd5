// The agent program's life seen from outside: probe modes, options and
// environment, debug log, lock file and file-creation mask, framing on the
// real binary, and how it stops (end of input, signals, parent death) with
// the clean-up of the node and its exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovtest.h"

using namespace eatest;
using trovtest::ReadFile;
using trovtest::SplitLines;
using trovtest::WriteFile;

namespace {

std::string Output(Agent& agent, const std::string& command, int jobid = 1) {
    Json reply(agent.Call(EXECCMD, ExecParam(command, true, false, jobid)));
    return reply ? Str(reply.get(), "str") : "<no reply>";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}




void ExpectKitRemoved(const Places& p) {
    EXPECT_FALSE(FileExists(p.kit()));
    EXPECT_FALSE(FileExists(p.agent()));
}

void ExpectNodeUntouched(const Places& p) {
    EXPECT_TRUE(FileExists(p.kit() + "/trovbackupvol"));
    EXPECT_TRUE(FileExists(p.agent()));
}

}  // namespace

TEST(AgentStart, ProbeModesAnswerInTheExitStatusAndLeaveNothingBehind) {
    RunSandboxed([](const Places& p) {
        AgentOptions vm;
        vm.defaultArgs = false;
        vm.args = {"EA_CMD_DETECT_VM"};
        Agent detect(p, vm);
        const int status = detect.WaitExit();
        ASSERT_GE(status, 0);
        EXPECT_EQ(ExpectedUek(), status >> 7);
        if (CpuFlagsSayHypervisor()) EXPECT_EQ(1, status & 127);
        else EXPECT_LE(status & 127, 1);

        AgentOptions socks;
        socks.defaultArgs = false;
        socks.args = {"EA_CMD_GET_SOCKS"};
        Agent count(p, socks);
        EXPECT_EQ(ExpectedSockets(), count.WaitExit());

        // No log, no lock, no loop (it did not wait for input).
        EXPECT_FALSE(FileExists(p.boot + "/logs"));
        EXPECT_FALSE(FileExists(p.work + "/logs"));
        EXPECT_FALSE(FileExists("/tmp/logs"));
        EXPECT_FALSE(FileExists("/var/lib/trov_cache/backup.bat"));
        EXPECT_TRUE(detect.ParentAlive());
    });
}

TEST(AgentStart, DirectoryOptionsInEitherOrderOnlyAsOneOrTwoPairs) {
    RunSandboxed([](const Places& p) {
        struct Case {
            std::vector<std::string> args;
            std::string expected;  // TARGET_WORK_DIR|ZEL_ROOT_PATH
        } cases[] = {
            {{"--targetworkdir", p.work, "--zelrootdir", p.zelroot}, p.work + "|" + p.zelroot},
            {{"--zelrootdir", p.zelroot, "--targetworkdir", p.work}, p.work + "|" + p.zelroot},
            {{"--zelrootdir", p.zelroot}, "/tmp|" + p.zelroot},
            {{"--targetworkdir", p.work}, p.work + "|unset"},
            {{"--targetworkdir"}, "/tmp|unset"},
            {{"--targetworkdir", p.work, "--zelrootdir"}, "/tmp|unset"},
            {{"--targetworkdir", p.work, "--zelrootdir", p.zelroot, "x"}, "/tmp|unset"},
            {{"--workdir", p.work, "--zelrootdir", p.zelroot}, "/tmp|" + p.zelroot},
        };
        for (const Case& c : cases) {
            std::string joined;
            for (const auto& a : c.args) joined += a + " ";
            SCOPED_TRACE(joined);
            AgentOptions options;
            options.defaultArgs = false;
            options.args = c.args;
            Agent agent(p, options);
            EXPECT_EQ(c.expected, Output(agent, "printf '%s|%s' \"$TARGET_WORK_DIR\" \"${ZEL_ROOT_PATH-unset}\""));
            agent.CloseInput();
            EXPECT_EQ(0, agent.WaitExit());
        }
    });
}

TEST(AgentStart, CommandsGetTheAgentsEnvironment) {
    RunSandboxed([](const Places& p) {
        AgentOptions options;
        options.env = {{"LD_LIBRARY_PATH", "/opt/libs"}, {"LANG", "de_DE.UTF-8"}};
        Agent agent(p, options);
        const std::string kit = p.work + "//linux-trov-client";
        struct Case {
            const char* name;
            std::string value;
        } cases[] = {
            {"TARGET_BOOTSTRAP_DIR", p.boot},
            {"TARGET_WORK_DIR", p.work},
            {"ZEL_ROOT_PATH", p.zelroot},
            {"ZEL_LOG_BASE_DIR", p.work + "//"},
            {"LD_LIBRARY_PATH", kit + ":/opt/libs"},
            {"PATH", kit + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"ZEL_ENCRYPTION_LIBRARY_PATH", kit},
            {"QMPKIHOME", kit},
            {"TROV_CLN_HOME", kit},
            {"LANG", "C"},
            {"jobID", "4711"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.value, Output(agent, std::string("printf '%s' \"$") + c.name + "\"", 4711)) << c.name;
        }
        // Every command gets the request's job id, also a negative one.
        EXPECT_EQ("-3", Output(agent, "printf '%s' \"$jobID\"", -3));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentStart, DebugLogIsCutToItsLast20000LinesAndKeepsLevel3) {
    RunSandboxed([](const Places& p) {
        mkdir((p.work + "/logs").c_str(), 0755);
        std::string old;
        for (int i = 1; i <= 25000; ++i) old += "old line " + std::to_string(i) + "\n";
        WriteFile(p.log(), old);
        AgentOptions options;
        options.env = {{"ZEL_LOG_DEBUG_LEVEL", "6"}};
        Agent agent(p, options);
        Json reply(agent.Call(EXECCMD, ExecParam("true", false, false)));
        ASSERT_TRUE(reply);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());

        std::vector<std::string> lines = SplitLines(ReadFile(p.log()));
        ASSERT_GT(lines.size(), 20000u);
        EXPECT_EQ("old line 5001", lines[0]);
        EXPECT_EQ("old line 25000", lines[19999]);
        std::string tail;
        for (size_t i = 20000; i < lines.size(); ++i) tail += lines[i] + "\n";
        EXPECT_TRUE(Contains(tail, "ea[" + std::to_string(agent.pid()) + "] started.")) << tail;
        EXPECT_TRUE(Contains(tail, "incomming connection is closed. stop ExecAgent.")) << tail;
        EXPECT_TRUE(Contains(tail, "ea[" + std::to_string(agent.pid()) + "] finished.")) << tail;
        // The silent command's level-4 line stays out.
        EXPECT_FALSE(Contains(tail, "after ExecuteCmd")) << tail;
    });
}

TEST(AgentStart, LockFileIsHeldAndCommandsCreateNothingWorldWritable) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json made(agent.Call(EXECCMD, ExecParam("touch " + p.work + "/made && mkdir " + p.work + "/dir", false, false)));
        ASSERT_TRUE(made);
        EXPECT_EQ(0, Int(made.get(), "ret"));

        const std::string lock = "/var/lib/trov_cache/backup.bat";
        EXPECT_EQ(0666u, Mode(lock));
        int fd = open(lock.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(0, fcntl(fd, F_GETLK, &probe));
        EXPECT_EQ(F_WRLCK, probe.l_type);
        EXPECT_EQ(agent.pid(), probe.l_pid);
        close(fd);

        EXPECT_EQ(0644u, Mode(p.work + "/made"));
        EXPECT_EQ(0755u, Mode(p.work + "/dir"));
        Json background(agent.Call(EXECCMD, ExecParam("trovbackupvol --umask", false, true)));
        EXPECT_TRUE(WaitFor([&] { return FileExists(p.rec + "/trovbackupvol.umask"); }));
        EXPECT_EQ("0022\n", ReadFile(p.rec + "/trovbackupvol.umask"));
        ASSERT_TRUE(WaitBackgroundEnd(p, "trovbackupvol --umask"));

        // The lock query of the machine check answers the lock's descriptor.
        Json lockState(agent.Call(CHECKMACHINE, ExecParam("trov_ea_check_set_lock.cmd", false, false)));
        ASSERT_TRUE(lockState);
        EXPECT_GE(Int(lockState.get(), "ret"), 0);
        EXPECT_EQ("", Str(lockState.get(), "str"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentStart, AReadableEtcTrovIsTheLockFileInstead) {
    RunSandboxed([](const Places& p) {
        // /etc with a .trov added, for this sandbox only.
        const std::string etc = p.root + "/etc";
        ASSERT_EQ(0, trovtest::Sh("cp -a /etc/. '" + etc + "/' 2>/dev/null; touch '" + etc + "/.trov' && mount --bind '" +
                                  etc + "' /etc"));
        Agent agent(p);
        Json lockState(agent.Call(CHECKMACHINE, ExecParam("trov_ea_check_set_lock.cmd", false, false)));
        ASSERT_TRUE(lockState);
        EXPECT_GE(Int(lockState.get(), "ret"), 0);
        int fd = open("/etc/.trov", O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(0, fcntl(fd, F_GETLK, &probe));
        EXPECT_EQ(agent.pid(), probe.l_pid);
        close(fd);
        EXPECT_FALSE(FileExists("/var/lib/trov_cache/backup.bat"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentStart, FormerCacheDirectoryIsRenamedBeforeTheLock) {
    RunSandboxed([](const Places& p) {
        ASSERT_EQ(0, rmdir("/var/lib/trov_cache"));
        ASSERT_EQ(0, mkdir("/var/lib/velmora_trov", 0755));
        WriteFile("/var/lib/velmora_trov/backup.bat", "DATASTORE_UUID=abc\n", 0666);
        Agent agent(p);
        Json ping(agent.Call(PING, PingParam("x")));
        EXPECT_FALSE(FileExists("/var/lib/velmora_trov"));
        EXPECT_EQ("DATASTORE_UUID=abc\n", ReadFile("/var/lib/trov_cache/backup.bat"));
        Json lockState(agent.Call(CHECKMACHINE, ExecParam("trov_ea_check_set_lock.cmd", false, false)));
        ASSERT_TRUE(lockState);
        EXPECT_GE(Int(lockState.get(), "ret"), 0);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentStart, WithoutCacheDirectoryTheAgentServesWithoutLock) {
    RunSandboxed([](const Places& p) {
        ASSERT_EQ(0, rmdir("/var/lib/trov_cache"));
        Agent agent(p);
        Json lockState(agent.Call(CHECKMACHINE, ExecParam("trov_ea_check_set_lock.cmd", false, false)));
        ASSERT_TRUE(lockState);
        EXPECT_EQ(-1, Int(lockState.get(), "ret"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentFraming, RepliesAreFramedAndBadLinesGetNoReply) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        const time_t before = time(nullptr);
        agent.Send(7, PING, PingParam("abc"));
        const std::string frame = agent.ReadFrame();
        const time_t after = time(nullptr);
        ASSERT_FALSE(frame.empty());
        const std::string head = "{\"ver\": 1, \"type\": 2, \"seq\": 7, \"fn\": 1, \"status\": 0, \"param\": {\"str\": \"abc\", \"sp\": ";
        EXPECT_EQ(head, frame.substr(0, head.size()));
        EXPECT_EQ(std::string("}}\0\n\n", 5), frame.substr(frame.size() - 5));
        const long long sp = atoll(frame.c_str() + head.size());
        EXPECT_GE(sp, static_cast<long long>(before));
        EXPECT_LE(sp, static_cast<long long>(after));

        // Lines that are no request, unknown procedures and arguments that do
        // not decode get no reply; the next ping is answered.
        const std::vector<std::string> bad = {
            "\n",
            "not json\n",
            "{\"ver\": 1, \"type\": 1, \"seq\": 8, \"fn\": 1, \"param\": {\"str\": \"x\"}}\n",
            "{\"ver\": 1, \"type\": 1, \"seq\": 9, \"fn\": 0, \"status\": 0, \"param\": {}}\n",
            "{\"ver\": 1, \"type\": 1, \"seq\": 10, \"fn\": 9, \"status\": 0, \"param\": {}}\n",
            "{\"ver\": 1, \"type\": 1, \"seq\": 11, \"fn\": 3, \"status\": 0, \"param\": {\"str\": \"touch " + p.rec +
                "/ran\", \"msg_mode\": 1, \"block_mode\": false, \"jobid\": 1, \"user\": \"\", \"passwd\": \"\", "
                "\"sudoflag\": 0}}\n",
        };
        for (const std::string& line : bad) agent.Write(line);
        Json pong(agent.Call(PING, PingParam("after")));
        ASSERT_TRUE(pong);
        EXPECT_EQ("after", Str(pong.get(), "str"));
        EXPECT_FALSE(FileExists(p.rec + "/ran"));

        // Pipelined requests in one write are answered in order.
        std::string batch;
        for (int seq = 20; seq < 30; ++seq) {
            batch += "{\"ver\": 1, \"type\": 1, \"seq\": " + std::to_string(seq) +
                     ", \"fn\": 1, \"status\": 0, \"param\": {\"str\": \"p\"}}\n";
        }
        agent.Write(batch);
        for (int seq = 20; seq < 30; ++seq) {
            Json reply(ParseFrame(agent.ReadFrame()));
            ASSERT_TRUE(reply);
            EXPECT_EQ(seq, Int(reply.get(), "seq"));
        }
        agent.CloseInput();
        EXPECT_EQ("", agent.ReadAvailable(10000));
        EXPECT_EQ(0, agent.WaitExit());

        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "failed to receive data, rc=-5. try again.")) << log;
        EXPECT_TRUE(Contains(log, "Unkown function call:0")) << log;
        EXPECT_TRUE(Contains(log, "Unkown function call:9")) << log;
    });
}

TEST(AgentFraming, ConsoleLoggingGoesBetweenWholeReplies) {
    RunSandboxed([](const Places& p) {
        AgentOptions options;
        options.env = {{"ZEL_LOG_TO_CONSOLE", "1"}};
        Agent agent(p, options);
        agent.Send(1, EXECCMD, ExecParam("true", false, false, 99));
        agent.CloseInput();
        const std::string out = agent.ReadAvailable(20000);
        EXPECT_EQ(0, agent.WaitExit());
        EXPECT_TRUE(Contains(out, "Current JOB ID is: 99")) << out;
        const size_t start = out.find("{\"ver\": 1, \"type\": 2, \"seq\": 1,");
        ASSERT_NE(std::string::npos, start) << out;
        const size_t end = out.find('\0', start);
        ASSERT_NE(std::string::npos, end);
        Json reply(ParseFrame(out.substr(start, end + 3 - start)));
        ASSERT_TRUE(reply);
        EXPECT_EQ("no return", Str(reply.get(), "param.str"));
    });
}

TEST(AgentStop, EndOfInputWithoutJobEndsWithZeroAndTouchesNothing) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json pong(agent.Call(PING, PingParam("x")));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        EXPECT_TRUE(ToolCalls(p).empty());
        ExpectNodeUntouched(p);
        EXPECT_TRUE(agent.ParentAlive());
        EXPECT_TRUE(Contains(ReadFile(p.log()), "process still running flag: 0"));
    });
}

TEST(AgentStop, EndOfInputDuringTheTrackedBackupCancelsItAndCleansTheNode) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --jobscript " + p.work + "/job.js --run", false, true)));
        const pid_t backup = StandinPid(p, "trovbackupvol");
        ASSERT_GT(backup, 0);
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit());
        EXPECT_TRUE(Ended(backup));
        const std::vector<std::string> expected = {
            "trovbackupvol --jobscript " + p.work + "/job.js --run",
            "trovmonitor --canceljob",
            "driverinstall -u",
            "killall trovagent",
        };
        EXPECT_EQ(expected, ToolCalls(p));
        ExpectKitRemoved(p);
        EXPECT_TRUE(agent.ParentKilled());
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "process still running flag: 1")) << log;
        EXPECT_TRUE(Contains(log, "try to cancel program: trovbackupvol.")) << log;
        EXPECT_TRUE(Contains(log, "cancel the program(trovbackupvol) successfully.")) << log;
        EXPECT_TRUE(Contains(log, "cleanup_target finished.")) << log;
    });
}

// The end of input comes while the background command still waits to
// start the backup: the first cancel finds nothing to cancel. The agent
// waits for its own child that runs the job, finds the backup at its next
// look and cancels it again, instead of killing it a minute later.
TEST(AgentStop, ABackupThatStartedAfterTheCancelIsCancelledAgainAtTheNextLook) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
        ASSERT_TRUE(started);
        const auto start = std::chrono::steady_clock::now();
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit(20000));
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, 4.5);
        EXPECT_LT(seconds, 10.0);
        const pid_t backup = StandinPid(p, "trovbackupvol", 0);
        ASSERT_GT(backup, 0);
        EXPECT_TRUE(WaitEnded(backup, 5000));
        const std::vector<std::string> expected = {
            "trovmonitor --canceljob", "trovbackupvol --run", "trovmonitor --canceljob",
            "driverinstall -u",        "killall trovagent",
        };
        EXPECT_EQ(expected, ToolCalls(p));
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "trovbackupvol still runs: cancel it again.")) << log;
        EXPECT_TRUE(Contains(log, "cancel the program(trovbackupvol) successfully.")) << log;
        ExpectKitRemoved(p);
    });
}

TEST(AgentStop, EndOfInputWithoutTheLockLeavesTheBackupRunning) {
    RunSandboxed([](const Places& p) {
        LockHolder other("/var/lib/trov_cache/backup.bat");
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
        const pid_t backup = StandinPid(p, "trovbackupvol");
        ASSERT_GT(backup, 0);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        EXPECT_FALSE(Ended(backup));
        EXPECT_EQ(std::vector<std::string>{"trovbackupvol --run"}, ToolCalls(p));
        ExpectNodeUntouched(p);
        EXPECT_TRUE(agent.ParentAlive());
    });
}

struct StopCase {
    const char* name;
    int signal;       // sent to the agent; 0: the parent is killed; -1: its output is closed
    const char* logged;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentStopSignal : public ::testing::TestWithParam<StopCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, AgentStopSignal,
                         ::testing::Values(StopCase{"SIGHUP", SIGHUP, "receive signal: SIGHUP."},
                                           StopCase{"SIGALRM", SIGALRM, "receive signal: SIGALRM."},
                                           StopCase{"ParentDeath", 0, "receive signal: SIGHUP."},
                                           StopCase{"SIGPIPE", -1, "receive signal: SIGPIPE."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AgentStopSignal, StopsWaitingCleansTheNodeAndEndsWithOne) {
    const StopCase c = GetParam();
    RunSandboxed([&](const Places& p) {
        Agent agent(p);
        Json pong(agent.Call(PING, PingParam("x")));
        agent.WaitUntilBlocked();
        if (c.signal > 0) {
            kill(agent.pid(), c.signal);
        } else if (c.signal == 0) {
            kill(agent.parent(), SIGKILL);
        } else {
            agent.CloseOutput();
            agent.Send(2, PING, PingParam("nobody reads this"));
        }
        EXPECT_EQ(1, agent.WaitExit());
        // No background command was started: nothing to cancel.
        EXPECT_EQ((std::vector<std::string>{"driverinstall -u", "killall trovagent"}), ToolCalls(p));
        ExpectKitRemoved(p);
        if (c.signal != 0) {
            EXPECT_TRUE(agent.ParentKilled());
        }
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, c.logged)) << log;
        EXPECT_TRUE(Contains(log, "cleanup flag is set to")) << log;
    });
}

TEST(AgentStop, AfterItsParentDiedTheProcessThatAdoptedItIsNotKilled) {
    RunSandboxed([](const Places& p) {
        // A sub-reaper between the sandbox and the agent's parent adopts
        // the agent when the parent dies, and reports by its exit code.
        fflush(nullptr);
        const pid_t reaper = fork();
        if (reaper == 0) {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            int code = 0;
            {
                Agent agent(p);
                Json pong(agent.Call(PING, PingParam("x")));
                if (!pong) code = 2;
                agent.WaitUntilBlocked();
                kill(agent.parent(), SIGKILL);
                if (agent.WaitExit() != 1) code = 3;
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(reaper, waitpid(reaper, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "the adopting process ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(0, WEXITSTATUS(status));
        }
        // The node is cleaned up as after any stop by signal.
        EXPECT_EQ((std::vector<std::string>{"driverinstall -u", "killall trovagent"}), ToolCalls(p));
        ExpectKitRemoved(p);
    });
}

TEST(AgentStop, SignalWithoutTheLockLeavesTheNodeAlone) {
    RunSandboxed([](const Places& p) {
        LockHolder other("/var/lib/trov_cache/backup.bat");
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
        const pid_t backup = StandinPid(p, "trovbackupvol");
        agent.WaitUntilBlocked();
        kill(agent.pid(), SIGHUP);
        EXPECT_EQ(1, agent.WaitExit());
        EXPECT_EQ(std::vector<std::string>{"trovbackupvol --run"}, ToolCalls(p));
        EXPECT_FALSE(Ended(backup));
        ExpectNodeUntouched(p);
        EXPECT_TRUE(agent.ParentKilled());
    });
}

TEST(AgentStop, SignalAfterAnUntrackedCommandCancelsAsBareMetalRecovery) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("true", false, true)));
        agent.WaitUntilBlocked();
        kill(agent.pid(), SIGHUP);
        EXPECT_EQ(1, agent.WaitExit());
        EXPECT_EQ((std::vector<std::string>{"trovbmr --cancel", "driverinstall -u", "killall trovagent"}),
                  ToolCalls(p));
        EXPECT_TRUE(Contains(ReadFile(p.log()), "cancel the program(trovbmr) successfully."));
    });
}

TEST(AgentStop, EndOfInputAfterTheBackupEndedNeedsNoCleanUp) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --exit 0", false, true)));
        ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
        ASSERT_TRUE(WaitBackgroundEnd(p, "trovbackupvol --exit 0"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        EXPECT_EQ(std::vector<std::string>{"trovbackupvol --exit 0"}, ToolCalls(p));
        ExpectNodeUntouched(p);
    });
}

TEST(AgentStop, CleanUpRemovesExactlyTheKitFilesOfAnOddWorkDirectory) {
    RunSandboxed([](const Places& p) {
        // A blank in the work directory: split by a shell, "rm -rf" would
        // take /run/trov-sbx/my as a target of its own.
        const std::string work = p.root + "/my work";
        const std::string sibling = p.root + "/my";
        for (const std::string& dir : {work, sibling, work + "/linux-trov-client", work + "/dir.js"}) {
            ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
        }
        FillKit(p, work + "/linux-trov-client");
        WriteFile(sibling + "/keep", "k");
        const std::vector<std::string> removed = {
            work + "/linux-trov-client",
            work + "/VizuvAvaze-backup-client-x86.tar.gz",
            work + "/VizuvAvaze-backup-client-x64.tar.gz",
            work + "/VizuvAvaze-restore-client-x86.tar.gz",
            work + "/VizuvAvaze-restore-client-x64.tar.gz",
            work + "/drv_target.lst",
            work + "/job 1.js",
            work + "/b.js",
            work + "/dir.js",
            p.boot + "/checkmachine",
            p.agent(),
        };
        const std::vector<std::string> kept = {
            sibling + "/keep", work + "/.hidden.js", work + "/keep.txt", work + "/js", p.boot + "/other",
            p.work + "/x.js",
        };
        for (const std::string& f : removed) {
            if (!FileExists(f)) WriteFile(f, "x");
        }
        for (const std::string& f : kept) WriteFile(f, "x");

        AgentOptions options;
        options.defaultArgs = false;
        options.args = {"--targetworkdir", work, "--zelrootdir", p.zelroot};
        Agent agent(p, options);
        Json pong(agent.Call(PING, PingParam("x")));
        agent.WaitUntilBlocked();
        kill(agent.pid(), SIGHUP);
        EXPECT_EQ(1, agent.WaitExit());
        for (const std::string& f : removed) EXPECT_FALSE(FileExists(f)) << f;
        for (const std::string& f : kept) EXPECT_TRUE(FileExists(f)) << f;
        EXPECT_TRUE(FileExists(work + "/logs/trov-agent.log"));
    });
}

TEST(AgentStop, TheTmpDefaultKeepsOtherUsersJobScripts) {
    RunSandboxed([](const Places& p) {
        ASSERT_EQ(0, mkdir("/tmp/linux-trov-client", 0755));
        FillKit(p, "/tmp/linux-trov-client");
        WriteFile("/tmp/someones.js", "x");
        ASSERT_EQ(0, chown("/tmp/someones.js", 65534, 65534));
        WriteFile("/tmp/drv_target.lst", "x");
        AgentOptions options;
        options.defaultArgs = false;
        Agent agent(p, options);
        Json pong(agent.Call(PING, PingParam("x")));
        agent.WaitUntilBlocked();
        kill(agent.pid(), SIGHUP);
        EXPECT_EQ(1, agent.WaitExit());
        EXPECT_TRUE(FileExists("/tmp/someones.js"));
        EXPECT_FALSE(FileExists("/tmp/linux-trov-client"));
        EXPECT_FALSE(FileExists("/tmp/drv_target.lst"));
        EXPECT_FALSE(FileExists(p.agent()));
        EXPECT_TRUE(Contains(ReadFile("/tmp/logs/trov-agent.log"), "job scripts are left there"));
    });
}
