// Procedure 3 on the real agent: the three run modes, commands kept away
// from the request stream, refused long commands, the tracked background
// job with its exit status and driver uninstall, and the runs through su and
// sudo of an agent that is not root.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovtest.h"

using namespace eatest;
using trovtest::ReadFile;

namespace {

const char* const kPassword = kFakePassword;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The -999 and "<no reply>" defaults stay when the agent sends no reply, so a missing reply fails
// every comparison instead of matching zero or empty.
struct ExecReply {
    int ret = -999;
    int len = -999;
    std::string text = "<no reply>";
};

// In the tests below, msgMode true with blockMode false returns the command's output, and both
// false runs it silently. blockMode true runs it in the background. A user or sudo 1, with pwd,
// runs the command through su or sudo.
ExecReply Exec(Agent& agent, const std::string& command, bool msgMode, bool blockMode, int jobid = 1,
               const std::string& user = "", const std::string& pwd = "", int sudo = 0) {
    ExecReply r;
    Json reply(agent.Call(EXECCMD, ExecParam(command, msgMode, blockMode, jobid, user, pwd, sudo)));
    if (!reply) return r;
    r.ret = static_cast<int>(Int(reply.get(), "ret"));
    r.len = static_cast<int>(Int(reply.get(), "retmsg_len"));
    r.text = Str(reply.get(), "str");
    return r;
}

struct Status {
    long long sts = -999;
    long long stg = -999;
};

// Asks for the status of job 1. A missing reply leaves -999 in both fields.
Status JobStatus(Agent& agent) {
    Status s;
    Json reply(agent.Call(JOBSTATUS, "{\"id\": 1}"));
    if (!reply) return s;
    s.sts = Int(reply.get(), "sts");
    s.stg = Int(reply.get(), "stg");
    return s;
}

// Counts exact matches only, so a line with more text after "driverinstall -u" does not count.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}


}  // namespace

