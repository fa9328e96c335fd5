// Pieces of the agent program in-process: how it starts programs (never on
// its own protocol streams), its shell quoting, and the reaping of children
// with the tracked job's bookkeeping. Each case that touches signal
// handlers or the tracked job runs in a child of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ea_agent.h"
#include "ea_run.h"
#include "logsandbox.h"
#include "trovtest.h"

using trovtest::RunInChild;
using trovtest::TempDir;

const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

void InstallChildHandler() {
    struct sigaction sa = {};
    sa.sa_handler = signal_child;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

// A child that ends with status, recorded as the tracked job of command
// before its end can be reaped (as the agent records its background jobs).
pid_t TrackedChild(const char* command, int status) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &old);
    pid_t pid = fork();
    if (pid == 0) _exit(status);
    set_global_process_st(command, pid);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

pid_t ExitingChild(int status, int delayMs = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        if (delayMs) usleep(delayMs * 1000);
        _exit(status);
    }
    return pid;
}

// Waits (up to ten seconds) until cond holds, letting signals in.
template <typename F>
bool Await(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        usleep(5000);
    }
    return cond();
}

// Waits (up to a minute) until the child has ended; it stays to be reaped.
bool Ended(pid_t pid) {
    for (int i = 0; i < 12000; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
        usleep(5000);
    }
    return false;
}

bool NoChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(EaShellQuote, WordsSurviveTheShellUnchanged) {
    const std::vector<std::string> words = {
        "plain", "two words", "it's", "'", "''", "$(touch /nonexistent/x)", "`id`", "a\"b", "back\\slash",
        "new\nline", "*.js", "", "-rf",
    };
    std::string expected;
    for (const std::string& w : words) expected += "[" + w + "]\n";
    const std::string line = "printf '[%s]\\n' " + ea_shell_line(words);
    std::string out;
    EaRunOptions how;
    how.capture = &out;
    how.maxCapture = 4096;
    EaRunResult run = ea_run_shell(line, how);
    EXPECT_EQ(0, ea_run_code(run));
    EXPECT_EQ(expected, out);
}

TEST(EaRun, ProgramsGetNeitherTheAgentsInputNorItsOutput) {
    EXPECT_EQ(0, RunInChild([] {
        // Our input is a pipe that stays open: a program reading it would
        // wait for ever.
        int in[2], out[2];
        CHILD_EXPECT(pipe(in) == 0 && pipe(out) == 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::string captured;
        EaRunOptions how;
        how.capture = &captured;
        how.maxCapture = 100;
        EaRunResult run = ea_run_shell("cat; echo done; echo to-stderr >&2", how);
        CHILD_EXPECT(run.started && run.status == 0);
        CHILD_EXPECT(captured == "done\n");
        // Without a capture the output goes nowhere, not to our output.
        CHILD_EXPECT(ea_run_code(ea_run_shell("echo lost")) == 0);
        int flags = fcntl(out[0], F_GETFL);
        fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
        char c;
        CHILD_EXPECT(read(out[0], &c, 1) < 0 && errno == EAGAIN);
        return 0;
    }));
}

TEST(EaRun, StatusesAndTheCaptureLimit) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 9}, {"exec /nonexistent/program", 127}};
    for (const Case& c : cases) EXPECT_EQ(c.code, ea_run_code(ea_run_shell(c.line))) << c.line;
    EXPECT_EQ(127, ea_run_code(ea_run({"/nonexistent/program"})));

    // The rest of a long output is read and dropped: the program ends well.
    std::string out;
    EaRunOptions how;
    how.capture = &out;
    how.maxCapture = 10;
    EXPECT_EQ(0, ea_run_code(ea_run_shell("head -c 1000000 /dev/zero | tr '\\0' x", how)));
    EXPECT_EQ(std::string(10, 'x'), out);

    TempDir dir;
    const std::string file = dir / "out";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EaRunOptions toFile;
    toFile.outFd = fd;
    EXPECT_EQ(0, ea_run_code(ea_run_shell("echo one; echo two", toFile)));
    close(fd);
    EXPECT_EQ("one\ntwo\n", trovtest::ReadFile(file));
}

