// Text, date/time, size and console helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovtest.h"
#include "zeltext.h"

namespace test_zeltext {

// exstrncpy writes at most size - 1 characters and then a terminator, so the 20-character source
// in an 8-byte buffer becomes "0123456" and no 'x' fill is left visible. dup_string points held at
// text equal to "new", and the later free shows that this text is heap memory owned by held. A
// null source leaves both the pointer and the text as they were.
TEST(TextHelpers, BoundedCopyAndDupString) {
    char dest[8];
    memset(dest, 'x', sizeof dest);
    exstrncpy(dest, "01234567890123456789", sizeof dest);
    EXPECT_STREQ("0123456", dest);

    char* held = strdup("old");
    dup_string(&held, "new");
    EXPECT_STREQ("new", held);
    dup_string(&held, nullptr);  // nothing happens
    EXPECT_STREQ("new", held);
    free(held);
}

// trim and TrimSpaces must agree on every case. Tabs and newlines count as blanks, and blank-only
// or empty input ends as "". The buffer is refilled before the second call because the first call
// may have cut it.
TEST(TextHelpers, TrimmingAndDigitTests) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\t x\n", "x"}, {"y", "y"}};
    for (const Case& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_STREQ(c.out, trim(buf)) << '"' << c.in << '"';
        strcpy(buf, c.in);
        EXPECT_STREQ(c.out, TrimSpaces(buf));
    }
    // ltrim only skips leading blanks, and rtrim only drops trailing ones, leaving the other side
    // untouched.
    char left[] = "  left ";
    EXPECT_STREQ("left ", ltrim(left));
    char right[] = "  right ";
    EXPECT_STREQ("  right", rtrim(right));
    EXPECT_EQ(nullptr, trim(nullptr));

    // isdigitstring needs at least one character, and every character must be a digit. Empty and
    // null input both give 0, and leading zeros ("007") still count as digits.
    EXPECT_EQ(0, isdigitstring(""));
    EXPECT_EQ(0, isdigitstring(nullptr));
    EXPECT_EQ(0, isdigitstring("12a"));
    EXPECT_EQ(1, isdigitstring("007"));
}

// split_string appends to the vector and never clears it, so "kept" stays first. Tokens are
// trimmed, and the empty token between "::" is dropped. The second call adds "x", "", "y" at
// indices 4 to 6. Empty or null input returns -1 and adds nothing, which leaves the size at 7.
TEST(TextHelpers, SplitString) {
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(0, split_string("a: b ::c", ":", out));
    EXPECT_EQ((std::vector<std::string>{"kept", "a", "b", "c"}), out);
    EXPECT_EQ(0, split_string("x;  ;y", ";", out));
    EXPECT_EQ("", out[5]);  // a token of blanks becomes an empty string
    EXPECT_EQ(-1, split_string("", ":", out));
    EXPECT_EQ(-1, split_string(nullptr, ":", out));
    EXPECT_EQ(7u, out.size());
}

