// The activity log and machine-check files: line format, hand-over in whole
// lines, the lock protocol between real processes, refused file kinds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentactivitylog.h"
#include "hostilenodes.h"
#include "trovpeer.h"
#include "trovtest.h"

namespace test_activitylog {

using trovtest::Exists;
using trovtest::Peer;
using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

// Reads the file through read_activity_log_file: (result, text, len).
struct Read {
    int rc = 0;
    std::string text;
    int len = -7;
    bool gotBuffer = false;
};

Read ReadLog(const std::string& path) {
    Read r;
    char* buf = nullptr;
    r.rc = read_activity_log_file(path.c_str(), &buf, &r.len);
    if (buf) {
        r.gotBuffer = true;
        r.text.assign(buf, r.len > 0 ? r.len - 1 : 0);
        EXPECT_EQ('\0', buf[r.len - 1]);
        free(buf);
    }
    return r;
}

std::string Lines(int count, int width, int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        std::string line = "1 " + std::to_string(i) + " ";
        line.append(width - 1 - line.size(), 'a' + i % 26);
        text += line + "\n";
    }
    return text;
}

// A process that holds a lockf() lock on path until told to go on; with
// consume it then empties and removes the file as a reader does.
std::unique_ptr<Peer> HoldLock(const std::string& path, bool consume = false) {
    auto holder = std::make_unique<Peer>(
        [path] {
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
            return fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? 'y' : 'n';
        },
        [path, consume] { return consume && (truncate(path.c_str(), 0) != 0 || unlink(path.c_str()) != 0) ? 3 : 0; });
    EXPECT_EQ('y', holder->result());
    return holder;
}

#if defined(__x86_64__)
// A child process run under ptrace, so that a test can hold it at the entry
// of a lock call (fcntl F_SETLK, which lockf(F_TLOCK) makes).
class TracedChild {
public:
    explicit TracedChild(const std::function<int()>& body) {
        pid_ = fork();
        if (pid_ == 0) {
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
            _exit(body());
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    }
    ~TracedChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Lets the child run until it enters its next lock call; false when it
    // ended instead.
    bool RunToLockCall() {
        int deliver = 0;
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) {
                return false;
            }
            int status = 0;
            if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return false;
            deliver = 0;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                deliver = WSTOPSIG(status);
                continue;
            }
            struct user_regs_struct regs;
            ptrace(PTRACE_GETREGS, pid_, nullptr, &regs);
            bool entry = static_cast<long>(regs.rax) == -ENOSYS;
            if (entry && regs.orig_rax == SYS_fcntl && regs.rsi == F_SETLK) return true;
        }
    }
    // Lets the child run to its end; its exit code.
    int Finish() {
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};
#endif

}  // namespace