TEST(EaTrackedJob, OnlyTheBackupAndRecoveryProgramsAreTracked) {
    EXPECT_EQ(0, RunInChild([] {
        set_global_process_st("/opt/kit/TrovBackupVol --jobscript /w/1.js", 4242);
        CHILD_EXPECT(gst_nblk_p.pid == 4242 && g_cached_prog_type_flag == 1);
        set_global_process_st("TROVBMR --restore", 4343);
        CHILD_EXPECT(gst_nblk_p.pid == 4343 && g_cached_prog_type_flag == 2);
        set_global_process_st("sleep 10", 4444);
        CHILD_EXPECT(gst_nblk_p.pid == 0 && g_cached_prog_type_flag == 2);
        CHILD_EXPECT(gst_nblk_p.finished_flag == 0 && gst_nblk_p.ret_status == 0);
        return 0;
    }));
}

TEST(EaTrackedJob, HandlerReapsEveryChildOfCoalescedSignals) {
    EXPECT_EQ(0, RunInChild([] {
        InstallChildHandler();
        // Block SIGCHLD while many children end: one pending signal then
        // stands for all of them.
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, &old);
        pid_t tracked = ExitingChild(3);
        set_global_process_st("trovbackupvol --jobscript x", tracked);
        std::vector<pid_t> children = {tracked};
        for (int i = 0; i < 20; ++i) children.push_back(ExitingChild(0));
        // Every child has ended before the signal comes in (on a busy
        // machine a fixed second was not always enough).
        for (pid_t child : children) CHILD_EXPECT(Ended(child));
        sigprocmask(SIG_SETMASK, &old, nullptr);
        CHILD_EXPECT(Await([] { return gst_nblk_p.finished_flag == 1; }));
        CHILD_EXPECT(NoChildLeft());
        CHILD_EXPECT(gst_nblk_p.ret_status == 3);
        CHILD_EXPECT(ea_child_events_pending());
        CHILD_EXPECT(query_global_process_exist() == 0);
        CHILD_EXPECT(gst_nblk_p.finished_flag == 2);
        CHILD_EXPECT(query_global_process_return_status() == 3);
        return 0;
    }));
}

TEST(EaTrackedJob, ANonBlockingWaitFindsTheEndTheHandlerNeverSaw) {
    EXPECT_EQ(0, RunInChild([] {
        signal(SIGCHLD, SIG_DFL);  // as while a foreground command runs
        pid_t tracked = ExitingChild(0, 300);
        set_global_process_st("trovbmr --x", tracked);
        CHILD_EXPECT(query_global_process_exist() == 1);
        CHILD_EXPECT(Await([] { return query_global_process_exist() == 0; }));
        CHILD_EXPECT(NoChildLeft());
        CHILD_EXPECT(gst_nblk_p.finished_flag == 2);
        CHILD_EXPECT(query_global_process_return_status() == 0);

        // A killed child records its signal.
        pid_t killed = fork();
        if (killed == 0) {
            pause();
            _exit(0);
        }
        set_global_process_st("trovbackupvol", killed);
        kill(killed, SIGKILL);
        CHILD_EXPECT(Await([] { return query_global_process_exist() == 0; }));
        CHILD_EXPECT(query_global_process_return_status() == SIGKILL);
        return 0;
    }));
}

TEST(EaTrackedJob, WithoutTrackedJobTheRawStatusOfTheLastChildIsKept) {
    EXPECT_EQ(0, RunInChild([] {
        InstallChildHandler();
        set_global_process_st("sleep 1", 1);  // not tracked
        ExitingChild(2);
        CHILD_EXPECT(Await([] { return gst_nblk_p.ret_status != 0; }));
        CHILD_EXPECT(gst_nblk_p.ret_status == (2 << 8));
        CHILD_EXPECT(query_global_process_exist() == 0);
        return 0;
    }));
}

TEST(EaTrackedJob, AFailedBackupUninstallsTheDriverOutsideTheHandler) {
    TempDir bin;
    const std::string marker = bin / "calls";
    trovtest::WriteFile(bin / "driverinstall", "#!/bin/sh\necho \"driverinstall $*\" >> '" + marker + "'\n", 0755);
    for (int type = 1; type <= 2; ++type) {
        unlink(marker.c_str());
        EXPECT_EQ(0, RunInChild([&] {
            setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
            InstallChildHandler();
            TrackedChild(type == 1 ? "trovbackupvol" : "trovbmr", 5);
            CHILD_EXPECT(Await([] { return gst_nblk_p.finished_flag == 1; }));
            // The handler itself ran nothing.
            CHILD_EXPECT(!trovtest::Exists(marker));
            ea_handle_child_events();
            CHILD_EXPECT(!ea_child_events_pending());
            return 0;
        })) << "type " << type;
        EXPECT_EQ(type == 1 ? "driverinstall -u\n" : "", trovtest::ReadFile(marker)) << "type " << type;
    }
}
