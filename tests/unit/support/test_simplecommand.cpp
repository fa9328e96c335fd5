// The test support's shell-free path for command lines: which lines it takes
// over, and that it runs them exactly as the shell would (output, exit status,
// redirections, quoting); every other line still goes to the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "simplecommand.h"
#include "trovtest.h"

namespace test_simplecommand {

using trovtest::ParseSimpleCommand;
using trovtest::SimpleCommand;

TEST(SimpleCommand, WordsQuotesAndRedirectionsAreSplitAsTheShellSplitsThem) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
        std::vector<int> redirection_fds;  // -2: 2>&1
    };
    const Case cases[] = {
        {"mkdir -p /tmp/a", {"mkdir", "-p", "/tmp/a"}, {}},
        {"  cp  -a\t'/tmp/x y' \"/tmp/z w\"  ", {"cp", "-a", "/tmp/x y", "/tmp/z w"}, {}},
        {"stat -c %s,%U@x:1+2=3 f", {"stat", "-c", "%s,%U@x:1+2=3", "f"}, {}},
        {"mount -o loop,ro a'b'\"c\"d e", {"mount", "-o", "loop,ro", "abcd", "e"}, {}},
        {"touch ''", {"touch", ""}, {}},
        {"umount /m >/dev/null 2>&1", {"umount", "/m"}, {1, -2}},
        {"losetup -d /dev/loop9 2>/dev/null", {"losetup", "-d", "/dev/loop9"}, {2}},
        {"ls 2>&1 1>/dev/null", {"ls"}, {-2, 1}},
        {"grep 'a|b;c$d`e\\f*'", {"grep", "a|b;c$d`e\\f*"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<SimpleCommand> parsed = ParseSimpleCommand(c.line);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->argv, c.argv);
        std::vector<int> fds;
        for (const SimpleCommand::Redirection& r : parsed->redirections) fds.push_back(r.to_null ? r.fd : -2);
        EXPECT_EQ(fds, c.redirection_fds);
    }
}

TEST(SimpleCommand, LinesThatNeedTheShellAreLeftToIt) {
    for (const char* line : {
             "", "   ", ">/dev/null",                                          // no command
             "ls | wc -l", "a && b", "a || b", "a; b", "a & b", "a\nb",       // operators
             "cat < f", "ls > f", "ls >> f", "ls 2> f", "ls >/dev/nullx",      // other redirections
             "ls $HOME", "ls ${X}", "ls `pwd`", "ls \"$HOME\"", "ls \\a",      // expansions
             "ls *.c", "ls f?", "ls [ab]", "ls ~", "ls ~/x", "ls (x)",          // globs, tildes
             "X=1 ls", "ls # note", "ls 'unterminated", "ls \"unterminated",  // assignment, comment
             "echo x", "printf x", "cd /", "test -e f", "[ -e f ]", "true",   // builtins
             "exec ls", "command -v ls", "for x in a; do ls; done", "! ls", "{ ls; }",
         }) {
        EXPECT_FALSE(ParseSimpleCommand(line)) << line;
    }
}

TEST(SimpleCommand, RunsLikeTheShell) {
    trovtest::TempDir dir;
    const std::string d = "'" + dir.path() + "'";
    // Each line through the shell-free path and through the shell (in braces,
    // which only the shell understands): the same output and exit status.
    const std::string lines[] = {
        "printenv HOME",
        "ls -a " + d,
        "mkdir -p " + d + "/made",
        "ls " + d,
        "ls /no/such/dir",
        "ls /no/such/dir 2>/dev/null",
        "ls /no/such/dir 2>&1",
        "ls /no/such/dir >/dev/null 2>&1",
        "sh -c 'echo out; echo err >&2; exit 3' 2>&1",
        "sh -c 'kill -TERM $$'",
        "no-such-program-of-this-test",
        "stat -c \"%n|%F\" " + d + "/made",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(ParseSimpleCommand(line));
        ASSERT_FALSE(ParseSimpleCommand("{ " + line + "; }"));
        EXPECT_EQ(trovtest::ShOutput(line), trovtest::ShOutput("{ " + line + "; }"));
        EXPECT_EQ(trovtest::Sh(line + " >/dev/null 2>&1"), trovtest::Sh("{ " + line + "; } >/dev/null 2>&1"));
    }
}

TEST(SimpleCommand, AChildReaperOfTheCallerDoesNotTakeTheChild) {
    // The agent's code under test reaps children from a SIGCHLD handler.
    struct sigaction reap {}, old {};
    reap.sa_handler = [](int) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    };
    sigaction(SIGCHLD, &reap, &old);
    const int status = trovtest::Sh("sh -c 'exit 5'");
    const int ok = trovtest::Sh("sleep 0.05");
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(ok, 0);
}

}  // namespace test_simplecommand
