// Command lines that need no shell: one program with literal words, its
// output and errors perhaps sent to /dev/null or joined. Sh() and ShOutput()
// start such a line's program themselves: a shell in between costs every
// call about 10 ms of processor time on a virtual machine, and tests make
// thousands of such calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trovtest {

struct SimpleCommand {
    // A redirection, in the order the line gives them: ">/dev/null"
    // (fd 1), "2>/dev/null" (fd 2), "2>&1" (fd 2 becomes a copy of fd 1).
    struct Redirection {
        int fd;
        bool to_null;  // else a copy of standard output
    };
    std::vector<std::string> argv;
    std::vector<Redirection> redirections;
};

// The words and redirections of a line the shell would run exactly so;
// nothing when the line needs the shell: anything it would expand ($, `,
// globs, ~, a backslash), an operator (|, &, ;, <, other redirections,
// parentheses, a newline), an assignment ahead of the command, a comment,
// or a first word that names a shell builtin or keyword (echo, cd, test,
// printf, ... behave differently from, or do not exist as, programs).
std::optional<SimpleCommand> ParseSimpleCommand(const std::string& line);

// Runs the command: exit status as the shell gives it (127 when the program
// is not found, 126 when it cannot be started, 128 + signal). With output,
// standard output is read into *output.
int RunSimpleCommand(const SimpleCommand& command, std::string* output);

}  // namespace trovtest
