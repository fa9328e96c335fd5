// Debug log: configuration, line layout, banner, hex dump, line limit and
// job-log pruning. The log is process-wide state, so every case runs in a
// child process of its own.
#include <fcntl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <regex>

#include "trovtest.h"
#include "zellog.h"

namespace test_zellog {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

// The logger takes these variables into account at ZELInitLogger. Clearing them first keeps the
// environment of the test run from changing a case.
void ClearLogEnv() {
    unsetenv("ZEL_LOG_BASE_DIR");
    unsetenv("ZEL_LOG_DEBUG_LEVEL");
    unsetenv("ZEL_LOG_TO_CONSOLE");
}

// Counts every occurrence, overlapping ones included, because each search resumes one character
// past the last hit.
int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

// A message above the threshold returns 0 without writing anything. Nothing is created under the
// base directory until a line is actually written.
TEST(DebugLog, LevelAboveThresholdWritesNothingAndCreatesNoFile) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        setenv("ZEL_LOG_BASE_DIR", dir.path().c_str(), 1);
        ZELInitLogger("run.log", 3);
        CHILD_EXPECT(ZELLogFunction(4, "x.cpp", 1, "hidden\n") == 0);
        CHILD_EXPECT(!trovtest::Exists(dir / "logs"));
        return 0;
    }));
}

// Opening the file writes a banner, then the message follows. Each line starts with date, time
// with milliseconds, pid and tid. Then come the right-aligned line number and the base name only,
// padded to 21 columns: main.cpp plus 13 spaces, zellog.cpp plus 11.
TEST(DebugLog, LineLayoutAndBanner) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        ZELInitLogger((dir / "run.log").c_str(), 3);
        ZELLogFunction(3, "/src/deep/main.cpp", 512, "Backup job started.\n");
        return 0;
    }));
    auto lines = trovtest::SplitLines(ReadFile(dir / "run.log"));
    ASSERT_EQ(2u, lines.size());
    const std::string head = R"(^\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}:\d{3} \(pid:\d+ tid:\d+\) )";
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(head + R"( *\d+:zellog\.cpp {11}Kelvo for Linux Version \d+\.\d+\.\d+ \(Build:\d+\.\d+\)$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(head + R"( 512:main\.cpp {13}Backup job started\.$)")))
        << lines[1];
}

// The file gets mode 0640 under umask 0 and under umask 077 alike. CloseLogFile lets the second
// ZELInitLogger open a new file.
TEST(DebugLog, FileCreatedWithMode0640WhateverTheUmask) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        umask(0);
        ZELInitLogger((dir / "a.log").c_str(), 3);
        ZEL_LOG(0, "x\n");
        umask(077);
        CloseLogFile();
        ZELInitLogger((dir / "b.log").c_str(), 3);
        ZEL_LOG(0, "x\n");
        return 0;
    }));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "a.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((dir / "b.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

// A path with a directory part splits into that directory, trailing slash kept, and the file name.
// Threshold -1 takes the default, which still lets level 0 through.
TEST(DebugLog, PathWithDirectoryKeepsTrailingSlashAndNoLogsSuffix) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        std::string path = dir / "x/run.log";
        mkdir((dir / "x").c_str(), 0755);
        ZELInitLogger(path.c_str(), -1);
        CHILD_EXPECT(std::string(ZELGetLogPath()) == dir / "x/");
        CHILD_EXPECT(std::string(ZELGetLogFileName()) == "run.log");
        ZEL_LOG(0, "hello\n");
        CHILD_EXPECT(trovtest::Exists(dir / "x/run.log"));
        return 0;
    }));
}

// A bare name goes to <ZEL_LOG_BASE_DIR>/logs. Level 5, set explicitly, outlasts a later init with
// -1 even though ZEL_LOG_DEBUG_LEVEL now says 1, so the level-5 line is written.
TEST(DebugLog, BareNameUsesBaseDirAndExplicitLevelSticks) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        setenv("ZEL_LOG_BASE_DIR", dir.path().c_str(), 1);
        ZELInitLogger("run.log", 5);
        CHILD_EXPECT(std::string(ZELGetLogPath()) == dir / "logs");
        setenv("ZEL_LOG_DEBUG_LEVEL", "1", 1);
        ZELInitLogger("run.log", -1);
        ZELLogFunction(5, "t.cpp", 1, "level five\n");
        CHILD_EXPECT(ReadFile(dir / "logs/run.log").find("level five") != std::string::npos);
        return 0;
    }));
}

