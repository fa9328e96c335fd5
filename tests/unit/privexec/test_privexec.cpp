// The pseudo-terminal runners against fake su/sudo programs first on PATH:
// result codes, time-outs, prompt limits, what is written to the terminal
// and what ends up in the output and the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logsandbox.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelprivexec.h"

namespace test_privexec {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// Drives the privileged runners against one fake script, linked as su, sudo and passprog. It also
// checks the text helpers ProcessSudoOutput and ParseSpecialUserAccount directly. Each case builds
// a fresh Fakes directory and makes its calls inside RunInChild, so PATH, logger and SIGCHLD
// changes stay in that child; CHILD_EXPECT failures surface as a non-zero exit. After the child
// ends, the parent reads back the fake's record files (answers, arguments, pids) and the log.
// kPassword is the answer the fake accepts through FAKE_PW, and it is searched for in the log to
// show it is never written there.
const char kPassword[] = "S3cr3t-pw-42";

// A directory with the fake programs (su, sudo, passprog) and their records.
class Fakes {
public:
    // Makes the three names in a fresh directory symlinks to the same script. The script check
    // throws before any link exists, so a missing fake never falls through to the system su or
    // sudo. A failed symlink is only an EXPECT, and the case goes on.
    Fakes() {
        std::string script = trovtest::SourceDir() + "/tests/unit/privexec/fakepty.sh";
        // Without the fake the real programs would run: refuse.
        if (access(script.c_str(), X_OK) != 0) throw std::runtime_error("missing " + script);
        for (const char* name : {"su", "sudo", "passprog"}) {
            std::string link = dir_ / name;
            EXPECT_EQ(0, symlink(script.c_str(), link.c_str()));
        }
    }
    const TempDir& dir() const { return dir_; }
    // Joins a name onto the fake directory, so fakes / "pid" names the pid file the fake writes.
    std::string operator/(const std::string& name) const { return dir_ / name; }
    // Each reader is called only after RunInChild returns, so the child has finished writing the
    // log and the fake's records.
    std::string Log() const { return ReadFile(dir_ / "run.log"); }
    std::string Got() const { return ReadFile(dir_ / "got"); }
    std::string Args(const char* name) const { return ReadFile(dir_ / (std::string("args.") + name)); }

    // In the child: the fakes first on PATH, the log in the directory.
    void Use(const char* mode) const {
        setenv("PATH", (dir_.path() + ":" + getenv("PATH")).c_str(), 1);
        setenv("FAKE_DIR", dir_.path().c_str(), 1);
        setenv("FAKE_PW", kPassword, 1);
        setenv("FAKE_MODE", mode, 1);
        // The log goes into the fake directory, so Log() in the parent can search it for the
        // password.
        ZELInitLogger((dir_ / "run.log").c_str(), 6);
    }

private:
    // One directory per Fakes, and every case builds its own, so records from one case cannot
    // satisfy the checks of the next.
    TempDir dir_;
};

// True when pid is gone or only a zombie of someone else's.
bool Gone(pid_t pid) {
    // Polls /proc up to 40 times, 50 ms apart, giving a process about two seconds to disappear
    // before it counts as still alive.
    for (int i = 0; i < 40; ++i) {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // An empty read is taken as the process having left /proc entirely.
        if (stat.empty()) return true;
        // The state letter is the first field after the command name. The last ')' is searched
        // because the name itself may hold parentheses, so "123 (a)b) Z ..." still puts 'Z' at
        // close + 2.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') {
            // A zombie of ours would mean we failed to reap it.
            if (waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD) return false;
            // waitpid failed with ECHILD, so the zombie belongs to another parent, and the runner
            // under test did reap its own child.
            return true;
        }
        usleep(50000);
    }
    // Still running after every poll: the runner left a live process behind.
    return false;
}

// atoi stops at the trailing newline, and an empty or missing file gives pid 0.
pid_t PidIn(const std::string& path) { return (pid_t)atoi(ReadFile(path).c_str()); }

}  // namespace

