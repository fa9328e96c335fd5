// Command execution: status mapping, captured output, argument vectors.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "trovcpp/process.h"
#include "trovimage.h"
#include "trovtest.h"
#include "zelcmd.h"
#include "zellog.h"

namespace test_zelcmd {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

TEST(ExecuteCmd, StatusMapping) {
    struct Case {
        const char* cmd;
        int result;
    } cases[] = {
        {"exit 3", 3}, {"true", 0}, {"kill -9 $$", 9}, {"/no/such/program", 127}, {"kill -TERM $$", 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ExecuteCmd(c.cmd)) << c.cmd;
        EXPECT_EQ(c.result, ExecuteCmdSilently(c.cmd)) << c.cmd;
    }
    EXPECT_EQ(-1, ExecuteCmd(nullptr));
}

TEST(ExecuteCmd, LogsOnlyWhenNotSilent) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // a log an earlier test opened stays open across ZELInitLogger
        ZELInitLogger((dir / "c.log").c_str(), 3);
        ExecuteCmdSilently("exit 4");
        ExecuteCmd(nullptr);
        CHILD_EXPECT(!trovtest::Exists(dir / "c.log"));
        ExecuteCmd("exit 3");
        return 0;
    }));
    std::string log = ReadFile(dir / "c.log");
    EXPECT_NE(std::string::npos, log.find("Execute command [exit 3] result: 3.\n"));
    EXPECT_EQ(std::string::npos, log.find("exit 4"));
}

namespace {
std::atomic<int> gChildSignals{0};
void CountChild(int) { ++gChildSignals; }
}  // namespace

TEST(ExecuteCmd, ChildEndingDuringCommandStillReachesCallersHandler) {
    EXPECT_EQ(0, RunInChild([] {
        struct sigaction sa = {};
        sa.sa_handler = CountChild;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        pid_t quick = fork();
        if (quick == 0) {
            usleep(100000);
            _exit(5);
        }
        ExecuteCmdSilently("sleep 0.5");
        // The handler was told after the command; the child is still there
        // to be reaped with its status.
        CHILD_EXPECT(gChildSignals.load() >= 1);
        int status = 0;
        CHILD_EXPECT(waitpid(quick, &status, WNOHANG) == quick);
        CHILD_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 5);
        // The handler itself is unchanged (no restart flag added).
        struct sigaction now = {};
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_EXPECT(now.sa_handler == CountChild);
        CHILD_EXPECT((now.sa_flags & SA_RESTART) == 0);
        return 0;
    }));
}

// The shell begins with no signal blocked whatever the caller blocks (a
// program that takes its signals on a thread of its own blocks them in every
// thread), and with the dispositions that system() gives it, judged against
// system() itself while nothing is blocked. The caller gets its own back.
TEST(ExecuteCmd, TheShellBeginsWithNoSignalBlockedAndTheDispositionsOfSystem) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        const std::string status = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
        CHILD_EXPECT(system((status + " > " + trovtest::Quote(dir / "system")).c_str()) == 0);
        const std::string bySystem = ReadFile(dir / "system");
        CHILD_EXPECT(bySystem.find("SigBlk:\t0000000000000000\n") != std::string::npos);

        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGUSR2, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        CHILD_EXPECT(ExecuteCmd((status + " > " + trovtest::Quote(dir / "cmd")).c_str()) == 0);
        CHILD_EXPECT(ReadFile(dir / "cmd") == bySystem);
        char out[256];
        CHILD_EXPECT(ExecuteCmdWithOutput(status.c_str(), out, sizeof out) == 0);
        CHILD_EXPECT(out == bySystem);

        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        for (int sig : {SIGUSR2, SIGTERM, SIGHUP}) CHILD_EXPECT(sigismember(&now, sig) == 1);
        CHILD_EXPECT(sigismember(&now, SIGCHLD) == 0);
        struct sigaction intr = {}, quit = {};
        sigaction(SIGINT, nullptr, &intr);
        sigaction(SIGQUIT, nullptr, &quit);
        CHILD_EXPECT(intr.sa_handler == SIG_IGN);
        CHILD_EXPECT(quit.sa_handler == SIG_DFL);
        return 0;
    }));
}

TEST(ExecuteCmdWithOutput, CapturesAndTerminates) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0, ExecuteCmdWithOutput("echo hello", buf, sizeof buf));
    EXPECT_STREQ("hello\n", buf);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0, ExecuteCmdWithOutput("head -c 100000 /dev/zero | tr '\\0' a", buf, sizeof buf));
    EXPECT_EQ(15u, strlen(buf));
    EXPECT_EQ(-1, ExecuteCmdWithOutput(nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, ExecuteCmdWithOutput("true", nullptr, 4));
}

namespace {
int RunArgv(std::initializer_list<const char*> args, const char* input = nullptr, char* out = nullptr,
        size_t outSize = 0) {
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    return ExecuteProcess(argv.data(), input, input ? strlen(input) : 0, out, outSize);
}
}  // namespace

