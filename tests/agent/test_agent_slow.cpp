// The agent's waits of minutes, outside `make test` (label slow): the
// 300-second wait for a request, the clean-up's minute for a job that does
// not end on cancel, and the minute for a job monitor that never appears.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovtest.h"

using namespace eatest;
using trovtest::ReadFile;
using Clock = std::chrono::steady_clock;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Uses the steady clock, so a change of the wall clock during a wait of minutes cannot shorten or
// stretch the measured seconds.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> StandinArgs(const Places& p, const std::string& prog, int n) {
    std::vector<std::string> args;
    const std::string raw = ReadFile(p.rec + "/mount/" + prog + "." + std::to_string(n) + ".args");
    size_t start = 0;
    for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
        args.push_back(raw.substr(start, nul - start));
    }
    return args;
}

}  // namespace

TEST(AgentSlow, NoRequestFor300SecondsStopsTheAgentEachRequestRestartsTheWait) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        // The request after 100 seconds must restart the wait: if it did not, the agent would stop
        // some 200 seconds after the ping and the check of at least 299 seconds below would fail.
        sleep(100);
        Json pong(agent.Call(PING, PingParam("still here")));
        ASSERT_TRUE(pong);
        const auto lastRequest = Clock::now();
        // Exit code 1 is expected; the 400-second limit leaves room past the 300-second wait, and
        // 330 seconds bounds how late the stop may come.
        EXPECT_EQ(1, agent.WaitExit(400 * 1000));
        const double waited = SecondsSince(lastRequest);
        EXPECT_GE(waited, 299.0);
        EXPECT_LT(waited, 330.0);
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "receive signal: SIGALRM.")) << log;
        // As at the end of the backup test below, the clean-up runs the two tools, removes the kit
        // and kills the parent.
        EXPECT_EQ((std::vector<std::string>{"driverinstall -u", "killall trovagent"}), ToolCalls(p));
        EXPECT_FALSE(FileExists(p.kit()));
        EXPECT_TRUE(agent.ParentKilled());
    });
}

TEST(AgentSlow, ABackupThatIgnoresTheCancelIsKilledAfterAMinuteAndTheRootUnmounted) {
    RunSandboxed([](const Places& p) {
        trovtest::WriteFile(p.rec + "/ignore-cancel", "");
        // The first umount reports 32, and the expectations below show the agent then unmounting
        // the root a second time with -l after the forced -f.
        trovtest::WriteFile(p.rec + "/mount/umount.results", "32\n");
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
        const pid_t backup = StandinPid(p, "trovbackupvol");
        ASSERT_GT(backup, 0);
        const auto start = Clock::now();
        // End of input starts the clean-up, which cancels the running backup and, while it does
        // not end, keeps cancelling until it kills it after about a minute.
        agent.CloseInput();
        EXPECT_EQ(1, agent.WaitExit(120 * 1000));
        EXPECT_GE(SecondsSince(start), 59.0);
        EXPECT_TRUE(Ended(backup));
        // The cancel is sent again at each of the eleven looks after the
        // first, before the backup is killed.
        std::vector<std::string> expected = {"trovbackupvol --run"};
        expected.insert(expected.end(), 12, "trovmonitor --canceljob");
        expected.insert(expected.end(), {"driverinstall -u", "killall trovagent"});
        EXPECT_EQ(expected, ToolCalls(p));
        EXPECT_EQ((std::vector<std::string>{"-f", p.zelroot}), StandinArgs(p, "umount", 1));
        EXPECT_EQ((std::vector<std::string>{"-l", p.zelroot}), StandinArgs(p, "umount", 2));
        const std::string log = ReadFile(p.log());
        EXPECT_TRUE(Contains(log, "cancel the program(trovbackupvol) failed.")) << log;
        EXPECT_TRUE(Contains(log, "force stop program: trovbackupvol, pid: " + std::to_string(backup) + ".")) << log;
    });
}

TEST(AgentSlow, AJobMonitorThatNeverAppearsIsAwaitedAMinute) {
    RunSandboxed([](const Places& p) {
        // No JobMonitor is created here, so the job-status request finds no segment to attach and
        // answers only after waiting about a minute, with status 10 and phase 3.
        Agent agent(p);
        Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
        ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
        const auto start = Clock::now();
        // A 120-second reply limit covers the minute of waiting.
        Json status(agent.Call(JOBSTATUS, "{\"id\": 1}", 120 * 1000));
        ASSERT_TRUE(status);
        EXPECT_GE(SecondsSince(start), 59.0);
        EXPECT_EQ(10, Int(status.get(), "sts"));
        EXPECT_EQ(3, Int(status.get(), "stg"));
        EXPECT_TRUE(Contains(ReadFile(p.log()), "get_job_status_svc: Attach shm failed!"));
    });
}
