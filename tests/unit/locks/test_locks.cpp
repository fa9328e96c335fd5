// Record locks between real processes on private files, the daemon helpers
// and the SIGUSR2 handlers. (The pid file under /var/run and the volume
// locks under /tmp are tested in namespaces: tests/integration/jobstate.)
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "trovcpp/signaltaker.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zelcmd.h"
#include "zellock.h"
#include "zellog.h"

namespace test_locks {

using trovtest::Peer;
using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

int OpenRw(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT, 0644); }

}  // namespace

TEST(RecordLocks, WriteAndReadLocksBetweenProcesses) {
    TempDir dir;
    std::string file = dir / "f";
    {
        Peer writer([&] { return write_lock(OpenRw(file), 0, 0) == 0 ? 'y' : 'n'; });
        ASSERT_EQ('y', writer.result());
        int fd = OpenRw(file);
        errno = 0;
        EXPECT_EQ(-1, write_lock(fd, 0, 0));
        EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
        EXPECT_EQ(-1, read_lock(fd, 0, 0));
        EXPECT_EQ(-1, lockfile(fd, 0, 0));
        // A waiting lock goes through once the holder lets go.
        pid_t waiter = fork();
        if (waiter == 0) _exit(write_lock(OpenRw(file), 1, 0) == 0 ? 0 : 1);
        writer.Finish();
        int status = 0;
        waitpid(waiter, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(0, write_lock(fd, 0, 0));
        EXPECT_EQ(0, un_lockfile(fd, 0));
        close(fd);
    }
    {
        Peer reader([&] { return read_lock(OpenRw(file), 0, 0) == 0 ? 'y' : 'n'; });
        ASSERT_EQ('y', reader.result());
        int fd = OpenRw(file);
        EXPECT_EQ(0, read_lock(fd, 0, 0));
        EXPECT_EQ(-1, write_lock(fd, 0, 0));
        close(fd);
    }
    EXPECT_EQ(-1, write_lock(-1, 0, 0));
}

TEST(CheckAndLockFile, HeldElsewhereIsMinusTwo) {
    TempDir dir;
    std::string file = dir / "backup.bat";
    std::string log = dir / "locks.log";
    Peer first([&] { return check_and_lock_file(file.c_str(), 0) >= 0 ? 'y' : 'n'; });
    ASSERT_EQ('y', first.result());
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger(log.c_str(), 3);
        CHILD_EXPECT(check_and_lock_file(file.c_str(), 1) == -2);
        CHILD_EXPECT(!trovtest::Exists(log));
        CHILD_EXPECT(check_and_lock_file(file.c_str(), 0) == -2);
        return 0;
    }));
    std::string expected = "File (" + file + ") is locked(write) by pid: [" + std::to_string(first.pid()) + "].";
    EXPECT_NE(std::string::npos, ReadFile(log).find(expected)) << ReadFile(log);
    first.Finish();
    int fd = check_and_lock_file(file.c_str(), 0);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(-1, check_and_lock_file(nullptr, 0));
    EXPECT_EQ(-1, check_and_lock_file((dir / "no/dir/file").c_str(), 1));
}

TEST(KelvoagentLock, ReadersShareWritersExclude) {
    TempDir dir;
    std::string file = dir / "named.lock";
    Peer reader([&] { return kelvoagent_lock(file.c_str(), 0) >= 0 ? 'y' : 'n'; });
    ASSERT_EQ('y', reader.result());
    int shared = kelvoagent_lock(file.c_str(), 0);
    EXPECT_GE(shared, 0);
    kelvoagent_unlock(shared);
    EXPECT_EQ(-2, kelvoagent_lock(file.c_str(), 1));
    reader.Finish();
    int exclusive = kelvoagent_lock(file.c_str(), 1);
    EXPECT_GE(exclusive, 0);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777 & ~0022u);
    kelvoagent_unlock(exclusive);
    kelvoagent_unlock(-1);
    EXPECT_EQ(-1, kelvoagent_lock((dir / "no/dir").c_str(), 1));
}

