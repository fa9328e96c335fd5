// Starting programs from an argument vector, feeding and reading their
// standard streams concurrently.

#include "trovcpp/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trovcpp/spawn.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

extern char** environ;

namespace trov {
namespace {

// Blocks SIGPIPE in this thread while alive and discards one that became
// pending meanwhile, so a child that stops reading its input cannot kill us.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigpending(&before_);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
    }
    ~SigpipeBlock() {
        if (!sigismember(&before_, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) {
                sigset_t pipeSet;
                sigemptyset(&pipeSet);
                sigaddset(&pipeSet, SIGPIPE);
                struct timespec zero = {0, 0};
                while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    sigset_t before_;
};

// Puts fd on target in the child (fd may already be that number).
void MoveFd(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else if (dup2(fd, target) < 0) {
        _exit(errno ? errno : 1);
    }
}

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, int inFd, int outFd,
                            const RunOptions& options) {
    // Lift both descriptors above the standard ones first, so that putting
    // one in place cannot overwrite the other.
    inFd = fcntl(inFd, F_DUPFD_CLOEXEC, 3);
    if (outFd >= 0) outFd = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    if (inFd < 0) _exit(errno ? errno : 1);
    MoveFd(inFd, STDIN_FILENO);
    if (outFd >= 0) {
        MoveFd(outFd, STDOUT_FILENO);
        if (options.captureStderr || options.discardOutput) MoveFd(outFd, STDERR_FILENO);
    }
    if (options.discardStderr) {
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull < 0) _exit(errno ? errno : 1);
        MoveFd(devNull, STDERR_FILENO);
    }
    if (options.newSession && setsid() < 0) _exit(255);
    // Restore default signal handling for the new program.
    signal(SIGPIPE, SIG_DFL);
    if (options.defaultSignals) {
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    }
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

// How often an idle pump looks whether the child has ended.
constexpr int kChildCheckMs = 100;

// True once the child has ended; WNOWAIT leaves it for the wait that
// collects its status. A child that can no longer be waited for (reaped by
// a handler of the caller) has ended too.
bool ChildEnded(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

void KeepOutput(const char* data, size_t size, const RunOptions& options, std::string& output) {
    size_t room = options.maxOutput > output.size() ? options.maxOutput - output.size() : 0;
    output.append(data, size < room ? size : room);
}

// Reads what the pipe holds at this moment, without waiting for more.
void DrainAvailable(int outFd, const RunOptions& options, std::string& output) {
    int avail = 0;
    if (ioctl(outFd, FIONREAD, &avail) != 0) return;
    char buf[65536];
    while (avail > 0) {
        ssize_t r = read(outFd, buf, (size_t)avail < sizeof buf ? (size_t)avail : sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        KeepOutput(buf, (size_t)r, options, output);
        avail -= (int)r;
    }
}

// Feeds input and collects output until the child closes its output, or
// until the child has ended: a process it left behind may keep the pipes
// open for as long as it lives, and is not waited for. Everything the child
// itself wrote is in the pipe by then and is still read.
void Pump(pid_t pid, int inFd, int outFd, const std::string& input, const RunOptions& options,
          std::string& output) {
    size_t written = 0;
    bool inOpen = inFd >= 0;
    bool outOpen = outFd >= 0;
    char buf[65536];
    while (inOpen || outOpen) {
        struct pollfd fds[2];
        int n = 0;
        int inIdx = -1, outIdx = -1;
        if (inOpen) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        if (outOpen) {
            fds[n] = {outFd, POLLIN, 0};
            outIdx = n++;
        }
        int ready = poll(fds, n, kChildCheckMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += w;
            if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                close(inFd);
                inOpen = false;
            }
        }
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t r = read(outFd, buf, sizeof buf);
            if (r > 0) {
                KeepOutput(buf, (size_t)r, options, output);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                outOpen = false;
            }
        }
        if ((inOpen || outOpen) && ChildEnded(pid)) {
            if (outOpen) DrainAvailable(outFd, options, output);
            break;
        }
    }
    if (inOpen) close(inFd);
}

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = EINVAL;
        return result;
    }
    UniqueFd inRead, inWrite;
    if (options.nullInput) {
        inRead.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!inRead) {
            result.error = errno;
            return result;
        }
    } else {
        int inPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        inRead.reset(inPipe[0]);
        inWrite.reset(inPipe[1]);
    }

    UniqueFd outRead, outWrite;
    if (options.captureOutput) {
        int outPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0) {
            result.error = errno;
            return result;
        }
        outRead.reset(outPipe[0]);
        outWrite.reset(outPipe[1]);
    } else if (options.discardOutput) {
        outWrite.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else if (options.outputFd >= 0) {
        outWrite.reset(fcntl(options.outputFd, F_DUPFD_CLOEXEC, 3));
        if (!outWrite) {
            result.error = errno;
            return result;
        }
    }

    SigpipeBlock noSigpipe;
    pid_t pid = fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) ExecChild(argv, inRead.get(), outWrite.get(), options);

    result.started = true;
    inRead.reset();
    outWrite.reset();
    if (options.input.empty() || options.nullInput) inWrite.reset();
    else fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    Pump(pid, inWrite.release(), outRead.get(), options.input, options, result.output);

    for (;;) {
        if (waitpid(pid, &result.rawStatus, 0) >= 0) break;
        if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

DefaultSigchld::DefaultSigchld() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &previous_);
}

DefaultSigchld::~DefaultSigchld() {
    sigaction(SIGCHLD, &previous_, nullptr);
    // A child of the caller that ended while the default action was in place
    // was never reported to its handler: report it now. WNOWAIT leaves the
    // child for the handler to reap.
    bool hasHandler = (previous_.sa_flags & SA_SIGINFO) ? previous_.sa_sigaction != nullptr
                                                        : (previous_.sa_handler != SIG_DFL &&
                                                           previous_.sa_handler != SIG_IGN);
    if (hasHandler) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            raise(SIGCHLD);
        }
    }
}

pid_t SpawnShell(const char* command, int outFd, const sigset_t& toDefault) {
    SpawnFileActions spawn;
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&spawn.actions, outFd, STDOUT_FILENO);
    const SpawnAttributes attributes(&toDefault);
    char name[] = "sh";
    char option[] = "-c";
    char* argv[] = {name, option, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/bin/sh", &spawn.actions, &attributes.attr, argv, environ);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

int MapWaitStatus(int rawStatus) {
    if (WIFEXITED(rawStatus)) return WEXITSTATUS(rawStatus);
    if (WIFSIGNALED(rawStatus)) return WTERMSIG(rawStatus);
    return rawStatus;
}

int RunQuiet(const std::vector<std::string>& argv) {
    RunOptions options;
    options.discardOutput = true;
    RunResult r = RunProcess(argv, options);
    if (!r.started || r.error) return -1;
    return MapWaitStatus(r.rawStatus);
}

}  // namespace trov