TEST(ExecuteProcess, ResultsAndOutput) {
    EXPECT_EQ(127, RunArgv({"/no/such/program"}));
    EXPECT_EQ(127, RunArgv({""}));  // no program name: not an exit code of 22
    EXPECT_EQ(2, RunArgv({"sh", "-c", "exit 2"}));
    EXPECT_EQ(-1, RunArgv({"sh", "-c", "kill -KILL $$"}));
    EXPECT_EQ(0, ExecuteProcess(nullptr, nullptr, 0, nullptr, 0));

    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(0, RunArgv({"cat"}, "0123456789abcdefghij", out, sizeof out));
    EXPECT_STREQ("0123456789abcde", out);

    // The argument vector is passed as it is: no shell sees it.
    char echo[64] = {0};
    EXPECT_EQ(0, RunArgv({"printf", "%s", "$(id) ; `x` \"q\""}, nullptr, echo, sizeof echo));
    EXPECT_STREQ("$(id) ; `x` \"q\"", echo);
}

TEST(ExecuteProcess, NoDeadlockOnLargeOutputOrUnreadInput) {
    char out[8];
    EXPECT_EQ(0, RunArgv({"sh", "-c", "head -c 5000000 /dev/zero"}, nullptr, out, sizeof out));
    std::string big(4 << 20, 'z');
    // The child never reads its input: we must neither block nor die of SIGPIPE.
    EXPECT_EQ(0, RunArgv({"true"}, big.c_str()));
    EXPECT_EQ(3, RunArgv({"sh", "-c", "head -c 10 >/dev/null; exit 3"}, big.c_str()));
}

// A child that leaves a process behind holding its output or input pipe
// must not keep the caller waiting for that process.
TEST(ExecuteProcess, ProcessLeftBehindDoesNotHoldTheCaller) {
    struct {
        const char* script;
        int exitCode;
        bool bigInput;
    } cases[] = {
        // holds the output
        {"sleep 30 & echo $!; exit 3", 3, false},
        // holds the output and the input, which nobody reads
        {"exec 3<&0; sleep 30 & echo $!; exit 4", 4, true},
        // holds only the unread input
        {"exec 3<&0; sleep 30 >/dev/null & echo $!; exit 5", 5, true},
    };
    std::string big(4 << 20, 'z');
    for (auto& c : cases) {
        EXPECT_EQ(0, RunInChild([&] {
            alarm(10);  // a hang ends the child here instead of the test run
            char out[32] = {0};
            int rc = RunArgv({"sh", "-c", c.script}, c.bigInput ? big.c_str() : nullptr, out,
                             sizeof out);
            pid_t left = (pid_t)atoi(out);
            if (left > 0) kill(left, SIGKILL);
            CHILD_EXPECT(rc == c.exitCode);
            CHILD_EXPECT(left > 0);
            return 0;
        })) << c.script;
    }
}

TEST(ExecuteProcess, RunsInNewSession) {
    char out[32] = {0};
    EXPECT_EQ(0, RunArgv({"sh", "-c", "ps -o sid= -p $$ | tr -d ' '; echo $$"}, nullptr, out, sizeof out));
    auto lines = trovtest::SplitLines(out);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0], lines[1]);
}

TEST(ExecuteProcess, StandardDescriptorsClosedInCaller) {
    // A caller without standard input must still give the child its pipe.
    EXPECT_EQ(0, RunInChild([] {
        close(0);
        char out[16] = {0};
        CHILD_EXPECT(RunArgv({"cat"}, "piped", out, sizeof out) == 0);
        CHILD_EXPECT(std::string(out) == "piped");
        return 0;
    }));
}

TEST(PushArgv, FillsUntilFullAndCuts) {
    char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(0, PushArgv(argv, 4, "%s", "one"));
    EXPECT_EQ(0, PushArgv(argv, 4, "%d", 2));
    EXPECT_EQ(0, PushArgv(argv, 4, "three"));
    EXPECT_EQ(-1, PushArgv(argv, 4, "four"));
    EXPECT_EQ(nullptr, argv[3]);
    EXPECT_STREQ("2", argv[1]);
    EXPECT_EQ(0, PushArgv(argv, 4, nullptr));  // nothing pushed
    EXPECT_EQ(0, PushArgv(nullptr, 4, "x"));

    CleanLastArgv(argv);
    EXPECT_EQ(nullptr, argv[2]);
    EXPECT_STREQ("2", argv[1]);
    CleanArgv(argv);
    EXPECT_EQ(nullptr, argv[0]);
    EXPECT_EQ(nullptr, argv[1]);
    EXPECT_EQ(0, CleanLastArgv(argv));
    EXPECT_EQ(0, CleanArgv(nullptr));

    std::string big(3000, 'q');
    char* one[2] = {nullptr, nullptr};
    EXPECT_EQ(0, PushArgv(one, 2, "%s", big.c_str()));
    EXPECT_EQ(2046u, strlen(one[0]));
    CleanArgv(one);
}

TEST(RunProcess, ReportsRawStatusAndMapping) {
    trov::RunOptions opts;
    opts.captureOutput = true;
    opts.maxOutput = 1024;
    opts.captureStderr = true;
    trov::RunResult r = trov::RunProcess({"sh", "-c", "echo out; echo err >&2; exit 7"}, opts);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(7, trov::MapWaitStatus(r.rawStatus));
    EXPECT_NE(std::string::npos, r.output.find("out"));
    EXPECT_NE(std::string::npos, r.output.find("err"));
    EXPECT_EQ(127, trov::RunQuiet({"/no/such"}));
    EXPECT_EQ(9, trov::RunQuiet({"sh", "-c", "kill -9 $$"}));
}

}  // namespace test_zelcmd