TEST(TextHelpers, Escaping) {
    EXPECT_EQ(R"(a\$b\"c\`d\(e\)f\\g h)", trim_escape_chars(R"(a$b"c`d(e)f\g h)"));
    EXPECT_EQ("plain", trim_escape_chars("plain"));
    EXPECT_EQ(R"(my\ file\ name)", format_escape_chars("my file name", " "));
    EXPECT_EQ("none", format_escape_chars("none", " "));
}

TEST(TimeHelpers, DatesAndTimeTexts) {
    // One day before 2024-03-01 is the leap day.
    EXPECT_EQ(0, trovtest::RunInChild([] {
        setenv("TZ", "UTC", 1);
        tzset();
        // Move "now" by computing the offset from today to 2024-03-01.
        struct tm target = {};
        target.tm_year = 124;
        target.tm_mon = 2;
        target.tm_mday = 1;
        target.tm_hour = 0;
        time_t then = timegm(&target);
        int daysBack = (int)((time(nullptr) - then) / 86400);
        CHILD_EXPECT(std::string(GetLastDate('/', daysBack + 1)) == "2024/02/29");
        return 0;
    }));
    // A '\0' separator gives the compact form of eight digits. GetSysDate puts dashes at indices 4
    // and 7 of ten characters. GetSysTime gives twelve characters with ':' at index 8.
    std::string compact = GetLastDate('\0', 0);
    EXPECT_EQ(8u, compact.size());
    EXPECT_EQ(1, isdigitstring(compact.c_str()));
    std::string date = GetSysDate();
    ASSERT_EQ(10u, date.size());
    EXPECT_EQ('-', date[4]);
    EXPECT_EQ('-', date[7]);
    std::string t = GetSysTime();
    ASSERT_EQ(12u, t.size()) << t;
    EXPECT_EQ(':', t[8]);
}

TEST(TimeHelpers, HumanReadableSizes) {
    struct Case {
        UINT64 bytes;
        const char* text;
    } cases[] = {{5, "5  B"},           {0, "0  B"},           {1536, "1.5KB"},
                 {1048575, "1024.0KB"}, {3ULL << 40, "3.0TB"}, {1ULL << 20, "1.0MB"},
                 {5ULL << 30, "5.0GB"}};
    // With no unit table, values below 1024 print as the integer followed by two spaces and "B".
    // Larger values get one decimal. For example, 1048575 / 1024 = 1023.999, which is still below
    // 1024, so it stays in KB and rounds to "1024.0KB".
    for (const Case& c : cases) EXPECT_STREQ(c.text, ConvertBytesToHumanReadable(c.bytes, nullptr)) << c.bytes;

    // A ContentDef entry replaces the text of one unit and puts a space after the number ("2.0
    // GiB"). Units missing from the table keep the built-in text with no space ("2.0MB"). A
    // replaced byte unit gets three spaces.
    ContentDef units{{"SIZE_UNIT_GB_TXT", "GiB"}};
    EXPECT_STREQ("2.0 GiB", ConvertBytesToHumanReadable(2ULL << 30, &units));
    EXPECT_STREQ("2.0MB", ConvertBytesToHumanReadable(2ULL << 20, &units));
    ContentDef bytes{{"SIZE_UNIT_BYTE_TXT", "bytes"}};
    EXPECT_STREQ("7   bytes", ConvertBytesToHumanReadable(7, &bytes));
}

TEST(TimeHelpers, Durations) {
    struct Case {
        time_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3599, "00:59:59"},
                 {90061, "25:01:01"}, {-1, ""}};
    // Hours do not wrap at 24: 90061 s is 25 h 1 min 1 s, giving "25:01:01". A negative count
    // gives empty text.
    for (const Case& c : cases) EXPECT_STREQ(c.text, ChangeSecondsToHumanReadable(c.seconds)) << c.seconds;

    // GetElapsedTime formats now minus the start it is given, so a start 5 s back prints
    // "00:00:05".
    EXPECT_STREQ("00:00:05", GetElapsedTime(time(nullptr) - 5));
    EXPECT_EQ(8u, strlen(GetElapsedTime(time(nullptr))));
}

namespace {

struct TimeTexts {
    std::string remain, remainSameSecond, remainBeyond;
    std::string speed120, speed6, speedSameSecond;
};

// The texts for a start a given number of seconds before now. The helpers read the clock
// themselves, so a sample is taken again when the second turned while it was taken.
TimeTexts SampleTimeTexts() {
    // There are at most six tries. If the second still turned during the sixth, that sample is
    // returned anyway.
    for (int attempt = 0;; ++attempt) {
        time_t now = time(nullptr);
        TimeTexts t;
        // 100 bytes in 10 s: speed 10/s, 900 left: 90 s.
        t.remain = GetRemainTime(now - 10, 1000, 100);
        // Same second: previous text is kept.
        t.remainSameSecond = GetRemainTime(now, 1000, 100);
        // Processed beyond the total: nothing remains.
        t.remainBeyond = GetRemainTime(now - 10, 100, 1000);
        // Throughput per minute: 120 MiB in 60 s.
        t.speed120 = GetTotalSpeed(now - 60, 120ULL << 20);
        // 1 MiB in 10 s is 6 MiB per minute, right-aligned to eight characters as "   6.0MB".
        t.speed6 = GetTotalSpeed(now - 10, 1ULL << 20);
        // No time has passed since the start, so the text from the previous call (speed6) comes
        // back unchanged. This works the same way as remainSameSecond after remain, so the order
        // of these calls matters.
        t.speedSameSecond = GetTotalSpeed(now, 1);
        if (time(nullptr) == now || attempt == 5) return t;
    }
}

}  // namespace

TEST(TimeHelpers, RemainingTimeAndSpeed) {
    TimeTexts t = SampleTimeTexts();
    EXPECT_EQ("00:01:30", t.remain);
    EXPECT_EQ("00:01:30", t.remainSameSecond);
    EXPECT_EQ("00:00:00", t.remainBeyond);
    // 120 MiB in 60 s is 120 MiB per minute, padded to eight characters.
    EXPECT_EQ(" 120.0MB", t.speed120);
    EXPECT_EQ("   6.0MB", t.speed6);
    EXPECT_EQ("   6.0MB", t.speedSameSecond);
}

// The empty handler replaces the default action of SIGALRM, which ends the process. With sa_flags
// left at zero there is no SA_RESTART, so a pending sleep is interrupted instead of restarted by
// the kernel.
static void OnAlarm(int) {}

TEST(TimeHelpers, MsleepSurvivesInterruptions) {
    struct sigaction sa = {};
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    // The 100 ms interval timer interrupts the 600 ms sleep about six times. At least 0.6 s must
    // still pass on the monotonic clock, so msleep has to keep sleeping after each interruption.
    // The 1.5 s bound fails a sleep that starts over from the full duration.
    struct itimerval every = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(1, msleep(600));
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The timer is stopped so no SIGALRM reaches later tests.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    double elapsed = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_GE(elapsed, 0.6);
    EXPECT_LT(elapsed, 1.5);
}

namespace {

// Runs GetSelection with the given standard input; returns the choice.
int SelectWith(const std::string& input) {
    trovtest::TempDir dir;
    trovtest::WriteFile(dir / "in", input);
    // The child's return value, the chosen number, becomes what RunInChild returns. stdout goes to
    // /dev/null to hide the menu.
    return trovtest::RunInChild([&] {
        freopen((dir / "in").c_str(), "r", stdin);
        freopen("/dev/null", "w", stdout);
        const char* options[] = {"one", "two", "three"};
        return GetSelection("Title", options, 3);
    });
}

}  // namespace

TEST(ConsoleHelpers, SelectionAsksAgainUntilValidAndEndsAtEof) {
    EXPECT_EQ(2, SelectWith("2\n"));
    // "4" is beyond the three options, and "x", an empty line and "00" are all refused, so the
    // prompt repeats each time. " 3 " is accepted despite its blanks.
    EXPECT_EQ(3, SelectWith("4\nx\n\n00\n 3 \n"));
    // 0 is accepted as a choice. "9" is refused, and the input then ends, which also yields 0.
    EXPECT_EQ(0, SelectWith("0\n"));
    EXPECT_EQ(0, SelectWith("9\n"));   // end of input: Exit
    EXPECT_EQ(0, SelectWith(""));
    // The whole 300-character line is thrown away, and its tail is not read as a further answer,
    // so the next line "1" is chosen.
    EXPECT_EQ(1, SelectWith(std::string(300, '7') + "\n1\n"));  // over-long line discarded
    // Numbers beyond the int range are no choice, not a wrapped-around one.
    EXPECT_EQ(0, SelectWith("4294967297\n"));
    // 4294967297 is 2^32 + 1 and 18446744073709551618 is 2^64 + 2, which would wrap to the valid
    // choices 1 and 2. Both are refused along with the 20-digit value, so only "2" is taken.
    EXPECT_EQ(2, SelectWith("4294967297\n18446744073709551618\n99999999999999999999\n2\n"));
}

TEST(ConsoleHelpers, ColoursCachesAndDebugFlag) {
    EXPECT_STREQ("\033[1;31m", COLOR_RED);
    EXPECT_STREQ("\033[0;0m", COLOR_NORMAL);
    EXPECT_STREQ("\033[1;33m", COLOR_YELLOW);
    EXPECT_STREQ("\033[1;32m", COLOR_GREEN);
    // The caches are tested in a child so the stored values do not leak into other tests. Without
    // an argument, CacheString and CacheInt32 return the stored value, which is empty or -1 at
    // first. With an argument they store it and return it. get_debug_internal_flag tests only
    // whether DEBUG_USE_INTERNAL is set, so even an empty value gives 1.
    EXPECT_EQ(0, trovtest::RunInChild([] {
        CHILD_EXPECT(CacheString().empty());
        CHILD_EXPECT(CacheInt32() == -1);
        CHILD_EXPECT(CacheString("abc") == "abc");
        CHILD_EXPECT(CacheString() == "abc");
        CHILD_EXPECT(CacheInt32(7) == 7 && CacheInt32() == 7);
        unsetenv("DEBUG_USE_INTERNAL");
        CHILD_EXPECT(get_debug_internal_flag() == 0);
        setenv("DEBUG_USE_INTERNAL", "", 1);
        CHILD_EXPECT(get_debug_internal_flag() == 1);
        return 0;
    }));
}

// stdin is a plain file rather than a terminal, so the password is read from the input as written.
// A null buffer is refused with -1.
TEST(ConsoleHelpers, PasswordFromNonTerminalInput) {
    trovtest::TempDir dir;
    trovtest::WriteFile(dir / "in", "secret\n");
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        freopen((dir / "in").c_str(), "r", stdin);
        freopen("/dev/null", "w", stdout);
        char buf[5];
        CHILD_EXPECT(GetPasswdFromTerminalEx("pw: ", buf, sizeof buf) == 0);
        CHILD_EXPECT(std::string(buf) == "sec");  // at most size - 2 characters
        CHILD_EXPECT(GetPasswdFromTerminalEx("pw: ", nullptr, 5) == -1);
        return 0;
    }));
}

}  // namespace test_zeltext