TEST(ActivityLogWrite, LineFormatAndCut) {
    TempDir dir;
    std::string log = dir / "a.log";
    EXPECT_EQ(0, write_activity_log_file2(log.c_str(), LOG_TYPE_ERROR, 2037, "x"));
    EXPECT_EQ("2 2037 x\n", ReadFile(log));
    std::string longText(2000, 'm');
    EXPECT_EQ(0, write_activity_log_file2(log.c_str(), LOG_TYPE_INFO, 7, longText.c_str()));
    EXPECT_EQ(0, write_activity_log_file(log.c_str(), "3 0 as it is"));
    std::vector<std::string> lines = trovtest::SplitLines(ReadFile(log));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(1122u, lines[1].size());
    EXPECT_EQ("1 7 mmm", lines[1].substr(0, 7));
    EXPECT_EQ("3 0 as it is", lines[2]);
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Created with mode 0666 under the writer's file-creation mask: under the
// backup program's 022 nobody else can rewrite what the job reported. An
// existing file keeps its mode.
TEST(ActivityLogWrite, CreatedUnderTheFileCreationMask) {
    TempDir dir;
    for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {0, 0666}}) {
        const std::string log = dir / ("mask" + std::to_string(mask) + ".log");
        EXPECT_EQ(0, RunInChild([&] {
            umask(mask);
            CHILD_EXPECT(write_activity_log_file2(log.c_str(), LOG_TYPE_INFO, 1, "x") == 0);
            struct stat st;
            CHILD_EXPECT(stat(log.c_str(), &st) == 0 && (st.st_mode & 0777) == mode);
            CHILD_EXPECT(chmod(log.c_str(), 0640) == 0);
            CHILD_EXPECT(write_activity_log_file2(log.c_str(), LOG_TYPE_INFO, 2, "y") == 0);
            CHILD_EXPECT(stat(log.c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
            return 0;
        })) << "mask " << std::oct << mask;
        EXPECT_EQ("1 1 x\n1 2 y\n", ReadFile(log));
    }
}

// An agent that runs as an ordinary user starts the job through sudo: the
// log root writes in that user's work directory belongs to the user, whose
// agent reads and empties it; nobody else may write it. In a directory of
// root it stays root's.
TEST(ActivityLogWrite, RootsLogInAnotherUsersDirectoryIsThatUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write as root in another user's directory";
    constexpr uid_t kAgent = 4321, kOther = 4322;
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string logs = dir / "logs", rootLogs = dir / "rootlogs";
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    ASSERT_EQ(0, chown(logs.c_str(), kAgent, kAgent));
    ASSERT_EQ(0, mkdir(rootLogs.c_str(), 0755));
    for (const std::string& d : {logs, rootLogs}) {
        EXPECT_EQ(0, RunInChild([&] {
            umask(022);
            CHILD_EXPECT(write_activity_log_file2((d + "/a.log").c_str(), LOG_TYPE_INFO, 1, "x") == 0);
            CHILD_EXPECT(write_activity_log_file2((d + "/a.log").c_str(), LOG_TYPE_WARNING, 2, "y") == 0);
            return 0;
        }));
    }
    struct stat st;
    ASSERT_EQ(0, stat((rootLogs + "/a.log").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, stat((logs + "/a.log").c_str(), &st));
    EXPECT_EQ(kAgent, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 0777);
    const auto as = [](uid_t uid, const std::function<int()>& body) {
        return RunInChild([&] {
            CHILD_EXPECT(setgid(uid) == 0 && setuid(uid) == 0);
            return body();
        });
    };
    EXPECT_EQ(0, as(kOther, [&] {
        CHILD_EXPECT(open((logs + "/a.log").c_str(), O_WRONLY | O_APPEND) < 0 && errno == EACCES);
        return 0;
    }));
    EXPECT_EQ(0, as(kAgent, [&] {
        Read r = ReadLog(logs + "/a.log");
        CHILD_EXPECT(r.rc == 12 && r.text == "1 1 x\n3 2 y\n");
        return 0;
    }));
    EXPECT_FALSE(Exists(logs + "/a.log"));
}

TEST(ActivityLogWrite, UnopenableFileIsMinusOne) {
    TempDir dir;
    EXPECT_EQ(-1, write_activity_log_file2((dir / "no/such/dir.log").c_str(), LOG_TYPE_INFO, 1, "x"));
    EXPECT_EQ(-1, write_activity_log_file(nullptr, "x"));
}

TEST(ActivityLogRead, EmptyMissingAndSmallFiles) {
    TempDir dir;
    std::string log = dir / "a.log";
    WriteFile(log, "");
    Read r = ReadLog(log);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.gotBuffer);
    EXPECT_EQ(1, r.len);
    EXPECT_FALSE(Exists(log));

    char* untouched = reinterpret_cast<char*>(0x1);
    int len = 42;
    EXPECT_EQ(0, read_activity_log_file(log.c_str(), &untouched, &len));
    EXPECT_EQ(reinterpret_cast<char*>(0x1), untouched);
    EXPECT_EQ(42, len);
    EXPECT_EQ(-1, read_activity_log_file(log.c_str(), nullptr, &len));

    WriteFile(log, "1 2 three\n2 3 four\n");
    r = ReadLog(log);
    EXPECT_EQ(19, r.rc);
    EXPECT_EQ(20, r.len);
    EXPECT_EQ("1 2 three\n2 3 four\n", r.text);
    EXPECT_FALSE(Exists(log));
}

TEST(ActivityLogRead, LargeLogIsHandedOverInWholeLinesAndNothingIsLost) {
    struct Case {
        std::string content;
        std::vector<size_t> handOvers;  // sizes of the successive reads
    };
    std::string noNewline(40000, 'z');
    std::string exact = Lines(327, 100) + std::string(66, 'q') + "\n";  // 32,767 bytes
    Case cases[] = {
        {Lines(400, 100), {32700, 7300}},      // 400 lines of 100: 327 lines, then the rest
        {exact, {32767}},                        // fits exactly: taken whole
        {exact + "1 0 x\n", {32767, 6}},         // one line more stays for the next read
        {noNewline, {32767, 7233}},              // no line end at all: cut at the cap
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string log = dir / "a.log";
        WriteFile(log, c.content);
        std::string all;
        for (size_t want : c.handOvers) {
            Read r = ReadLog(log);
            EXPECT_EQ(static_cast<int>(want), r.rc);
            EXPECT_EQ(static_cast<int>(want) + 1, r.len);
            all += r.text;
        }
        EXPECT_EQ(c.content, all);
        EXPECT_FALSE(Exists(log));
    }
}

TEST(ActivityLogRead, RefusesLinksAndSpecialFiles) {
    TempDir dir;
    std::string target = dir / "precious";
    WriteFile(target, "keep me\n");
    std::string symLink = dir / "link.log";
    ASSERT_EQ(0, symlink(target.c_str(), symLink.c_str()));
    std::string fifo = dir / "fifo.log";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    std::string hard = dir / "hard.log";
    ASSERT_EQ(0, link(target.c_str(), hard.c_str()));
    // A device node (root only) and the FIFO are looked at, never opened:
    // opening one can act on its device.
    std::vector<std::string> paths = {symLink, fifo, hard};
    const std::string device = dir / "device.log";
    if (trovtest::IsRoot()) {
        ASSERT_TRUE(trovtest::MakeCharDevice(device));
        paths.push_back(device);
    }
    trovtest::WriteOpenWatch fifoWatch(fifo), deviceWatch(trovtest::IsRoot() ? device : fifo);
    ASSERT_TRUE(fifoWatch.ok() && deviceWatch.ok());

    for (const std::string& path : paths) {
        EXPECT_EQ(-1, write_activity_log_file2(path.c_str(), LOG_TYPE_INFO, 1, "x")) << path;
        EXPECT_EQ(-1, write_activity_log_file(path.c_str(), "x")) << path;
    }
    for (const std::string& path : paths) {
        char* buf = nullptr;
        int len = 0;
        EXPECT_EQ(-1, read_activity_log_file(path.c_str(), &buf, &len)) << path;
        EXPECT_EQ(-1, read_checkmachine_file(path.c_str(), &buf, &len)) << path;
        EXPECT_EQ(nullptr, buf);
    }
    EXPECT_FALSE(fifoWatch.OpenedForWriting());
    EXPECT_FALSE(deviceWatch.OpenedForWriting());
    EXPECT_EQ("keep me\n", ReadFile(target));
    EXPECT_TRUE(Exists(symLink));
    EXPECT_TRUE(Exists(hard));
}

TEST(ActivityLogLock, HeldLockMakesWritersAndReadersGiveUp) {
    TempDir dir;
    std::string log = dir / "a.log";
    WriteFile(log, "1 1 old\n");
    auto holder = HoldLock(log);
    // Writer and reader try at the same time, each in a process of its own.
    pid_t writer = fork();
    if (writer == 0) _exit(write_activity_log_file2(log.c_str(), LOG_TYPE_INFO, 1, "new") == -2 ? 0 : 1);
    pid_t reader = fork();
    if (reader == 0) {
        char* buf = nullptr;
        int len = 0;
        _exit(read_activity_log_file(log.c_str(), &buf, &len) == -2 && !buf ? 0 : 1);
    }
    int ws = 0, rs = 0;
    waitpid(writer, &ws, 0);
    waitpid(reader, &rs, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0);
    EXPECT_EQ(0, holder->Finish());
    EXPECT_EQ("1 1 old\n", ReadFile(log));
}

#if defined(__x86_64__)
// A writer stopped between opening the log and asking for its lock (at the
// entry of its n-th lock call), while the holder lets go, or first consumes
// the file the way a reader does.
TEST(ActivityLogLock, WriterWaitsForTheLockAndFollowsARemovedFile) {
    for (bool consume : {false, true}) {
        TempDir dir;
        std::string log = dir / "a.log";
        WriteFile(log, "1 1 old\n");
        auto holder = HoldLock(log, consume);
        TracedChild writer([&] { return write_activity_log_file2(log.c_str(), LOG_TYPE_WARNING, 9, "new"); });
        ASSERT_TRUE(writer.RunToLockCall());  // first attempt: fails, the writer pauses
        ASSERT_TRUE(writer.RunToLockCall());  // second attempt, the file open again
        EXPECT_EQ(0, holder->Finish());
        EXPECT_EQ(0, writer.Finish());
        EXPECT_EQ(consume ? "3 9 new\n" : "1 1 old\n3 9 new\n", ReadFile(log)) << consume;
    }
}
#endif

TEST(ActivityLogLock, NoLineIsLostUnderAConcurrentReader) {
    TempDir dir;
    std::string log = dir / "a.log";
    std::string received = dir / "received";
    constexpr int kLines = 300;
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < kLines; ++i) {
            std::string text = "message " + std::to_string(i);
            if (write_activity_log_file2(log.c_str(), LOG_TYPE_INFO, i, text.c_str()) != 0) _exit(1);
        }
        _exit(0);
    }
    std::string writerDone = dir / "writer-done";
    pid_t reader = fork();
    if (reader == 0) {
        int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (;;) {
            bool done = Exists(writerDone);
            char* buf = nullptr;
            int len = 0;
            int rc = read_activity_log_file(log.c_str(), &buf, &len);
            if (rc > 0 && write(out, buf, rc) != rc) _exit(2);
            free(buf);
            if (rc < 0 && rc != -2) _exit(3);
            if (rc == 0 && done && !Exists(log)) break;
            usleep(2000);
        }
        close(out);
        _exit(0);
    }
    int ws = 0, rs = 0;
    waitpid(writer, &ws, 0);
    WriteFile(writerDone, "");
    waitpid(reader, &rs, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0);
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "1 " + std::to_string(i) + " message " + std::to_string(i) + "\n";
    EXPECT_EQ(expected, ReadFile(received));
}