TEST(AgentExec, OutputModeAnswersTheOutputAndTheCommandsStatus) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // Output is cut to 1,023 bytes, so 3,000 x's come back as 1,023, and len equals the text's
        // length. A shell killed by SIGKILL answers 9, and a missing command answers 127. Standard
        // error never reaches the reply.
        struct Case {
            std::string command;
            int ret;
            std::string text;
        } cases[] = {
            {"echo hi", 0, "hi\n"},
            {"echo hi; exit 3", 3, "hi\n"},
            {"true", 0, ""},
            {"exit 2", 2, ""},
            {"echo to-stderr >&2", 0, ""},
            {"kill -9 $$", 9, ""},
            {"no-such-command-here", 127, ""},
            {"head -c 3000 /dev/zero | tr '\\0' x", 0, std::string(1023, 'x')},
        };
        for (const Case& c : cases) {
            ExecReply r = Exec(agent, c.command, true, false);
            EXPECT_EQ(c.ret, r.ret) << c.command;
            EXPECT_EQ(c.text, r.text) << c.command;
            EXPECT_EQ(static_cast<int>(c.text.size()), r.len) << c.command;
        }
        // Closing the agent's input ends it normally, with status 0.
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentExec, SilentModeAnswersNoReturnWithFailureFlag) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // Silent mode answers "no return" (9 bytes) and reports only success or failure, so exit 2
        // becomes ret 1.
        ExecReply ok = Exec(agent, "echo quiet; true", false, false);
        EXPECT_EQ(0, ok.ret);
        EXPECT_EQ("no return", ok.text);
        EXPECT_EQ(9, ok.len);
        ExecReply failed = Exec(agent, "exit 2", false, false);
        EXPECT_EQ(1, failed.ret);
        EXPECT_EQ("no return", failed.text);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentExec, CommandsNeverReadTheServersRequests) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // Each command comes in the same write as the request after it.
        const std::string ping = "{\"ver\": 1, \"type\": 1, \"seq\": 2, \"fn\": 1, \"status\": 0, \"param\": {\"str\": \"next\"}}\n";
        // Each command would read standard input if it could: cat and head copy it to files, and
        // wc -c counts it. They must see none of the ping sent in the same write. So wc answers
        // "0\n", both files stay empty, and the ping still gets its own reply.
        const std::vector<std::pair<bool, std::string>> commands = {
            {false, "cat > " + p.rec + "/silent.in"},
            {true, "wc -c"},
            {false, "head -c 100 > " + p.rec + "/head.in"},
        };
        for (const auto& [msgMode, command] : commands) {
            agent.Write("{\"ver\": 1, \"type\": 1, \"seq\": 1, \"fn\": 3, \"status\": 0, \"param\": " +
                        ExecParam(command, msgMode, false) + "}\n" + ping);
            Json first(ParseFrame(agent.ReadFrame()));
            ASSERT_TRUE(first) << command;
            EXPECT_EQ(1, Int(first.get(), "seq"));
            if (msgMode) {
                EXPECT_EQ("0\n", Str(first.get(), "param.str"));
            }
            Json second(ParseFrame(agent.ReadFrame()));
            ASSERT_TRUE(second) << command;
            EXPECT_EQ("next", Str(second.get(), "param.str")) << command;
        }
        EXPECT_EQ("", ReadFile(p.rec + "/silent.in"));
        EXPECT_EQ("", ReadFile(p.rec + "/head.in"));

        // A background job gets nothing either, and keeps none of the
        // agent's streams: its end of input is the agent's end of input.
        agent.Write("{\"ver\": 1, \"type\": 1, \"seq\": 3, \"fn\": 3, \"status\": 0, \"param\": " +
                    ExecParam("trovbackupvol --stdin", false, true) + "}\n" + ping);
        // The first frame is the background command's immediate answer; only the ping's reply
        // after it is checked.
        Json started(ParseFrame(agent.ReadFrame()));
        Json next(ParseFrame(agent.ReadFrame()));
        ASSERT_TRUE(next);
        EXPECT_EQ("next", Str(next.get(), "param.str"));
        EXPECT_TRUE(WaitBackgroundEnd(p, "trovbackupvol --stdin"));
        // The job records what it read from standard input, which must be nothing.
        EXPECT_EQ("", ReadFile(p.rec + "/trovbackupvol.stdin"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentExec, CommandsTooLongForTheirLineAreRefusedNotCut) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // "<command> >>/dev/null 2>&1" must fit 1,024 bytes with its NUL.
        const std::string head = "touch " + p.rec + "/ran-";
        // Builds a command of exactly length bytes: the touch, then " #" so the shell treats the x
        // padding as a comment. The head must be shorter than length.
        auto command = [&](const std::string& name, size_t length) {
            std::string c = head + name + " #";
            c.append(length - c.size(), 'x');
            return c;
        };
        for (bool background : {false, true}) {
            const std::string mode = background ? "background" : "silent";
            // The appended " >>/dev/null 2>&1" is 17 bytes. 1,006 + 17 + NUL is 1,024 and fits.
            // 1,007 gives 1,025, so the agent refuses it with ret 1 and a message, and runs
            // nothing.
            ExecReply longest = Exec(agent, command(mode + "-fits", 1006), false, background);
            EXPECT_EQ(0, longest.ret) << mode;
            ExecReply tooLong = Exec(agent, command(mode + "-too-long", 1007), false, background);
            EXPECT_EQ(1, tooLong.ret) << mode;
            EXPECT_EQ("command is too long!", tooLong.text) << mode;
            EXPECT_TRUE(WaitFor([&] { return FileExists(p.rec + "/ran-" + mode + "-fits"); })) << mode;
        }
        usleep(1500 * 1000);  // a background child would have run by now
        EXPECT_FALSE(FileExists(p.rec + "/ran-silent-too-long"));
        EXPECT_FALSE(FileExists(p.rec + "/ran-background-too-long"));
        // Output mode composes nothing: a long command runs.
        ExecReply output = Exec(agent, "echo long #" + std::string(3000, 'y'), true, false);
        EXPECT_EQ(0, output.ret);
        EXPECT_EQ("long\n", output.text);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentExec, BackgroundCommandAnswersAtOnceAndRunsWithItsJobId) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // A background command is answered at once with ret 0 and "create child process
        // successfully!", whose 34 characters are len. The started tool records the job id 321 it
        // was given.
        ExecReply r = Exec(agent, "trovbackupvol --jobscript " + p.work + "/a.js --exit 0", false, true, 321);
        EXPECT_EQ(0, r.ret);
        EXPECT_EQ("create child process successfully!", r.text);
        EXPECT_EQ(34, r.len);
        ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
        EXPECT_EQ("321\n", ReadFile(p.rec + "/trovbackupvol.jobid"));
        ASSERT_TRUE(WaitBackgroundEnd(p, "trovbackupvol --jobscript " + p.work + "/a.js --exit 0"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

// stg is the job status expected after the job ends, and uninstall says whether the agent must
// call "driverinstall -u".
struct TrackCase {
    const char* name;
    std::string command;
    int kill;  // signal sent to the agent's background child, 0 none
    long long stg;
    bool uninstall;
    std::string logged;  // raw wait status in the reaping log line
};

// Prints only the case name, so failure messages name the case instead of dumping its fields.
void PrintTo(const TrackCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentTracking : public ::testing::TestWithParam<TrackCase> {};

// Only a failed trovbackupvol run, in any letter case, leads to the uninstall; a failing trovbmr
// sets stg 3 but does not. Logged statuses are raw wait statuses: exit 3 is 3 × 256 = 768, exit 5
// is 1280, exit 4 is 1024, and SIGKILL is 9.
INSTANTIATE_TEST_SUITE_P(
    Ends, AgentTracking,
    ::testing::Values(TrackCase{"BackupSucceeds", "trovbackupvol --jobscript /j.js --exit 0", 0, 1, false, "exist 0."},
                      TrackCase{"BackupFails", "trovbackupvol --jobscript /j.js --exit 3", 0, 3, true, "exist 768."},
                      TrackCase{"BackupKilled", "trovbackupvol --jobscript /j.js --run", SIGKILL, 3, true, "exist 9."},
                      TrackCase{"NameInAnyCase", "TrovBackupVol --jobscript /j.js --exit 5", 0, 3, true,
                                "exist 1280."},
                      TrackCase{"RecoveryFails", "trovbmr --exit 4", 0, 3, false, "exist 1024."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AgentTracking, TheHandlerRecordsTheEndAndUninstallsTheDriverAfterAFailedBackup) {
    const TrackCase c = GetParam();
    RunSandboxed([&](const Places& p) {
        Agent agent(p);
        ASSERT_EQ(0, Exec(agent, c.command, false, true).ret);
        // The tool's records use its lower-case name, so the mixed-case command maps to
        // trovbackupvol. Only a command starting with trovbmr maps to trovbmr.
        const std::string tool = c.command.rfind("trovbmr", 0) == 0 ? "trovbmr" : "trovbackupvol";
        ASSERT_GT(StandinPid(p, tool), 0);
        const pid_t child = BackgroundChild(p, c.command);
        ASSERT_GT(child, 0);
        if (c.kill) kill(child, c.kill);
        // The agent only waits for requests meanwhile: the end is noticed
        // and acted on all the same.
        ASSERT_TRUE(WaitFor([&] { return Reaped(child); }));
        // A call that must not happen cannot be awaited, so the check waits 300 ms and then
        // expects none.
        if (c.uninstall) {
            EXPECT_TRUE(WaitForToolCall(p, "driverinstall -u"));
        } else {
            usleep(300 * 1000);
            EXPECT_EQ(0u, Count(ToolCalls(p), "driverinstall -u"));
        }
        Status s = JobStatus(agent);
        // After any end, sts is 10 and stg tells success (1) from failure (3).
        EXPECT_EQ(10, s.sts);
        EXPECT_EQ(c.stg, s.stg);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        const std::string log = ReadFile(p.log());
        // The reaping log line carries the child's pid and its raw wait status.
        EXPECT_TRUE(Contains(log, "signal_child: child pid=" + std::to_string(child) + " " + c.logged)) << log;
        EXPECT_TRUE(Contains(log, "has exited, status:")) << log;
    });
}

TEST(AgentExec, TrackedJobEndingDuringAForegroundCommandIsStillRecorded) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        ASSERT_EQ(0, Exec(agent, "trovbackupvol --exit 3", false, true).ret);
        // The backup ends while this command runs with SIGCHLD at its
        // default action.
        ExecReply r = Exec(agent, "while [ ! -e " + p.rec + "/trovbackupvol.pid ]; do sleep 0.05; done; sleep 1", false,
                           false);
        // The loop waited for the backup's pid file and then slept a second, so the backup ended
        // while this foreground command ran.
        EXPECT_EQ(0, r.ret);
        const pid_t child = BackgroundChild(p, "trovbackupvol --exit 3");
        EXPECT_TRUE(WaitForToolCall(p, "driverinstall -u"));
        EXPECT_TRUE(WaitFor([&] { return Reaped(child); }));
        Status s = JobStatus(agent);
        EXPECT_EQ(10, s.sts);
        EXPECT_EQ(3, s.stg);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        // The end is acted on exactly once, although it was noticed during a foreground command.
        EXPECT_EQ(1u, Count(ToolCalls(p), "driverinstall -u"));
    });
}

TEST(AgentExec, ANewBackgroundCommandReplacesTheTrackedJob) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // This job runs until the test kills it, after a second background command has replaced
        // it.
        ASSERT_EQ(0, Exec(agent, "trovbackupvol --run", false, true).ret);
        const pid_t first = StandinPid(p, "trovbackupvol");
        ASSERT_GT(first, 0);
        ASSERT_EQ(0, Exec(agent, "trovbmr --exit 0", false, true).ret);
        ASSERT_GT(StandinPid(p, "trovbmr"), 0);
        const pid_t second = BackgroundChild(p, "trovbmr --exit 0");
        ASSERT_TRUE(WaitFor([&] { return Reaped(second); }));
        // The first job is no longer tracked: its failure changes nothing.
        kill(first, SIGKILL);
        const pid_t firstChild = BackgroundChild(p, "trovbackupvol --run");
        ASSERT_TRUE(WaitFor([&] { return Reaped(firstChild); }));
        // The status keeps the second job's success, stg 1, and the first job's failure triggers
        // no uninstall.
        Status s = JobStatus(agent);
        EXPECT_EQ(10, s.sts);
        EXPECT_EQ(1, s.stg);
        EXPECT_EQ(0u, Count(ToolCalls(p), "driverinstall -u"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentExec, WithoutTrackedJobTheStatusFollowsTheLastReapedChild) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // Before any background child has ended, stg is already 1.
        Status none = JobStatus(agent);
        EXPECT_EQ(10, none.sts);
        EXPECT_EQ(1, none.stg);
        struct Case {
            const char* command;
            long long stg;
        } cases[] = {{"exit 7", 3}, {"true", 1}, {"kill -9 $$", 3}};
        // A non-zero exit or a signal gives stg 3, and a zero exit gives 1. Each case is checked
        // after its own child is reaped.
        for (const Case& c : cases) {
            ASSERT_EQ(0, Exec(agent, c.command, false, true).ret);
            const pid_t child = BackgroundChild(p, c.command);
            ASSERT_TRUE(WaitFor([&] { return Reaped(child); })) << c.command;
            Status s = JobStatus(agent);
            EXPECT_EQ(10, s.sts) << c.command;
            EXPECT_EQ(c.stg, s.stg) << c.command;
        }
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentAsUser, WithoutCredentialsCommandsRunAsTheAgentsUser) {
    RunSandboxed([](const Places& p) {
        // The agent runs as uid 65534. The LD_LIBRARY_PATH passed in is replaced by the kit
        // directory, which also heads PATH, doubled slash included.
        Agent agent(p, AsNobody(p, {{"LD_LIBRARY_PATH", "/opt/libs"}}));
        EXPECT_EQ("65534\n", Exec(agent, "id -u", true, false).text);
        const std::string kit = p.work + "//linux-trov-client";
        EXPECT_EQ(kit + ":/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin",
                  Exec(agent, "printf '%s' \"$PATH\"", true, false).text);
        EXPECT_EQ(kit, Exec(agent, "printf '%s' \"$LD_LIBRARY_PATH\"", true, false).text);
        EXPECT_TRUE(ElevatedCalls(p).empty());
        // Nothing cached: the clean-up runs its commands as the agent's user.
        agent.WaitUntilBlocked();
        kill(agent.pid(), SIGHUP);
        EXPECT_EQ(1, agent.WaitExit());
        // The clean-up calls exactly these two tools, in this order, and none of them elevated.
        EXPECT_EQ((std::vector<std::string>{"driverinstall -u", "killall trovagent"}), ToolCalls(p));
        EXPECT_TRUE(ElevatedCalls(p).empty());
        EXPECT_FALSE(FileExists(p.kit()));
        EXPECT_TRUE(agent.ParentKilled());
        EXPECT_TRUE(Contains(ReadFile(p.log()), "Execute command with current nonroot user."));
    });
}

TEST(AgentAsUser, SudoRunsCommandsAndItsCredentialsServeTheCleanUp) {
    RunSandboxed([](const Places& p) {
        Agent agent(p, AsNobody(p));
        // sudo 1 with the right password elevates the command, which then sees TROV_ELEVATED set
        // to 1. A wrong password gives ret 1.
        ExecReply r = Exec(agent, "printf '%s' \"$TROV_ELEVATED\"", true, false, 1, "", kPassword, 1);
        EXPECT_EQ(0, r.ret);
        EXPECT_EQ("1", r.text);
        ExecReply wrong = Exec(agent, "true", false, false, 1, "", "not-the-password", 1);
        EXPECT_EQ(1, wrong.ret);
        ASSERT_EQ(0, Exec(agent, "trovbackupvol --run", false, true, 1, "", kPassword, 1).ret);
        const pid_t backup = StandinPid(p, "trovbackupvol");
        ASSERT_GT(backup, 0);
        // The background tool still records uid 65534 as its user.
        EXPECT_EQ("65534\n", ReadFile(p.rec + "/trovbackupvol.uid"));
        const std::vector<std::string> elevated = ElevatedCalls(p);
        ASSERT_FALSE(elevated.empty());
        // The first elevated call must start with "sudo -E ".
        EXPECT_EQ(0u, elevated[0].rfind("sudo -E ", 0)) << elevated[0];

        // Closing input starts the clean-up with the cached sudo credentials. The agent exits with
        // 1, the running backup is ended, and every tool call is elevated, the job cancel coming
        // before the driver uninstall.
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit());
        EXPECT_TRUE(Ended(backup));
        const std::vector<std::string> expected = {
            "[elevated] trovbackupvol --run",
            "[elevated] trovmonitor --canceljob",
            "[elevated] driverinstall -u",
            "[elevated] killall trovagent",
        };
        EXPECT_EQ(expected, ToolCalls(p));
        EXPECT_FALSE(FileExists(p.kit()));
        EXPECT_FALSE(FileExists(p.agent()));
        EXPECT_TRUE(agent.ParentKilled());
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "Cached sudo user information.")) << log;
        EXPECT_TRUE(Contains(log, "cleanup_target started, non root user flag: 1.")) << log;
        // The password may be used but must never appear in the log.
        EXPECT_FALSE(Contains(log, kPassword)) << "the password is in the log";
    });
}

TEST(AgentAsUser, SuRunsCommandsWithTheUserAndPassword) {
    RunSandboxed([](const Places& p) {
        Agent agent(p, AsNobody(p));
        // A user name with sudo 0 selects su: exactly one elevated call, starting with "su admin
        // -mc ". Here closing input ends the agent with 0.
        ExecReply r = Exec(agent, "printf '%s' \"$TROV_ELEVATED\"", true, false, 1, "admin", kPassword, 0);
        EXPECT_EQ(0, r.ret);
        EXPECT_EQ("1", r.text);
        const std::vector<std::string> elevated = ElevatedCalls(p);
        ASSERT_EQ(1u, elevated.size());
        EXPECT_EQ(0u, elevated[0].rfind("su admin -mc ", 0)) << elevated[0];
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
        EXPECT_TRUE(Contains(ReadFile(p.log()), "Cached non root user su user."));
    });
}
