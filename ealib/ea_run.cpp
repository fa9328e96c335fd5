// Starting programs away from the agent's protocol streams.

#include "ea_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "trovcpp/process.h"

namespace {

// Signals whose handling the agent changes; a child of its own starts with
// the defaults again.
constexpr int kAgentSignals[] = {SIGCHLD, SIGHUP, SIGALRM, SIGPIPE};

// Used in a forked child: moves fd onto target with dup2, skipping the call when both are the same
// descriptor, and ends the child at once with status 126 if dup2 fails.
void PutOn(int fd, int target) {
    if (fd != target && dup2(fd, target) < 0) _exit(126);
}

}  // namespace

EaRunResult ea_run(const std::vector<std::string>& argv, const EaRunOptions& how) {
    trov::RunOptions options;
    options.newSession = false;
    options.nullInput = true;
    options.discardStderr = true;
    options.defaultSignals = true;
    // A capture wins over outFd; only when there is neither is standard output discarded. At most
    // maxCapture bytes are kept in the string.
    if (how.capture) {
        options.captureOutput = true;
        options.maxOutput = how.maxCapture;
    } else if (how.outFd >= 0) {
        options.outputFd = how.outFd;
    } else {
        options.discardOutput = true;
    }
    trov::DefaultSigchld defaultSigchld;
    trov::RunResult run = trov::RunProcess(argv, options);
    EaRunResult result;
    result.started = run.started;
    result.error = run.error;
    // The wait status is mapped only for a process that was made and waited for; otherwise status
    // keeps its default of -1.
    if (run.started && !run.error) result.status = trov::MapWaitStatus(run.rawStatus);
    if (how.capture) *how.capture = std::move(run.output);
    return result;
}

EaRunResult ea_run_shell(const std::string& line, const EaRunOptions& how) {
    return ea_run({"/bin/sh", "-c", line}, how);
}

int ea_run_code(const EaRunResult& run) {
    if (!run.started || run.error) return run.error ? run.error : -1;
    return run.status;
}

std::string ea_shell_quote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        // A value such as it's becomes 'it'\''s': the quote closes, an escaped quote follows, and
        // a new quote opens.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string ea_shell_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        line += ea_shell_quote(word);
    }
    return line;
}

void ea_child_defaults() {
    for (int sig : kAgentSignals) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) _exit(126);
    // If open returned 0, 1 or 2 because that descriptor was closed, PutOn skips it there, and the
    // check below keeps it open because it is now a standard descriptor.
    for (int fd = 0; fd <= 2; ++fd) PutOn(devNull, fd);
    if (devNull > 2) close(devNull);
}
