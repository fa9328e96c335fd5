// Running a program from an argument vector, without a shell: the one way
// the project starts programs whose arguments come from jobs, requests, file
// or device names.
#pragma once

#include <signal.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace trov {

struct RunOptions {
    std::string input;           // written to the child's standard input, then closed
    bool captureOutput = false;  // collect standard output
    size_t maxOutput = 0;        // bytes of output kept (the rest is read and dropped)
    bool captureStderr = false;  // send standard error into the captured output too
    bool newSession = true;      // setsid() in the child
    bool discardOutput = false;  // standard output (and error) to /dev/null
    bool nullInput = false;      // standard input from /dev/null (input is then ignored)
    int outputFd = -1;           // standard output to this descriptor (unless captured or discarded)
    bool discardStderr = false;  // standard error to /dev/null
    bool defaultSignals = false; // every signal at its default action (ignored ones too)
};

struct RunResult {
    bool started = false;  // the pipes and the fork succeeded
    int error = 0;         // errno when not started or when the wait failed
    int rawStatus = 0;     // wait status of the child
    std::string output;    // captured standard output
};

// Starts argv[0] (looked up in PATH) with argv and waits for it, reading its
// output while it runs (no deadlock on large output) and ignoring SIGPIPE
// while feeding its input. Feeding and reading stop when the child ends,
// also when a process it left behind still holds its pipes. A program that
// cannot be executed ends with 127.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts "sh -c command" (/bin/sh) as system() and popen() start it, with
// standard output on outFd when outFd >= 0, the signals of toDefault at
// their default action and, unlike them, no signal blocked whatever the
// calling thread blocks (spawn.h). The shell's pid, or -1 with errno.
pid_t SpawnShell(const char* command, int outFd, const sigset_t& toDefault);

// Maps a wait status the way the shell runners report it: the exit code, the
// signal number for a killed child, the raw status otherwise.
int MapWaitStatus(int rawStatus);

// Puts SIGCHLD to its default action while alive, so that a caller's
// handler cannot reap the children being waited for; afterwards the earlier
// action is restored exactly, and a child of the caller that ended meanwhile
// is reported to its handler by raising SIGCHLD.
class DefaultSigchld {
public:
    DefaultSigchld();
    ~DefaultSigchld();
    DefaultSigchld(const DefaultSigchld&) = delete;
    DefaultSigchld& operator=(const DefaultSigchld&) = delete;

private:
    struct sigaction previous_;
};

// Convenience: runs argv with standard output and error discarded and
// returns MapWaitStatus of its status, or -1 when it could not be started.
int RunQuiet(const std::vector<std::string>& argv);

}  // namespace trov
