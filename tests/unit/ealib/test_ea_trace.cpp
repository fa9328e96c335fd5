// The protocol trace file and the masking of passwords in traced lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "trovtest.h"
#include "util.h"

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

// Runs body in a child with the tracing variables set as given (null:
// unset).
int WithTraceEnv(const char* debug, const char* home, const std::function<int()>& body) {
    return RunInChild([&] {
        // Both variables are cleared first so that values in the runner's environment cannot
        // switch tracing on.
        unsetenv("ZEZUVIZOZ_DEBUG");
        unsetenv("DUDEVOR_HOME");
        if (debug) setenv("ZEZUVIZOZ_DEBUG", debug, 1);
        if (home) setenv("DUDEVOR_HOME", home, 1);
        return body();
    });
}

// dlog returns 0 even when tracing is off, so only the missing file shows the line was skipped.
// With both variables set, even to an empty debug value, the file is created under logs.
TEST(Trace, OffUnlessBothVariablesArePresent) {
    TempDir dir;
    mkdir((dir / "logs").c_str(), 0755);
    EXPECT_EQ(0, WithTraceEnv("1", nullptr, [] { return dlog("x") == 0 ? 0 : 1; }));
    EXPECT_EQ(0, WithTraceEnv(nullptr, dir.path().c_str(), [] { return dlog("x") == 0 ? 0 : 1; }));
    EXPECT_FALSE(trovtest::Exists(dir / "logs/ealib.log"));
    // An empty value counts as present.
    EXPECT_EQ(0, WithTraceEnv("", dir.path().c_str(), [] { return dlog("x") == 0 ? 0 : 1; }));
    EXPECT_TRUE(trovtest::Exists(dir / "logs/ealib.log"));
}

// With tracing on but no logs directory under the home, both dlog and dlog2 return -1.
TEST(Trace, WithoutLogsDirectoryEveryCallFails) {
    TempDir dir;
    EXPECT_EQ(0, WithTraceEnv("1", dir.path().c_str(), [] {
        CHILD_EXPECT(dlog("=====Exec Agent Start=====") == -1);
        CHILD_EXPECT(dlog2("a.cpp", 1, "%d", 5) == -1);
        return 0;
    }));
}

// Each line starts with a bracketed timestamp and a bracket holding the program name, a number and
// the source location. dlog prints "unset:0" there, while dlog2 prints only the base name of the
// file and the line, and formats its message printf-style.
TEST(Trace, LineLayout) {
    TempDir dir;
    mkdir((dir / "logs").c_str(), 0755);
    EXPECT_EQ(0, WithTraceEnv("1", dir.path().c_str(), [] {
        CHILD_EXPECT(dlog("=====Exec Agent Start=====") == 0);
        CHILD_EXPECT(dlog2("/src/ealib/exec_proto.cpp", 123, "%s: %d.", "{bad", 4) == 0);
        // dlog writes its text as it is, so % sequences are not expanded.
        CHILD_EXPECT(dlog("100% sure %s %n") == 0);  // written as it is
        return 0;
    }));
    auto lines = trovtest::SplitLines(ReadFile(dir / "logs/ealib.log"));
    ASSERT_EQ(3u, lines.size());
    const std::string head = R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[test_ealib:\d+ - )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(unset:0\]=====Exec Agent Start=====$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(exec_proto\.cpp:123\]\{bad: 4\.$)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + R"(unset:0\]100% sure %s %n$)"))) << lines[2];
}

// The message part keeps at most kTraceMessageSize - 1 characters of the 20000 given, followed by
// the newline.
TEST(Trace, MessageIsCutTo10239Characters) {
    TempDir dir;
    mkdir((dir / "logs").c_str(), 0755);
    EXPECT_EQ(0, WithTraceEnv("1", dir.path().c_str(), [] {
        return dlog2("f.cpp", 1, "%s", std::string(20000, 'm').c_str()) == 0 ? 0 : 1;
    }));
    std::string text = ReadFile(dir / "logs/ealib.log");
    // The message starts after the second ']', the one that closes the location bracket.
    size_t start = text.find(']', text.find(']') + 1) + 1;
    EXPECT_EQ(std::string(kTraceMessageSize - 1, 'm') + "\n", text.substr(start));
}

// Each run is a separate process and the file is appended to, not replaced, so three runs leave
// three lines.
TEST(Trace, LinesOfSeveralProcessesAppend) {
    TempDir dir;
    mkdir((dir / "logs").c_str(), 0755);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, WithTraceEnv("1", dir.path().c_str(), [i] { return dlog2("f.cpp", i, "n%d", i); }));
    }
    EXPECT_EQ(3u, trovtest::SplitLines(ReadFile(dir / "logs/ealib.log")).size());
}

struct MaskCase {
    const char* line;
    const char* masked;
};

// Values of keys named exactly "passwd" or "pwd" become ***, whether quoted or a bare number. The
// mask runs to the closing quote, past escaped quotes and commas, or to the end when the quote is
// missing. Every such key is masked, while longer keys that contain pwd, "pwd" used as a value,
// and text without such a key stay unchanged.
TEST(Trace, PasswordsAreMaskedInTracedLines) {
    const MaskCase cases[] = {
        {R"({"str": "ls", "user": "root", "passwd": "s3cr\"et", "sudoflag": 0})",
         R"({"str": "ls", "user": "root", "passwd": "***", "sudoflag": 0})"},
        {R"({"location": "//s/x", "pwd":"p,w}d", "point": ""})", R"({"location": "//s/x", "pwd":"***", "point": ""})"},
        {R"({"passwd" : 12345, "x": 1})", R"({"passwd" : ***, "x": 1})"},
        {R"({"passwd": "unterminated secret)", R"({"passwd": "***)"},
        {R"({"passwd": "a", "pwd": "b", "passwd": "c"})", R"({"passwd": "***", "pwd": "***", "passwd": "***"})"},
        {R"({"str": "pwd", "user": "pwd"})", R"({"str": "pwd", "user": "pwd"})"},
        {R"({"mypwd": "visible", "pwdx": "visible"})", R"({"mypwd": "visible", "pwdx": "visible"})"},
        {R"({"passwd": ""})", R"({"passwd": "***"})"},
        {"no json at all", "no json at all"},
        {R"("passwd")", R"("passwd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.masked, ea_mask_secrets(c.line)) << c.line;
}

}  // namespace