// An empty base directory gives "/logs" and a null name gives trov.log. A path ending in "/" is
// taken as the directory, with the default file name.
TEST(DebugLog, DefaultsAndEnvironmentCases) {
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        setenv("ZEL_LOG_BASE_DIR", "", 1);
        ZELInitLogger(nullptr, -1);
        CHILD_EXPECT(std::string(ZELGetLogPath()) == "/logs");
        CHILD_EXPECT(std::string(ZELGetLogFileName()) == "trov.log");
        ZELInitLogger("/var/tmp/somewhere/", -1);
        CHILD_EXPECT(std::string(ZELGetLogPath()) == "/var/tmp/somewhere/");
        CHILD_EXPECT(std::string(ZELGetLogFileName()) == "trov.log");
        return 0;
    }));
}

// Runs only inside the copy of this program that the next test makes.
TEST(DebugLog, UnconfiguredLoggingHelper) {
    // Only the copy started below sets TROV_LOG_HELPER, so in a normal run this test skips at
    // once.
    if (!getenv("TROV_LOG_HELPER")) GTEST_SKIP() << "helper of UnconfiguredProcessLogsBesideTheExecutable";
    ClearLogEnv();
    ZELLogFunction(4, "t.cpp", 1, "dropped\n");
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir(exe);
    // The dropped line must not have created the logs directory beside the executable.
    EXPECT_FALSE(trovtest::Exists(dir.substr(0, dir.rfind('/')) + "/logs"));
    ZELLogFunction(3, "t.cpp", 1, "kept\n");
}

// Without any ZELInitLogger call, lines go to logs/trov.log beside the executable. That file must
// hold the banner and the kept line, but not the line above the default threshold.
TEST(DebugLog, UnconfiguredProcessLogsBesideTheExecutable) {
    // A copy of this program in a directory of its own, so that no other
    // test's log lands in the same place.
    TempDir dir;
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    ASSERT_EQ(0, trovtest::Sh(std::string("cp '") + exe + "' '" + dir.path() + "/copy'"));
    ASSERT_EQ(0, trovtest::Sh("TROV_LOG_HELPER=1 '" + dir.path() +
                              "/copy' --gtest_filter=DebugLog.UnconfiguredLoggingHelper >/dev/null"));
    std::string text = ReadFile(dir / "logs/trov.log");
    EXPECT_NE(std::string::npos, text.find("Kelvo for Linux Version"));
    EXPECT_NE(std::string::npos, text.find("kept"));
    EXPECT_EQ(std::string::npos, text.find("dropped"));
}

// A threshold of -1 from the environment drops even level 0, so the file never appears.
TEST(DebugLog, NegativeThresholdFromEnvironmentSuppressesEverything) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        setenv("ZEL_LOG_DEBUG_LEVEL", "-1", 1);
        ZELInitLogger((dir / "n.log").c_str(), -1);
        ZEL_LOG(0, "error\n");
        CHILD_EXPECT(!trovtest::Exists(dir / "n.log"));
        return 0;
    }));
}

// Lines are echoed to stdout only when ZEL_LOG_TO_CONSOLE is exactly "1". With "2" they go to the
// file alone.
TEST(DebugLog, ConsoleEchoOnlyForValueOne) {
    TempDir dir;
    for (const char* value : {"1", "2"}) {
        std::string out = dir / (std::string("out") + value);
        EXPECT_EQ(0, RunInChild([&] {
            ClearLogEnv();
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            setenv("ZEL_LOG_TO_CONSOLE", value, 1);
            ZELInitLogger((dir / "c.log").c_str(), 3);
            ZEL_LOG(3, "echo me\n");
            fflush(stdout);
            return 0;
        }));
        bool echoed = ReadFile(out).find("echo me") != std::string::npos;
        EXPECT_EQ(std::string(value) == "1", echoed) << value;
    }
}

// The line logged after CloseLogFile reopens the file, which writes a second banner.
TEST(DebugLog, ReopenAfterCloseWritesNewBanner) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        ZELInitLogger((dir / "r.log").c_str(), 3);
        ZEL_LOG(3, "one\n");
        CloseLogFile();
        ZEL_LOG(3, "two\n");
        return 0;
    }));
    EXPECT_EQ(2, CountOf(ReadFile(dir / "r.log"), "Kelvo for Linux Version"));
}

// ZEL_LOG returns 1 when the log file cannot be opened, here because its directory does not exist.
TEST(DebugLog, MissingParentDirectoryFailsWithOne) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        setenv("ZEL_LOG_BASE_DIR", (dir / "no/such").c_str(), 1);
        ZELInitLogger("x.log", 3);
        CHILD_EXPECT(ZEL_LOG(0, "lost\n") == 1);
        return 0;
    }));
}