// One row per behaviour of SuperExecuteCmdEx. Each failure has its own code, for example -5 for no
// output and -9 for a time-out, so any change to the runner's codes shows here.
TEST(SuRunner, ResultTable) {
    struct Case {
        const char* name;
        const char* mode;
        const char* user;
        const char* pwd;
        const char* cmd;
        int block, timeout, wait;  // wait: shortened terminal waits (0 = normal)
        int result;
        const char* output;  // null: not checked
        const char* got;     // what the fake read as answers
    } cases[] = {
        {"password accepted", "ok", "tv", kPassword, "echo hello; exit 0", 1, 10, 0, 0, "hello", "S3cr3t-pw-42\n"},
        {"exit status", "ok", "tv", kPassword, "echo bye; exit 7", 1, 10, 0, 7, "bye", "S3cr3t-pw-42\n"},
        {"wrong password", "ok", "tv", "nope", "true", 1, 10, 0, 1, "su: Authentication failure", "nope\n"},
        {"prompt with echo on is not answered", "echo-on", "tv", kPassword, "true", 1, 10, 0, 1, "Password: \r\nno answer", ""},
        {"no prompt (root)", "no-prompt", "tv", kPassword, "echo as-root", 1, 10, 0, 0, "as-root", ""},
        {"no output at all", "silent", "tv", kPassword, "true", 1, 10, 1, -5, "", ""},
        {"time-out", "hang", "tv", kPassword, "true", 1, 2, 1, -9, "", "S3cr3t-pw-42\n"},
        {"must change password", "change", "tv", kPassword, "true", 1, 2, 1, 1, "1", nullptr},
        {"killed by a signal", "signal", "tv", kPassword, "true", 1, 10, 0, -7, "", "S3cr3t-pw-42\n"},
        {"not waiting", "ok", "tv", kPassword, "true", 0, 10, 0, 0, nullptr, nullptr},
        {"reaped before the time-out", "ok", "tv", kPassword, "sleep 1; exit 3", 1, 3, 0, 3, "", "S3cr3t-pw-42\n"},
        {"user that looks like an option", "ok", "-c", kPassword, "true", 1, 10, 0, -1, "", nullptr},
        {"no user", "ok", nullptr, kPassword, "true", 1, 10, 0, -1, "", nullptr},
        {"no password", "ok", "tv", nullptr, "true", 1, 10, 0, -1, "", nullptr},
        {"command too long", "ok", "tv", kPassword, nullptr, 1, 10, 0, -1, "", nullptr},
    };
    // 3005 characters; rows with a null cmd use it and expect -1 with no program started.
    std::string longCommand = "echo " + std::string(3000, 'x');
    for (const Case& c : cases) {
        Fakes fakes;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use(c.mode);
            SetPtyOutputWait(c.wait);
            char out[256];
            // Pre-filled with 'q' so that a checked output must be written and terminated by the
            // runner; an untouched buffer would read as 255 'q's and fail the compare.
            memset(out, 'q', sizeof out);
            out[255] = 0;
            const char* cmd = c.cmd ? c.cmd : longCommand.c_str();
            int rc = SuperExecuteCmdEx(c.user, c.pwd, cmd, c.block, c.timeout, out, sizeof out);
            if (rc != c.result) fprintf(stderr, "%s: result %d\n", c.name, rc);
            CHILD_EXPECT(rc == c.result);
            // Output is compared only for non-negative results; error rows leave the buffer's
            // content unchecked.
            if (c.output && c.result >= 0) {
                if (std::string(out) != c.output) fprintf(stderr, "%s: output [%s]\n", c.name, out);
                CHILD_EXPECT(std::string(out) == c.output);
            }
            // A blocking call leaves no child behind, killed or not.
            if (c.block == 1 && trovtest::Exists(fakes / "pid")) CHILD_EXPECT(Gone(PidIn(fakes / "pid")));
            // childpid is a process the fake started; it must be gone whatever the blocking mode.
            if (trovtest::Exists(fakes / "childpid")) CHILD_EXPECT(Gone(PidIn(fakes / "childpid")));
            return 0;
        }));
        if (c.got) {
            EXPECT_EQ(c.got, fakes.Got());
        }
        // -1 marks arguments rejected before any start, which is shown by the fake never writing
        // its pid file.
        if (c.result == -1) {
            EXPECT_FALSE(trovtest::Exists(fakes / "pid")) << "nothing may start";
        }
        std::string log = fakes.Log();
        // This compares pointers, so only rows built with kPassword itself are checked; "nope" and
        // null rows are skipped.
        if (c.pwd == kPassword) {
            EXPECT_EQ(std::string::npos, log.find(kPassword)) << "password in the log";
        }
    }
}

