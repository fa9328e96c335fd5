// How the agent starts programs. The agent's standard input and output carry
// the protocol, so a program never gets them: its input is /dev/null, its
// output goes to /dev/null, to a capture or to a file of the caller's, and
// its error output to /dev/null.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct EaRunOptions {
    int outFd = -1;                  // standard output; -1: /dev/null, or the capture
    std::string* capture = nullptr;  // collects standard output
    size_t maxCapture = 0;           // bytes kept; the rest is read and dropped
};

struct EaRunResult {
    bool started = false;  // the process was made
    int error = 0;         // errno when it was not, or when the wait failed
    int status = -1;       // exit code, or the number of the signal that ended it
};

// Runs argv[0] (looked up in PATH) and waits for it, with SIGCHLD at its
// default action meanwhile. A program that cannot be executed ends with 127.
EaRunResult ea_run(const std::vector<std::string>& argv, const EaRunOptions& how = {});

// A shell command line: "/bin/sh -c line".
EaRunResult ea_run_shell(const std::string& line, const EaRunOptions& how = {});

// The result the shell runners give: the status, or the error number when
// the process could not be made or waited for.
int ea_run_code(const EaRunResult& run);

// value as one shell word ('...', with embedded quotes escaped).
std::string ea_shell_quote(const std::string& value);
// argv as a shell command line of quoted words.
std::string ea_shell_line(const std::vector<std::string>& argv);

// In a forked child of the agent: default signal actions, nothing blocked,
// /dev/null on descriptors 0, 1 and 2.
void ea_child_defaults();