// A link planted where the log goes must not lead the lines into the file
// it names, nor a FIFO stop the process at its first full pipe: either is
// set aside and the log made anew; an existing plain log file is still
// appended to.
TEST(DebugLog, LinkOrFifoInPlaceOfTheLogIsSetAside) {
    TempDir dir;
    // link.log points at victim, which must keep its text after both rounds.
    trovtest::WriteFile(dir / "victim", "untouched\n", 0600);
    ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "link.log").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo.log").c_str(), 0666));
    trovtest::WriteFile(dir / "plain.log", "earlier\n", 0640);
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        for (const char* name : {"link.log", "fifo.log"}) {
            CloseLogFile();
            ZELInitLogger((dir / name).c_str(), 3);
            // Both rounds succeed, writing "secret" to a new regular file made at the same name.
            CHILD_EXPECT(ZEL_LOG(0, "secret\n") == 0);
        }
        CloseLogFile();
        ZELInitLogger((dir / "plain.log").c_str(), 3);
        CHILD_EXPECT(ZEL_LOG(0, "appended\n") == 0);
        return 0;
    }));
    EXPECT_EQ("untouched\n", ReadFile(dir / "victim"));
    for (const char* name : {"link.log", "fifo.log"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir / name).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        const std::string text = ReadFile(dir / name);
        EXPECT_NE(std::string::npos, text.find("secret\n")) << name;
        EXPECT_NE(std::string::npos, text.find(", not a file of ours: set aside.")) << name;
    }
    // plain.log keeps its earlier line at the start, and the new line follows it.
    std::string plain = ReadFile(dir / "plain.log");
    EXPECT_EQ(0u, plain.find("earlier\n"));
    EXPECT_NE(std::string::npos, plain.find("appended\n"));
}

// A 20000-character message is cut so that 10239 'a's remain but not 10240. The wide variant
// formats "%%" as "%" and writes the converted narrow text.
TEST(DebugLog, LongMessagesAreCutAndWideVariantWritesConvertedText) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        ZELInitLogger((dir / "w.log").c_str(), 3);
        std::string big(20000, 'a');
        ZEL_LOG(3, "%s\n", big.c_str());
        CHILD_EXPECT(ZELLogFunctionW(3, "w.cpp", 7, L"wide %d%%s", 42) == 0);
        return 0;
    }));
    std::string text = ReadFile(dir / "w.log");
    // The cut message loses its newline, so the next line follows directly.
    EXPECT_NE(std::string::npos, text.find(std::string(10239, 'a')));
    EXPECT_EQ(std::string::npos, text.find(std::string(10240, 'a')));
    EXPECT_NE(std::string::npos, text.find("wide 42%s\n"));
}

// ZELHexLog writes a header with the offset in hex and decimal, then rows of 16 bytes as hex and
// as text. Non-printing bytes show as "." in the text part.
TEST(DebugLog, HexDumpRows) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        ZELInitLogger((dir / "h.log").c_str(), 3);
        char data[20];
        // Bytes 16 to 19 become 0x90+16 to 0x90+19, which is A0 to A3. With '\n' placed at byte 1,
        // this gives two non-printing cases.
        for (int i = 0; i < 20; ++i) data[i] = (char)(i < 16 ? 'A' + i : 0x90 + i);
        data[1] = '\n';
        ZELHexLog(data, sizeof data);
        return 0;
    }));
    auto lines = trovtest::SplitLines(ReadFile(dir / "h.log"));
    ASSERT_EQ(4u, lines.size());
    // Strips everything up to the end of the 21-column name field. The four lines are the banner,
    // the header and two rows.
    auto msg = [&](int i) { return lines[i].substr(lines[i].find("zellog.cpp") + 21); };
    EXPECT_EQ("Address: +000000 (     0)", msg(1));
    EXPECT_EQ("41 0A 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 A.CDEFGHIJKLMNOP", msg(2));
    // The short last row pads 12 missing bytes × 3 = 36 spaces, so its text column lines up with
    // the full row's.
    EXPECT_EQ("A0 A1 A2 A3 " + std::string(36, ' ') + "....", msg(3));
}