// Fixes the su argument vector: user, then -mc, then the command text.
TEST(SuRunner, CommandLineAndEnvironment) {
    // Without LD_LIBRARY_PATH the command goes to su as it is.
    {
        Fakes fakes;
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use("ok");
            unsetenv("LD_LIBRARY_PATH");
            // Both calls pass no output buffer, so a null out with size 0 must be accepted.
            CHILD_EXPECT(SuperExecuteCmdEx("tv", kPassword, "id -u", 1, 10, nullptr, 0) == 0);
            CHILD_EXPECT(SuperExecuteCmdEx("tv", kPassword, nullptr, 1, 10, nullptr, 0) == 0);
            return 0;
        }));
        EXPECT_EQ("tv\n-mc\nid\n", fakes.Args("su"));  // the last call: "id" for no command
    }
    // With it, both variables are exported in front of the command, quoted
    // so that their text stays text.
    Fakes fakes;
    // The value holds a double quote, a command substitution, a single quote and a touch of a
    // marker file. Any break in the quoting would let the shell create "pwned", which is checked
    // after the child ends.
    std::string odd = "/opt/kit\"; touch " + (fakes / "pwned") + "; echo \"$(id)'";
    char out[512] = {};
    EXPECT_EQ(0, RunInChild([&] {
        // A PATH of known length: the caller's may be long enough to
        // overflow the output.
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        fakes.Use("ok");
        setenv("LD_LIBRARY_PATH", odd.c_str(), 1);
        CHILD_EXPECT(SuperExecuteCmdEx("tv", kPassword, "printf '%s|%s' \"$LD_LIBRARY_PATH\" \"$PATH\"", 1, 10,
                                       out, sizeof out) == 0);
        // Use ran after the fixed PATH was set, so getenv returns the fake directory plus that
        // PATH. The runner must export it with the system directories appended in this order.
        std::string expected = odd + "|" + getenv("PATH") + ":/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin";
        if (std::string(out) != expected) fprintf(stderr, "[%s]\n[%s]\n", out, expected.c_str());
        CHILD_EXPECT(std::string(out) == expected);
        return 0;
    }));
    EXPECT_FALSE(trovtest::Exists(fakes / "pwned"));
    // The export line opens the su command, with the odd value kept inside single quotes.
    EXPECT_EQ(0u, fakes.Args("su").find("tv\n-mc\nexport LD_LIBRARY_PATH='/opt/kit\"; touch "));
}

// Covers su being absent and output far larger than the buffer.
TEST(SuRunner, MissingProgramAndBigOutput) {
    {
        TempDir empty;
        EXPECT_EQ(0, RunInChild([&] {
            // With PATH pointing at an empty directory no su exists; the runner must return -3 and
            // log the failure.
            ZELInitLogger((empty / "run.log").c_str(), 5);
            setenv("PATH", empty.path().c_str(), 1);
            CHILD_EXPECT(SuperExecuteCmdEx("tv", kPassword, "true", 1, 10, nullptr, 0) == -3);
            return 0;
        }));
        EXPECT_NE(std::string::npos, ReadFile(empty / "run.log").find("failed to execute cmd:"));
    }
    // Far more output than the terminal buffers: no dead-lock, the output
    // keeps its beginning.
    Fakes fakes;
    EXPECT_EQ(0, RunInChild([&] {
        fakes.Use("ok");
        char out[1024];
        // About 400005 bytes of output against a 1024-byte buffer. The 30 s limit leaves room to
        // drain it all through the terminal.
        int rc = SuperExecuteCmdEx("tv", kPassword, "printf start; head -c 400000 /dev/zero | tr '\\0' x", 1, 30, out,
                                   sizeof out);
        if (rc != 0) fprintf(stderr, "big output: %d\n%s", rc, fakes.Log().c_str());
        CHILD_EXPECT(rc == 0);

        // More than 1000 characters shows the buffer was filled, not cut at the first read; at
        // most 1023 leaves room for the terminator.
        CHILD_EXPECT(strlen(out) > 1000 && strlen(out) <= 1023);
        CHILD_EXPECT(strncmp(out, "startxxx", 8) == 0);
        return 0;
    }));
}

