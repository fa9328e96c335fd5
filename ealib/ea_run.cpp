// Starting programs away from the agent's protocol streams.

#include "ea_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trovcpp/process.h"
#include "trovcpp/unique_fd.h"

namespace {

// Signals whose handling the agent changes; a child starts with the
// defaults again (an ignored signal would stay ignored across exec).
constexpr int kAgentSignals[] = {SIGCHLD, SIGHUP, SIGALRM, SIGPIPE};

void PutOn(int fd, int target) {
    if (fd != target && dup2(fd, target) < 0) _exit(126);
}

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, int devNull, int outFd) {
    PutOn(devNull, STDIN_FILENO);
    PutOn(outFd >= 0 ? outFd : devNull, STDOUT_FILENO);
    PutOn(devNull, STDERR_FILENO);
    for (int sig : kAgentSignals) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

void Collect(int fd, const EaRunSpec& spec) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_t have = spec.capture->size();
        size_t room = spec.maxCapture > have ? spec.maxCapture - have : 0;
        spec.capture->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
}

}  // namespace

EaRunResult ea_run(const std::vector<std::string>& argv, const EaRunSpec& spec) {
    EaRunResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = EINVAL;
        return result;
    }
    trov::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) {
        result.error = errno;
        return result;
    }
    trov::UniqueFd readEnd, writeEnd;
    if (spec.capture) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    const int outFd = spec.capture ? writeEnd.get() : spec.outFd;

    trov::DefaultSigchld defaultSigchld;
    pid_t pid = fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) ExecChild(argv, devNull.get(), outFd);
    result.started = true;
    writeEnd.reset();
    if (spec.capture) Collect(readEnd.get(), spec);

    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    result.status = trov::MapWaitStatus(raw);
    return result;
}

EaRunResult ea_run_shell(const std::string& line, const EaRunSpec& spec) {
    return ea_run({"/bin/sh", "-c", line}, spec);
}

int ea_run_code(const EaRunResult& run) {
    if (!run.started || run.error) return run.error ? run.error : -1;
    return run.status;
}

std::string ea_shell_quote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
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
    for (int fd = 0; fd <= 2; ++fd) PutOn(devNull, fd);
    if (devNull > 2) close(devNull);
}