TEST(DebugLog, LimitLinesKeepsTheTailInProcess) {
    TempDir dir;
    std::string path = dir / "big.log";
    std::string text;
    for (int i = 1; i <= 25000; ++i) text += "line " + std::to_string(i) + "\n";
    trovtest::WriteFile(path, text, 0600);
    EXPECT_EQ(25000, GetFileLines(path.c_str()));
    EXPECT_EQ(0, ZELLimitLogLines(path.c_str(), 20000));
    auto lines = trovtest::SplitLines(ReadFile(path));
    ASSERT_EQ(20000u, lines.size());
    EXPECT_EQ("line 5001", lines.front());
    EXPECT_EQ("line 25000", lines.back());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Fewer lines, or a missing file: nothing happens.
    EXPECT_EQ(0, ZELLimitLogLines(path.c_str(), 30000));
    EXPECT_EQ(20000, GetFileLines(path.c_str()));
    EXPECT_EQ(0, ZELLimitLogLines((dir / "missing").c_str(), 10));
    EXPECT_EQ(0, GetFileLines((dir / "missing").c_str()));

    // A name that a shell would interpret is just a name.
    std::string odd = dir / "odd\"; touch pwned; \".log";
    trovtest::WriteFile(odd, "a\nb\nc\n");
    EXPECT_EQ(0, ZELLimitLogLines(odd.c_str(), 1));
    // A limit of 1 keeps only the last line.
    EXPECT_EQ("c\n", ReadFile(odd));
    EXPECT_FALSE(trovtest::Exists("pwned"));
}

// ZELLimitJobLogCount removes the oldest files whose whole name matches the pattern. Files with
// other suffixes survive even though they are the oldest.
TEST(DebugLog, PruningRemovesOldestWholeNameMatchesOnly) {
    TempDir dir;
    time_t base = time(nullptr) - 1000;
    auto make = [&](const std::string& name, time_t mtime) {
        trovtest::WriteFile(dir / name, "x");
        struct utimbuf t = {mtime, mtime};
        utime((dir / name).c_str(), &t);
    };
    // The modification times are 10 s apart, so job 1 is the oldest and job 5 the newest.
    for (int i = 1; i <= 5; ++i) make("trov-job-" + std::to_string(i) + ".log", base + i * 10);
    make("trov-job-7.txt", base);          // not a job log
    make("trov-job-8.log.old", base);      // not a job log
    make("trov-job-9.log", base + 50);     // same second as job 5: counted once
    // The pattern expects a number in place of %llu. Keeping 3 removes jobs 1 and 2.
    EXPECT_EQ(0, ZELLimitJobLogCount(dir.path().c_str(), "trov-job-%llu.log", 3));
    for (const char* gone : {"trov-job-1.log", "trov-job-2.log"}) EXPECT_FALSE(trovtest::Exists(dir / gone)) << gone;
    for (const char* kept : {"trov-job-3.log", "trov-job-4.log", "trov-job-5.log", "trov-job-9.log",
                             "trov-job-7.txt", "trov-job-8.log.old"}) {
        EXPECT_TRUE(trovtest::Exists(dir / kept)) << kept;
    }
    // A null or missing directory fails with -1.
    EXPECT_EQ(-1, ZELLimitJobLogCount(nullptr, "x%llu", 1));
    EXPECT_EQ(-1, ZELLimitJobLogCount((dir / "none").c_str(), "x%llu", 1));
    // With a count of -1, job 3 goes as well.
    EXPECT_EQ(0, ZELLimitJobLogCount(dir.path().c_str(), "trov-job-%llu.log", -1));
    EXPECT_FALSE(trovtest::Exists(dir / "trov-job-3.log"));
    // Of the two logs of the same second only the one that was counted goes.
    EXPECT_EQ(1, trovtest::Exists(dir / "trov-job-5.log") + trovtest::Exists(dir / "trov-job-9.log"));
}

// display_plus_log_error prints to stderr and also logs. display_plus_log_info prints to stdout,
// and its log line is dropped at this threshold.
TEST(DebugLog, ConsoleReportersLogAndPrint) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ClearLogEnv();
        freopen((dir / "err").c_str(), "w", stderr);
        freopen((dir / "out").c_str(), "w", stdout);
        CloseLogFile();  // a log an earlier test opened stays open across ZELInitLogger
        ZELInitLogger((dir / "rep.log").c_str(), 0);  // level 0: info lines are not logged
        display_plus_log_error("bad %d\n", 1);
        display_plus_log_info("fine %d\n", 2);
        return 0;
    }));
    EXPECT_EQ("bad 1\n", ReadFile(dir / "err"));
    EXPECT_EQ("fine 2\n", ReadFile(dir / "out"));
    std::string log = ReadFile(dir / "rep.log");
    EXPECT_NE(std::string::npos, log.find("bad 1"));
    EXPECT_EQ(std::string::npos, log.find("fine 2"));
}

}  // namespace test_zellog