TEST(PidLock, SecondProcessSeesTheHolder) {
    TempDir dir;
    std::string file = dir / "daemon.pid";
    Peer daemon([&] { return lock_pid(file.data(), nullptr) == 0 ? 'y' : 'n'; });
    ASSERT_EQ('y', daemon.result());
    EXPECT_EQ(std::to_string(daemon.pid()), ReadFile(file));
    char holder[32];
    memset(holder, 'x', sizeof holder);
    EXPECT_EQ(1, lock_pid(file.data(), holder));
    EXPECT_EQ(std::to_string(daemon.pid()), holder);
    char pid[32] = {};
    EXPECT_EQ(1, check_lock_pid(file.data(), pid));
    EXPECT_EQ(std::to_string(daemon.pid()), pid);
    daemon.Finish();
    EXPECT_EQ(0, check_lock_pid(file.data(), pid));
    EXPECT_EQ(0, check_lock_pid((dir / "missing").data(), pid));

    EXPECT_EQ(0, RunInChild([&] {
        CHILD_EXPECT(lock_pid(file.data(), nullptr) == 0);
        // Asking about our own lock must not give it up.
        CHILD_EXPECT(check_lock_pid(file.data(), nullptr) == 0);
        pid_t other = fork();
        if (other == 0) _exit(check_lock_pid(file.data(), nullptr));
        int status = 0;
        waitpid(other, &status, 0);
        CHILD_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        // (Reading the file here closes a descriptor of it, which ends our
        // own lock: so only now.)
        CHILD_EXPECT(ReadFile(file) == std::to_string(getpid()));
        unlock_pid(file.data());
        CHILD_EXPECT(!trovtest::Exists(file));
        return 0;
    }));
}

TEST(PidLock, LongHolderTextIsCut) {
    TempDir dir;
    std::string file = dir / "daemon.pid";
    Peer daemon([&] {
        int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
        bool ok = fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 && write(fd, "  123456789012345678901234567890 x", 34) == 34;
        return ok ? 'y' : 'n';
    });
    ASSERT_EQ('y', daemon.result());
    char word[32];
    memset(word, 'x', sizeof word);
    EXPECT_EQ(1, check_lock_pid(file.data(), word));
    EXPECT_STREQ("123456789012345", word);
}

namespace {

// goDaemon in a fresh child; the daemon reports which of descriptors 0 to
// 9 are open, over logfd.
std::string DaemonOpenFds(unsigned int flags) {
    int report[2];
    EXPECT_EQ(0, pipe(report));
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // No debug-log file may open in the daemon and take a descriptor.
        ZELInitLogger("/nonexistent/daemon.log", 1);
        // Descriptors 3 to 9 open, the report pipe above them.
        int high = fcntl(report[1], F_DUPFD, 20);
        close(report[1]);
        for (int fd = 3; fd <= 9; ++fd) {
            if (fcntl(fd, F_GETFD) < 0) dup2(high, fd);
        }
        pid_t pid = goDaemon(nullptr, flags, high);
        if (pid == 0) _exit(0);
        if (pid < 0) _exit(1);
        std::string open;
        for (int fd = 0; fd <= 9; ++fd) open += fcntl(fd, F_GETFD) >= 0 ? '1' : '0';
        char cwd[16] = {};
        open += getcwd(cwd, sizeof cwd) && std::string(cwd) == "/" ? "/" : "?";
        open += umask(0) == 0 ? "0" : "?";
        if (write(high, open.data(), open.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    waitpid(child, nullptr, 0);
    std::string result;
    char buf[64];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) result.append(buf, n);
    close(report[0]);
    return result;
}

}  // namespace

TEST(GoDaemon, DescriptorsKeptByFlag) {
    EXPECT_EQ("1110000000/0", DaemonOpenFds(1));
    EXPECT_EQ("0000000000/0", DaemonOpenFds(0));
    EXPECT_EQ("1111111111/0", DaemonOpenFds(16));
}

namespace {

// Forks a child that sleeps until killed, at the latest when the process
// that made it ends (a failing check leaves it behind otherwise, holding the
// test's output open).
pid_t SleepingChild() {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
    }
    return pid;
}

// True while sig waits to be taken (blocked and pending).
bool SignalPending(int sig) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
}

int TermSignal(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

}  // namespace

TEST(CancelSignal, PlainHandlerOnlySetsTheFlag) {
    EXPECT_EQ(0, RunInChild([] {
        CHILD_EXPECT(IsSignalReceived() == 0);
        CHILD_EXPECT(InstallSignal4SIGUSR2() == 0);
        pid_t child = SleepingChild();
        raise(SIGUSR2);
        CHILD_EXPECT(IsSignalReceived() == 1);
        CHILD_EXPECT(waitpid(child, nullptr, WNOHANG) == 0);  // children untouched
        raise(SIGUSR2);                                         // ignored now
        CHILD_EXPECT(IsSignalReceived() == 1);
        CHILD_EXPECT(UninstallSignal4SIGUSR2() == 0);
        CHILD_EXPECT(IsSignalReceived() == 0);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 0;
    }));
}