// The runner may change SIGCHLD handling while it waits, but it must put back exactly what the
// caller installed.
TEST(SuRunner, CallersSigchldHandlerIsKept) {
    Fakes fakes;
    EXPECT_EQ(0, RunInChild([&] {
        fakes.Use("ok");
        struct sigaction sa = {};
        // A lambda without captures converts to a plain function pointer, so the handler can be
        // compared by address afterwards.
        sa.sa_handler = [](int) {};
        sa.sa_flags = SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        CHILD_EXPECT(SuperExecuteCmdEx("tv", kPassword, "exit 4", 1, 10, nullptr, 0) == 4);
        struct sigaction now = {};
        sigaction(SIGCHLD, nullptr, &now);
        CHILD_EXPECT(now.sa_handler == sa.sa_handler);
        // The mask checks both flags: SA_NOCLDSTOP must still be set and SA_RESTART must not have
        // been added.
        CHILD_EXPECT((now.sa_flags & (SA_NOCLDSTOP | SA_RESTART)) == SA_NOCLDSTOP);
        return 0;
    }));
}

namespace {
// Runs the fake as "sudo" through the sudo runner with the given arguments.
int RunSudoRunner(std::vector<std::string> args, const char* pwd, int block, int timeout, char* out, int outSize) {
    // args is taken by value and outlives the call, so the char pointers into its strings stay
    // valid; the trailing null ends the vector.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ExecuteCmdInteractively(argv.data(), pwd, block, timeout, out, outSize);
}
}  // namespace

