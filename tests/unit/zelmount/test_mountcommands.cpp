// Argument vectors, CIFS/S3 option texts and the retry ladder of the mount
// programs, with a runner that records instead of running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/mount.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelmount.h"

namespace test_mountcommands {

using trov::mnt::CifsMount;
using trov::mnt::CifsOptionInput;
using Argv = std::vector<std::string>;

// Each case feeds a release string to ParseKernelRelease. The number parse stops at the first
// non-digit, so "4.18.0-80" gives patch 0 and "2.6.32-754" gives 32. A missing patch field reads
// as 0, as in "5.4". Fewer than two numbers returns -1, yet the outputs are still written: "6"
// gives 6, 0, 0, and "" gives all zeros.
TEST(KernelVersion, ReleaseTexts) {
    struct Case {
        const char* release;
        int rc, major, minor, patch;
    } cases[] = {
        {"4.18.0-80.el8.x86_64", 0, 4, 18, 0}, {"3.10.0-1160.el7", 0, 3, 10, 0}, {"2.6.32-754", 0, 2, 6, 32},
        {"6.1.0-18-amd64", 0, 6, 1, 0},         {"5.4", 0, 5, 4, 0},             {"6", -1, 6, 0, 0},
        {"", -1, 0, 0, 0},                      {"linux", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The -1 start values would show through if the parser left any output untouched, so every
        // case proves all three are written.
        int a = -1, b = -1, p = -1;
        EXPECT_EQ(c.rc, trov::mnt::ParseKernelRelease(c.release, &a, &b, &p)) << c.release;
        EXPECT_EQ(c.major, a) << c.release;
        EXPECT_EQ(c.minor, b) << c.release;
        EXPECT_EQ(c.patch, p) << c.release;
    }
    // GetKernelVersion reads the running kernel, so only a lower bound on the major number can be
    // checked; a null output pointer must make it return -1.
    int a, b, p;
    EXPECT_EQ(0, GetKernelVersion(&a, &b, &p));
    EXPECT_GE(a, 2);
    EXPECT_EQ(-1, GetKernelVersion(nullptr, &b, &p));
}

// NfsMountArgv returns separate arguments. "-n" appears only when the third argument is true. "-w"
// follows the mount point in every case. "-o" and the option text are added when the option
// pointer is non-null, even for an empty text. A host text holding ';' stays one element, handed
// over unchanged.
TEST(NfsCommand, ArgumentVectors) {
    EXPECT_EQ((Argv{"mount", "-n", "host:/export", "/ZEL_ROOT/", "-w", "-o", "vers=3"}),
              trov::mnt::NfsMountArgv("host:/export", "/ZEL_ROOT/", true, "vers=3"));
    EXPECT_EQ((Argv{"mount", "host:/export", "/mnt/x", "-w"}),
              trov::mnt::NfsMountArgv("host:/export", "/mnt/x", false, nullptr));
    // A set but empty option variable still gives its "-o".
    EXPECT_EQ((Argv{"mount", "h:/e; rm -rf /", "/m", "-w", "-o", ""}),
              trov::mnt::NfsMountArgv("h:/e; rm -rf /", "/m", false, ""));
}

// CifsOptionInput is filled positionally. In these cases a true first flag drops the cache
// setting, a true second flag swaps "cache=none" for "directio", and a true fourth flag adds
// "nocase". The user text is split at a separator after its first character: "DOM\\bob" gives DOM
// and bob. A leading separator gives an empty domain and keeps "/bob" whole. A null user writes no
// domain or user entry, an empty user writes neither but leaves a trailing comma, and extra
// options come last.
TEST(CifsOptions, Texts) {
    struct Case {
        const char* name;
        CifsOptionInput in;
        const char* options;
    } cases[] = {
        {"backup, newer kernel, DOM\\bob", {false, false, nullptr, false, "DOM\\bob", nullptr},
         "rw,cache=none,domainname=DOM,username=bob"},
        {"backup, older kernel", {false, true, nullptr, false, "DOM\\bob", nullptr},
         "rw,directio,domainname=DOM,username=bob"},
        {"restore", {true, true, nullptr, false, "bob", nullptr}, "rw,domainname=,username=bob"},
        {"leading separator", {false, false, nullptr, false, "/bob", nullptr},
         "rw,cache=none,domainname=,username=/bob"},
        {"slash before backslash", {false, false, nullptr, false, "a\\b/c", nullptr},
         "rw,cache=none,domainname=a\\b,username=c"},
        {"port, share, extra", {false, false, "445", true, "D/u", "sec=krb5"},
         "rw,cache=none,port=445,nocase,domainname=D,username=u,sec=krb5"},
        {"no user", {false, false, "", false, "", ""}, "rw,cache=none,port=,"},
        {"extra list", {true, false, nullptr, false, nullptr, "uid=0,gid=0"}, "rw,uid=0,gid=0"},
    };
    for (const Case& c : cases) {
        std::string options, reason;
        // ASSERT rather than EXPECT, so a refused input ends the test before its options text is
        // compared.
        ASSERT_TRUE(trov::mnt::BuildCifsOptions(c.in, options, reason)) << c.name;
        EXPECT_EQ(c.options, options) << c.name;
    }
}

// A comma or newline in a single value would add or split entries in the comma-separated list, so
// BuildCifsOptions returns false and names the field in reason: "user" or "domain" after the
// split, or "port". The extra text may hold commas, as "uid=0,gid=0" above shows, but a newline
// there is refused as "mount option".
TEST(CifsOptions, ValuesThatWouldBreakTheListAreRefused) {
    struct Case {
        CifsOptionInput in;
        const char* reason;
    } cases[] = {
        {{false, false, nullptr, false, "bob,uid=0", nullptr}, "user"},
        {{false, false, nullptr, false, "DOM,x=1\\bob", nullptr}, "domain"},
        {{false, false, "445,sec=none", false, "bob", nullptr}, "port"},
        {{false, false, nullptr, false, "bob\nx", nullptr}, "user"},
        {{false, false, nullptr, false, "bob", "a\nb"}, "mount option"},
    };
    for (const Case& c : cases) {
        std::string options, reason;
        EXPECT_FALSE(trov::mnt::BuildCifsOptions(c.in, options, reason)) << c.reason;
        EXPECT_EQ(c.reason, reason);
    }
}

// SafeCommandArgument accepts spaces and shell characters, but refuses null, empty, a newline and
// a leading '-' that the mount program would read as an option. SafeOptionValue accepts empty text
// and '=', but refuses a comma or a tab.
TEST(ArgumentChecks, CommandArgumentsAndOptionValues) {
    EXPECT_TRUE(trov::mnt::SafeCommandArgument("/mnt/x y"));
    EXPECT_TRUE(trov::mnt::SafeCommandArgument("host:/e;$(reboot)"));
    EXPECT_FALSE(trov::mnt::SafeCommandArgument("-oremount"));
    EXPECT_FALSE(trov::mnt::SafeCommandArgument(""));
    EXPECT_FALSE(trov::mnt::SafeCommandArgument(nullptr));
    EXPECT_FALSE(trov::mnt::SafeCommandArgument("/a\nb"));
    EXPECT_TRUE(trov::mnt::SafeOptionValue(""));
    EXPECT_TRUE(trov::mnt::SafeOptionValue("bob=x"));
    EXPECT_FALSE(trov::mnt::SafeOptionValue("a,b"));
    EXPECT_FALSE(trov::mnt::SafeOptionValue("a\tb"));
}

namespace {

// Replaces the process runner. runner() returns a lambda capturing this, so the Recorder must
// outlive every call made through it. Each call logs its argument vector and standard-input text,
// then answers with the next preset result.
struct Recorder {
    // With results {32, 0}, the first call returns 32, the second 0, and the third and later calls
    // return 1.
    std::vector<int> results;  // per call; 1 once they run out
    std::vector<Argv> calls;
    std::vector<std::string> inputs;
    trov::mnt::MountRunner runner() {
        return [this](const Argv& argv, const std::string& input) {
            calls.push_back(argv);
            inputs.push_back(input);
            // calls already holds this call, so calls.size() - 1 is its zero-based index, and
            // results is read only while that index is in range.
            return calls.size() <= results.size() ? results[calls.size() - 1] : 1;
        };
    }
    // Every ladder call checked below ends with the option text after "-o", so back() gives what
    // each attempt tried.
    std::vector<std::string> options() const {
        std::vector<std::string> o;
        for (const Argv& a : calls) o.push_back(a.back());
        return o;
    }
};

// Share, mount point and password are fixed, so the ladder cases differ only in options and the
// older-kernel flag. hide keeps its default, which the ladder test shows adds no "-n".
CifsMount Cifs(const std::string& options, bool older) {
    CifsMount m;
    m.program = "mount.cifs";
    m.location = "//srv/share";
    m.mountPoint = "/ZEL_ROOT/";
    m.options = options;
    m.olderKernel = older;
    m.password = "s3cret";
    return m;
}

}  // namespace

// RunCifsLadder tries the given options, then adds ",sec=ntlmssp", then ",vers=2.1", then both. It
// stops at the first zero status, and otherwise returns the last one: {32,32,32,13} gives 13 after
// four calls. On an older kernel only the first two steps run. Options already holding a sec=
// entry, in any letter case, get one attempt. An existing vers= entry does not shorten the ladder.
TEST(CifsLadder, AttemptsByKernelAndResult) {
    const std::string base = "rw,cache=none,domainname=DOM,username=bob";
    const std::string old = "rw,directio,domainname=DOM,username=bob";
    struct Case {
        const char* name;
        std::string options;
        bool older;
        std::vector<int> results;
        int status;
        std::vector<std::string> attempts;
    } cases[] = {
        {"newer, all fail", base, false, {32, 32, 32, 13}, 13,
         {base, base + ",sec=ntlmssp", base + ",vers=2.1", base + ",sec=ntlmssp,vers=2.1"}},
        {"first succeeds", base, false, {0}, 0, {base}},
        {"ntlmssp succeeds", base, false, {32, 0}, 0, {base, base + ",sec=ntlmssp"}},
        {"vers succeeds", base, false, {32, 32, 0}, 0, {base, base + ",sec=ntlmssp", base + ",vers=2.1"}},
        {"older, all fail", old, true, {32, 5}, 5, {old, old + ",sec=ntlmssp"}},
        {"sec given", base + ",sec=krb5", false, {32}, 32, {base + ",sec=krb5"}},
        {"SEC given", base + ",SEC=krb5", false, {32}, 32, {base + ",SEC=krb5"}},
        {"user's vers kept", "rw,vers=2.1,uid=5", false, {1, 1, 1, 1}, 1,
         {"rw,vers=2.1,uid=5", "rw,vers=2.1,uid=5,sec=ntlmssp", "rw,vers=2.1,uid=5,vers=2.1",
          "rw,vers=2.1,uid=5,sec=ntlmssp,vers=2.1"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.results = c.results;
        EXPECT_EQ(c.status, trov::mnt::RunCifsLadder(Cifs(c.options, c.older), r.runner())) << c.name;
        EXPECT_EQ(c.attempts, r.options()) << c.name;
        for (size_t i = 0; i < r.calls.size(); ++i) {
            // Each attempt is a fresh argument vector of program, share, mount point, "-o" and
            // options. The password reaches the program only as standard input, never in the
            // vector.
            EXPECT_EQ((Argv{"mount.cifs", "//srv/share", "/ZEL_ROOT/", "-o", c.attempts[i]}), r.calls[i]) << c.name;
            EXPECT_EQ("s3cret", r.inputs[i]);
        }
    }
}

// Setting hide inserts "-n" between the mount point and "-o"; a first success means exactly one
// call.
TEST(CifsLadder, HiddenMountsGetDashN) {
    Recorder r;
    r.results = {0};
    CifsMount m = Cifs("rw", false);
    m.hide = true;
    EXPECT_EQ(0, trov::mnt::RunCifsLadder(m, r.runner()));
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_EQ((Argv{"mount.cifs", "//srv/share", "/ZEL_ROOT/", "-n", "-o", "rw"}), r.calls[0]);
}

// The expected codes are 1 for an "nfs:" prefix or a "//host:port/" form, 2 for a plain
// "//server/share", and 3 for a local path, the empty string and null.
TEST(SessionLocation, Types) {
    struct Case {
        const char* location;
        int type;
    } cases[] = {{"nfs:/x", 1}, {"//s/share", 2}, {"/data", 3}, {"//host:445/share", 1}, {"", 3}, {nullptr, 3}};
    for (const Case& c : cases) EXPECT_EQ(c.type, GetSessionLocationType(c.location)) << (c.location ? c.location : "");
}

// LocalParentDirectory drops trailing slashes, then cuts at the last remaining slash, removing
// only that one. A parent that would be the root comes back empty, as for "/backup" and "/". A
// text with no slash is returned whole. "/x//y" leaves "/x/".
TEST(SessionLocation, ParentOfALocalLocation) {
    struct Case {
        const char* location;
        const char* parent;
    } cases[] = {
        {"/backup/nodes/", "/backup"}, {"/backup/nodes", "/backup"}, {"/backup", ""}, {"/backup///", ""},
        {"relative", "relative"},      {"a/b", "a"},                {"/", ""},        {"/x//y", "/x/"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.parent, trov::mnt::LocalParentDirectory(c.location)) << c.location;
}

namespace {
int gReaped = 0;
// Reaps every finished child without blocking, so RunMountProgram must still report a child's
// status after this handler has collected it.
void ReapAll(int) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) ++gReaped;
}
}  // namespace

// The agent reaps its children in a SIGCHLD handler and talks to its server
// on standard output: a mount program must neither lose its status to the
// handler nor write onto that channel.
TEST(MountProgram, StatusSurvivesAReapingHandlerAndOutputGoesToTheLog) {
    // All of it runs in a child process, so the SIGCHLD handler, the logger and the redirected
    // standard output stay out of the rest of the test binary.
    trovtest::TempDir dir;
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        ZELInitLogger((dir / "m.log").c_str(), 3);
        struct sigaction sa = {};
        sa.sa_handler = ReapAll;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, nullptr);
        // Flushing before dup2 sends text already buffered to the old standard output, so only
        // later writes can reach the captured file.
        fflush(stdout);
        int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        close(out);
        // The shell writes to both streams and exits with 3. Both lines must land in the log, and
        // status 3 must come back despite the reaping handler.
        int status = trov::mnt::RunMountProgram({"sh", "-c", "echo to-stdout; echo to-stderr >&2; exit 3"}, "", true);
        CHILD_EXPECT(status == 3);
        // 127 is expected when the program cannot be started, and the signal number, 9, when it is
        // killed. The input text must reach the program's standard input, or the last call would
        // not return 0.
        CHILD_EXPECT(trov::mnt::RunMountProgram({"/no/such/mount"}, "", false) == 127);
        CHILD_EXPECT(trov::mnt::RunMountProgram({"sh", "-c", "kill -9 $$"}, "", false) == 9);
        CHILD_EXPECT(trov::mnt::RunMountProgram({"sh", "-c", "read p; [ \"$p\" = secret ]"}, "secret\n", false) == 0);
        // A second flush pushes any stdio output from the code under test into the file before the
        // parent reads it.
        fflush(stdout);
        return 0;
    }));
    // An empty capture shows no child output reached the channel that standard output stands for
    // here.
    EXPECT_EQ("", trovtest::ReadFile(dir / "stdout"));
    std::string log = trovtest::ReadFile(dir / "m.log");
    // The log line quotes the whole argument vector joined by spaces, followed by the status.
    EXPECT_NE(std::string::npos, log.find("Execute command [sh -c echo to-stdout; echo to-stderr >&2; exit 3] result: 3.\n"));
    EXPECT_NE(std::string::npos, log.find("to-stdout"));
    EXPECT_NE(std::string::npos, log.find("to-stderr"));
}

}  // namespace test_mountcommands