TEST(CancelSignal, TcpHandlerKillsDirectChildrenOnce) {
    EXPECT_EQ(0, RunInChild([] {
        CHILD_EXPECT(InstallSignalTCP4SIGUSR2() == 0);
        pid_t a = SleepingChild();
        pid_t b = SleepingChild();
        raise(SIGUSR2);
        CHILD_EXPECT(IsSignalReceived() == 1);
        CHILD_EXPECT(TermSignal(a) == SIGKILL);
        CHILD_EXPECT(TermSignal(b) == SIGKILL);
        // A second request finds the work done: a new child stays.
        pid_t c = SleepingChild();
        raise(SIGUSR2);
        CHILD_EXPECT(waitpid(c, nullptr, WNOHANG) == 0);
        CHILD_EXPECT(IsSignalReceived() == 1);
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        return 0;
    }));
}

TEST(CancelSignal, TcpHandlerEndsACommandThatIsWaitedFor) {
    EXPECT_EQ(0, RunInChild([] {
        InstallSignalTCP4SIGUSR2();
        pid_t self = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            // Once our shell runs, ask for the cancel. This sender is a child
            // too: wait for another one.
            std::string children = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
            const std::string me = std::to_string(getpid());
            auto shellStarted = [&] {
                std::istringstream pids(ReadFile(children));
                for (std::string pid; pids >> pid;) {
                    if (pid != me) return true;
                }
                return false;
            };
            while (!shellStarted()) usleep(1000);
            kill(self, SIGUSR2);
            _exit(0);
        }
        int rc = ExecuteCmdSilently("sleep 30 >/dev/null 2>&1");
        waitpid(sender, nullptr, 0);
        CHILD_EXPECT(IsSignalReceived() == 1);
        CHILD_EXPECT(rc == SIGKILL);
        return 0;
    }));
}

TEST(CancelSignal, ScriptHandlerStopsChildrenAndLogsOutsideTheHandler) {
    TempDir dir;
    std::string log = dir / "cancel.log";
    EXPECT_EQ(0, RunInChild([&] {
        CloseLogFile();  // a log an earlier test opened stays open across ZELInitLogger
        ZELInitLogger(log.c_str(), 3);
        InstallSignalScript4SIGUSR2();
        pid_t a = SleepingChild();
        raise(SIGUSR2);
        CHILD_EXPECT(TermSignal(a) == SIGTERM);
        CHILD_EXPECT(!trovtest::Exists(log));  // nothing written inside the handler
        CHILD_EXPECT(IsSignalReceived() == 1);
        std::string text = ReadFile(log);
        CHILD_EXPECT(text.find("Stop child process [" + std::to_string(a) + " ") != std::string::npos);
        return 0;
    }));
}

// The backup program's way: the cancel handler installed, SIGUSR2 taken on a
// thread of its own, a cancel sent to the process while other threads run
// (one of them made after the taker and ended, one still running). The
// handler's work is done (flag set, direct children killed, done once), and
// the main thread keeps its own thread-local storage: under qemu-user a
// handler that returned on it would leave it with the newest thread's, and
// the join of that thread would fail.
TEST(CancelSignal, TakenOnAThreadOfItsOwnTheTcpHandlerCancelsAndEveryThreadKeepsItsState) {
    EXPECT_EQ(0, RunInChild([] {
        InstallSignalTCP4SIGUSR2();
        trov::SignalTaker taker({SIGUSR2});
        CHILD_EXPECT(taker.taking());
        const pthread_t self = pthread_self();
        pid_t a = SleepingChild();
        std::thread([] {}).join();
        std::atomic<bool> release{false};
        std::thread running([&] {
            while (!release) usleep(1000);
        });
        kill(getpid(), SIGUSR2);
        for (int i = 0; i < 10000 && !IsSignalReceived(); ++i) usleep(1000);
        CHILD_EXPECT(IsSignalReceived() == 1);
        CHILD_EXPECT(TermSignal(a) == SIGKILL);
        pid_t b = SleepingChild();
        kill(getpid(), SIGUSR2);  // done once: ignored now
        for (int i = 0; i < 10000 && SignalPending(SIGUSR2); ++i) usleep(1000);
        CHILD_EXPECT(!SignalPending(SIGUSR2));
        release = true;
        running.join();
        CHILD_EXPECT(pthread_equal(self, pthread_self()));
        CHILD_EXPECT(waitpid(b, nullptr, WNOHANG) == 0);
        kill(b, SIGKILL);
        waitpid(b, nullptr, 0);
        return 0;
    }));
}

TEST(MaskSignals, TerminalAndTerminationSignalsIgnored) {
    EXPECT_EQ(0, RunInChild([] {
        MaskSignals4CommandLine();
        for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGTSTP, SIGHUP}) {
            struct sigaction sa = {};
            sigaction(sig, nullptr, &sa);
            CHILD_EXPECT(sa.sa_handler == SIG_IGN);
            raise(sig);
        }
        return 0;
    }));
}

}  // namespace test_locks