// Same pattern for ExecuteCmdInteractively, with the fake running as sudo -E sh -c.
TEST(SudoRunner, ResultTable) {
    struct Case {
        const char* name;
        const char* mode;
        const char* pwd;
        int block, timeout, wait;
        int result;
        const char* output;
        const char* got;
    } cases[] = {
        {"password accepted", "sudo-ok", kPassword, 1, 10, 0, 0, "hello", "S3cr3t-pw-42\n"},
        {"no password: a newline", "sudo-ok", nullptr, 1, 10, 0, 1, "Sorry, try again.", "\n"},
        {"warning line dropped", "warning", kPassword, 1, 10, 0, 0, "hello", "S3cr3t-pw-42\n"},
        {"retry prompt not answered", "retry", kPassword, 1, 10, 0, 1, nullptr, "S3cr3t-pw-42\n"},
        {"at most four answers", "many", kPassword, 1, 20, 0, 9, nullptr,
         "S3cr3t-pw-42\nS3cr3t-pw-42\nS3cr3t-pw-42\nS3cr3t-pw-42\n"},
        {"prompt with echo on", "echo-on", kPassword, 1, 10, 0, 1, "Password: \r\nno answer", ""},
        {"time-out", "hang", kPassword, 1, 2, 1, -8, nullptr, "S3cr3t-pw-42\n"},
        {"must change password", "change-quiet", kPassword, 1, 2, 1, 1, "1", "S3cr3t-pw-42\n"},
        {"killed by a signal", "signal", kPassword, 1, 10, 0, -10, nullptr, "S3cr3t-pw-42\n"},
        {"no output, not waiting", "silent", kPassword, 0, 10, 1, 0, nullptr, ""},
        {"no output, waiting", "silent", kPassword, 1, 2, 1, -8, nullptr, ""},
    };
    // The "at most four answers" row shows the prompt limit: the fake asks more often, yet it gets
    // exactly four passwords and exits with 9.
    for (const Case& c : cases) {
        Fakes fakes;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use(c.mode);
            SetPtyOutputWait(c.wait);
            char out[256] = {};
            int rc = RunSudoRunner({"sudo", "-E", "sh", "-c", "echo hello"}, c.pwd, c.block, c.timeout, out,
                                   sizeof out);
            if (rc != c.result) fprintf(stderr, "%s: result %d\n", c.name, rc);
            CHILD_EXPECT(rc == c.result);
            if (c.output) {
                if (std::string(out) != c.output) fprintf(stderr, "%s: output [%s]\n", c.name, out);
                CHILD_EXPECT(std::string(out) == c.output);
            }
            // Skipped only for the non-blocking row; every blocking row must leave no fake
            // running.
            if (c.block == 1) CHILD_EXPECT(Gone(PidIn(fakes / "pid")));
            if (trovtest::Exists(fakes / "childpid")) CHILD_EXPECT(Gone(PidIn(fakes / "childpid")));
            return 0;
        }));
        if (c.got) {
            EXPECT_EQ(c.got, fakes.Got());
        }
        std::string log = fakes.Log();
        // Unlike the su table, this check runs for every row, including the ones with a null
        // password.
        EXPECT_EQ(std::string::npos, log.find(kPassword)) << "password in the log";
        // The log may record the answer's length, 12 for "S3cr3t-pw-42", but never its text.
        if (c.pwd == kPassword && c.got && *c.got) {
            EXPECT_NE(std::string::npos, log.find("write password to tty: 12\n"));  // the length only
        }
    }
}

// Covers rejected argument vectors and a program that cannot be found.
TEST(SudoRunner, BadVectorsAndMissingProgram) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "run.log").c_str(), 5);
        CHILD_EXPECT(ExecuteCmdInteractively(nullptr, kPassword, 1, 10, nullptr, 0) == -1);
        char empty[] = "";
        char* argv[] = {empty, nullptr};
        // An argument vector whose program name is empty counts like a null vector and gives -1,
        // logged with the message checked below.
        CHILD_EXPECT(ExecuteCmdInteractively(argv, kPassword, 1, 10, nullptr, 0) == -1);
        // A program that is not found gives 127, not -1.
        CHILD_EXPECT(RunSudoRunner({"/no/such/program", "arg"}, kPassword, 1, 10, nullptr, 0) == 127);
        CHILD_EXPECT(RunSudoRunner({"sh", "-c", std::string(3000, 'x')}, kPassword, 1, 10, nullptr, 0) == -1);
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "run.log").find("argment is empty.\n"));
}