TEST(ActivityLogMerge, AppendsThenRemovesTheSource) {
    TempDir dir;
    std::string from = dir / ".activitylog.log.tmp";
    std::string to = dir / "linuxtrovactivity.log";
    WriteFile(from, "1 0 from script\n3 5 warned\n");
    WriteFile(to, "1 1 job\n");
    EXPECT_EQ(0, update_activity_log_file(from.c_str(), to.c_str()));
    EXPECT_EQ("1 1 job\n1 0 from script\n3 5 warned\n\n", ReadFile(to));
    EXPECT_FALSE(Exists(from));
    // Missing and empty sources.
    EXPECT_EQ(0, update_activity_log_file(from.c_str(), to.c_str()));
    WriteFile(from, "");
    EXPECT_EQ(0, update_activity_log_file(from.c_str(), to.c_str()));
    EXPECT_FALSE(Exists(from));
    EXPECT_EQ(-1, update_activity_log_file(nullptr, to.c_str()));
    EXPECT_EQ(-1, update_activity_log_file(to.c_str(), to.c_str()));
}

TEST(ActivityLogMerge, FailedAppendKeepsTheSource) {
    TempDir dir;
    std::string from = dir / "from.log";
    WriteFile(from, "1 0 keep\n");
    std::string target = dir / "elsewhere";
    std::string to = dir / "to.log";
    ASSERT_EQ(0, symlink(target.c_str(), to.c_str()));
    EXPECT_EQ(-1, update_activity_log_file(from.c_str(), to.c_str()));
    EXPECT_EQ("1 0 keep\n", ReadFile(from));
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(-1, update_activity_log_file(from.c_str(), (dir / "no/dir/to.log").c_str()));
    EXPECT_EQ("1 0 keep\n", ReadFile(from));
}