// Covers ExecuteCmdEx and ExecuteCmdInteractivelyEx2 against passprog, which asks for the
// passphrase twice.
TEST(PassPhraseRunners, ResultTable) {
    struct Case {
        const char* name;
        const char* mode;
        int ex2;  // 0: ExecuteCmdEx, 1: ExecuteCmdInteractivelyEx2
        int block, timeout;
        int result;
        const char* got;
    } cases[] = {
        {"both prompts answered", "passphrase", 0, 1, 10, 0, "S3cr3t-pw-42\nS3cr3t-pw-42\n"},
        {"prompt with echo on gets nothing", "echo-on", 0, 1, 10, 1, ""},
        {"time-out kills", "silent", 0, 1, 2, -4, ""},
        {"Ex2 both prompts", "passphrase", 1, 1, 10, 0, "S3cr3t-pw-42\nS3cr3t-pw-42\n"},
        {"Ex2 echo on", "echo-on", 1, 1, 10, 1, ""},
        {"Ex2 time-out kills", "silent", 1, 1, 2, -6, ""},
        {"Ex2 not waiting", "passphrase", 1, 0, 10, 0, nullptr},
    };
    for (const Case& c : cases) {
        Fakes fakes;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use(c.mode);
            SetPtyOutputWait(2);
            int rc;
            if (c.ex2) {
                std::string prog = "passprog";
                char* argv[] = {prog.data(), nullptr};
                rc = ExecuteCmdInteractivelyEx2(argv, kPassword, c.block, c.timeout, nullptr, 0);
            } else {
                // This path always passes block 1, so the row's block value only affects which pid
                // checks run.
                rc = ExecuteCmdEx(kPassword, "passprog", 1, c.timeout, nullptr, 0);
            }
            if (rc != c.result) fprintf(stderr, "%s: result %d\n", c.name, rc);
            CHILD_EXPECT(rc == c.result);
            // Skipped for "Ex2 not waiting", whose call may return before passprog ends.
            if (c.block == 1) CHILD_EXPECT(Gone(PidIn(fakes / "pid")));
            return 0;
        }));
        if (c.got) {
            EXPECT_EQ(c.got, fakes.Got());
        }
        EXPECT_EQ(std::string::npos, fakes.Log().find(kPassword));
    }
    // Null command or vector gives -1 from all three entry points, including
    // ExecuteCmdInteractivelyEx.
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "run.log").c_str(), 5);
        CHILD_EXPECT(ExecuteCmdInteractivelyEx(nullptr, kPassword, 1) == -1);
        CHILD_EXPECT(ExecuteCmdInteractivelyEx2(nullptr, kPassword, 1, 1, nullptr, 0) == -1);
        CHILD_EXPECT(ExecuteCmdEx(kPassword, nullptr, 1, 1, nullptr, 0) == -1);
        return 0;
    }));
}

// With only "which" on PATH, sudo cannot be found: every front end returns 127, uid stays
// untouched, and no fake starts.
TEST(SudoFrontEnd, NoSudoInstalled) {
    Fakes fakes;
    TempDir path;
    // tr strips the newline from the found path, so the link points at the real which binary.
    ASSERT_EQ(0, symlink(trovtest::ShOutput("command -v which | tr -d '\\n'").c_str(), (path / "which").c_str()));
    EXPECT_EQ(0, RunInChild([&] {
        fakes.Use("ok");
        setenv("PATH", path.path().c_str(), 1);
        CHILD_EXPECT(SudoExecuteCmdEx(kPassword, "true", 1, 10, nullptr, 0) == 127);
        CHILD_EXPECT(SuperExecuteCmd("", kPassword, "true", 1, nullptr, 0) == 127);
        int uid = -1;
        CHILD_EXPECT(CheckRootUser("", "", uid) == 127);
        CHILD_EXPECT(uid == -1);
        return 0;
    }));
    EXPECT_FALSE(trovtest::Exists(fakes / "pid"));
}

// Fixes the sudo argument vector built from TARGET_WORK_DIR, LD_LIBRARY_PATH and the command.
TEST(SudoFrontEnd, ArgumentVectorTable) {
    struct Case {
        const char* name;
        bool kitExists;
        const char* ldPath;  // null: unset
        const char* cmd;
        std::string args;    // after "sudo"; PATH in place of @PATH@
    } cases[] = {
        {"no kit directory", false, "/opt/lib", "echo hi", "-E\nPATH=/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin\nsh\n-c\necho hi\n"},
        {"kit directory", true, "/opt/lib", "echo hi",
         "-E\nLD_LIBRARY_PATH=/opt/lib\nPATH=@PATH@:/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin\nsh\n-c\necho hi\n"},
        {"kit directory, no LD_LIBRARY_PATH", true, nullptr, "echo hi",
         "-E\nPATH=@PATH@:/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin\nsh\n-c\necho hi\n"},
        {"no command", true, "/opt/lib", nullptr, "-v\n"},
    };
    for (const Case& c : cases) {
        Fakes fakes;
        TempDir work;
        // The kit directory decides everything. Without it, only a fixed PATH is passed; with it,
        // the caller's PATH leads, and LD_LIBRARY_PATH follows when set.
        if (c.kitExists) mkdir((work / "linux-trov-client").c_str(), 0755);
        std::string path;
        char out[64] = {};
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use("sudo-ok");
            setenv("TARGET_WORK_DIR", work.path().c_str(), 1);
            if (c.ldPath) setenv("LD_LIBRARY_PATH", c.ldPath, 1);
            else unsetenv("LD_LIBRARY_PATH");
            CHILD_EXPECT(SudoExecuteCmdEx(kPassword, c.cmd, 1, 10, out, sizeof out) == 0);
            // The child's PATH differs from the parent's because Use prepends the fake directory,
            // so it is saved for the substitution below.
            trovtest::WriteFile(fakes / "path", getenv("PATH"));
            return 0;
        })) << c.name;
        std::string expected = c.args;
        size_t at = expected.find("@PATH@");
        // 6 is the length of "@PATH@".
        if (at != std::string::npos) expected.replace(at, 6, ReadFile(fakes / "path"));
        EXPECT_EQ(expected, fakes.Args("sudo")) << c.name;
        // Every row, including the bare "-v" for no command, answers the password exactly once.
        EXPECT_EQ("S3cr3t-pw-42\n", fakes.Got()) << c.name;
    }
}

// A non-empty user goes through su; an empty or null user goes through sudo.
TEST(SudoFrontEnd, SuOrSudo) {
    struct Case {
        const char* user;
        const char* ran;
    } cases[] = {{"tv", "su"}, {"", "sudo"}, {nullptr, "sudo"}};
    for (const Case& c : cases) {
        Fakes fakes;
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use("ok");
            char out[64] = {};
            CHILD_EXPECT(SuperExecuteCmd(c.user, kPassword, "echo via", 1, out, sizeof out) == 0);
            CHILD_EXPECT(std::string(out) == "via");
            return 0;
        }));
        EXPECT_TRUE(trovtest::Exists(fakes / (std::string("args.") + c.ran))) << c.ran;
        // Exactly one answer line: the chosen program was prompted once.
        EXPECT_EQ(1u, trovtest::SplitLines(fakes.Got()).size());
    }
}

// uid starts at -7, so an unchanged value shows CheckRootUser did not assign it. FAKE_UID is what
// the fake prints for "id -u", and FAKE_SUDO_N decides the sudo -n fallback.
TEST(RootCheck, ResultTable) {
    struct Case {
        const char* name;
        const char* user;
        const char* pwd;
        const char* mode;    // su, or sudo -v
        const char* sudoN;   // sudo -n true
        const char* uidText; // what "id -u" prints
        int result;
        int uid;             // -7: unchanged
    } cases[] = {
        {"su to root", "tv", kPassword, "print-uid", "fail", "0", 0, 0},
        {"su to an ordinary account", "tv", kPassword, "print-uid", "fail", "1234", 0, 1234},
        {"su prints no number", "tv", kPassword, "print-uid", "fail", "uid=0(root)", -2, -7},
        {"su refuses the password", "tv", "wrong", "print-uid", "fail", "0", 1, -7},
        {"su account must change password", "tv", kPassword, "change", "fail", "0", 1, -7},
        {"sudo -v with password", "", kPassword, "sudo-ok", "fail", "", 0, 0},
        {"sudo -v refuses the password", "", "wrong", "sudo-ok", "fail", "", 1, -7},
        {"sudo -v fails without password, sudo -n works", "", "", "fail", "pass", "", 0, 0},
        {"sudo -v fails without password, sudo -n fails", "", "", "fail", "fail", "", 1, -7},
        {"sudo -v fails without password (null), sudo -n fails", nullptr, nullptr, "fail", "fail", "", 1, -7},
    };
    // For example, "uid=0(root)" is not a plain number, so the call gives -2 and leaves uid at -7.
    // When sudo -v fails without a password but sudo -n passes, the result is 0 with uid 0.
    for (const Case& c : cases) {
        Fakes fakes;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, RunInChild([&] {
            fakes.Use(c.mode);
            SetPtyOutputWait(3);
            setenv("FAKE_SUDO_N", c.sudoN, 1);
            setenv("FAKE_UID", c.uidText, 1);
            int uid = -7;
            int rc = CheckRootUser(c.user, c.pwd, uid);
            if (rc != c.result || uid != c.uid) fprintf(stderr, "%s: result %d uid %d\n", c.name, rc, uid);
            CHILD_EXPECT(rc == c.result);
            CHILD_EXPECT(uid == c.uid);
            return 0;
        }));
        EXPECT_EQ(std::string::npos, fakes.Log().find(kPassword));
    }
}