TEST(CheckMachine, SizeLimit) {
    TempDir dir;
    std::string file = dir / ".checkmachinetxt";
    std::string fits(204798, 'c');
    WriteFile(file, fits);
    char* buf = nullptr;
    int len = 0;
    EXPECT_EQ(204798, read_checkmachine_file(file.c_str(), &buf, &len));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(204799, len);
    EXPECT_EQ(fits, std::string(buf));
    free(buf);
    EXPECT_FALSE(Exists(file));

    WriteFile(file, fits + "c");
    buf = nullptr;
    EXPECT_EQ(-2, read_checkmachine_file(file.c_str(), &buf, &len));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(204799u, ReadFile(file).size());
}

TEST(ActivityLogParse, ValidLinesOnly) {
    std::string text = "0 5 a\n1 x b\n1 0 c\n3 7 \n2 1 d";
    UINT32 count = 0;
    EXPECT_EQ(1, read_activity_log(text.data(), static_cast<int>(text.size()), nullptr, &count));
    EXPECT_EQ(1u, count);
    AgentActivityLog records[3];
    count = 3;
    EXPECT_EQ(1, read_activity_log(text.data(), static_cast<int>(text.size()), records, &count));
    EXPECT_EQ(1u, records[0].type);
    EXPECT_EQ(0u, records[0].errorCode);
    EXPECT_STREQ("c", records[0].message);
    EXPECT_EQ(0u, records[1].type);  // zeroed

    std::string two = "1 5 first\n2 2037 " + std::string(1500, 'l') + "\n";
    count = 1;
    EXPECT_EQ(-1, read_activity_log(two.data(), static_cast<int>(two.size()), records, &count));
    count = 2;
    EXPECT_EQ(2, read_activity_log(two.data(), static_cast<int>(two.size()), records, &count));
    EXPECT_EQ(2037u, records[1].errorCode);
    EXPECT_EQ(1023u, strlen(records[1].message));
    EXPECT_EQ(0, read_activity_log(nullptr, 5, records, &count));
    // Only the first size bytes count.
    EXPECT_EQ(1, read_activity_log(two.data(), 10, nullptr, nullptr));
}

TEST(ActivityLogSample, TestRoutineWritesReadsAndParses) {
    TempDir dir;
    std::string file = dir / "sample.log";
    char* argv[] = {const_cast<char*>("test"), file.data(), nullptr};
    EXPECT_EQ(0, test(2, argv));
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(-1, test(1, argv));
}

}  // namespace test_activitylog