// The rows show the rules. Only a first line starting with Warning:, warning: or Error: is
// dropped, and only when more lines follow. Surrounding blanks and carriage returns are trimmed,
// so "  \r\n0\r\n" becomes "0".
TEST(SudoOutput, CleaningTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Warning: x\n0", "0"},
        {"0", "0"},
        {"  \r\n0\r\n", "0"},
        {"warning: lower case\r\n  1000 \r\n", "1000"},
        {"Error: e\nline2\nline3", "line2\nline3"},
        {"Error: only one line", "Error: only one line"},
        {"Warning: a\nWarning: b\n5", "Warning: b\n5"},
        {"normal\nWarning: later", "normal\nWarning: later"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Every input fits the 64-byte buffer with its terminator.
        strcpy(buf, c.in);
        EXPECT_EQ(0, ProcessSudoOutput(buf, sizeof buf)) << c.in;
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    // The last byte is treated as the end, so four unterminated bytes come back as "abc".
    char small[4] = {'a', 'b', 'c', 'd'};  // not terminated within its size
    EXPECT_EQ(0, ProcessSudoOutput(small, sizeof small));
    EXPECT_STREQ("abc", small);
    // A null buffer or a zero size gives -1.
    EXPECT_EQ(-1, ProcessSudoOutput(nullptr, 10));
    EXPECT_EQ(-1, ProcessSudoOutput(small, 0));
}

// Rows show the split: user is "nonroot<TAB>root" and password is "pw1<NEWLINE>pw2". A password
// without a newline serves both accounts, and a user without a tab leaves the root user empty.
TEST(SpecialAccount, SplitTable) {
    struct Case {
        const char* user;
        const char* pwd;
        const char* nonRootUser;
        const char* nonRootPwd;
        const char* rootUser;
        const char* rootPwd;
    } cases[] = {
        {"backup\troot", "pw1\npw2", "backup", "pw1", "root", "pw2"},
        {"backup\troot", "same", "backup", "same", "root", "same"},
        {"backup", "pw1\npw2", "backup", "pw1", "", "pw2"},
        {"averyveryverylongname\tadmin", "p", "averyveryverylon", "p", "admin", "p"},
    };
    for (const Case& c : cases) {
        // u holds 17 bytes, so "averyveryverylongname" is cut to its first 16 characters,
        // "averyveryverylon".
        char u[17] = {}, p[64] = {}, ru[64] = {}, rp[64] = {};
        EXPECT_EQ(0, ParseSpecialUserAccount(c.user, c.pwd, u, sizeof u, p, sizeof p, ru, sizeof ru, rp, sizeof rp));
        EXPECT_STREQ(c.nonRootUser, u);
        EXPECT_STREQ(c.nonRootPwd, p);
        EXPECT_STREQ(c.rootUser, ru);
        EXPECT_STREQ(c.rootPwd, rp);
    }
    char b[8];
    // A null output buffer, a null user or a zero size each give -1.
    EXPECT_EQ(-1, ParseSpecialUserAccount("u", "p", nullptr, 8, b, 8, b, 8, b, 8));
    EXPECT_EQ(-1, ParseSpecialUserAccount(nullptr, "p", b, 8, b, 8, b, 8, b, 8));
    EXPECT_EQ(-1, ParseSpecialUserAccount("u", "p", b, 0, b, 8, b, 8, b, 8));
}

}  // namespace test_privexec
