// Plain command execution: shell commands, captured output and argument
// vectors.

#include "zelcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/process.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace {

// Waits for the child pid: its wait status, or -1.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// system(cmd), but the shell begins with no signal blocked whatever the
// calling thread blocks (trov::SpawnShell). As with system(), the caller
// ignores SIGINT and SIGQUIT and blocks SIGCHLD while the shell runs, and
// the shell has SIGINT and SIGQUIT at their default action unless the caller
// had them ignored. The wait status; that of an exit with 127 when no shell
// could be started; -1 with errno when the wait failed.
int ShellStatus(const char* cmd) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction intr = {}, quit = {};
    sigaction(SIGINT, &ignore, &intr);
    sigaction(SIGQUIT, &ignore, &quit);
    sigset_t child, old;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, &old);

    sigset_t toDefault;
    sigemptyset(&toDefault);
    if (intr.sa_handler != SIG_IGN) sigaddset(&toDefault, SIGINT);
    if (quit.sa_handler != SIG_IGN) sigaddset(&toDefault, SIGQUIT);
    const pid_t pid = trov::SpawnShell(cmd, -1, toDefault);
    const int status = pid > 0 ? WaitFor(pid) : W_EXITCODE(127, 0);
    const int err = errno;
    sigaction(SIGINT, &intr, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return status;
}

// Runs a shell command with SIGCHLD at its default action meanwhile.
int RunShellCommand(const char* cmd, bool logResult) {
    if (!cmd) return -1;
    int result;
    {
        trov::DefaultSigchld defaultSigchld;
        int status = ShellStatus(cmd);
        result = status == -1 ? errno : trov::MapWaitStatus(status);
    }
    if (logResult) ZEL_LOG(3, "Execute command [%s] result: %d.\n", cmd, result);
    return result;
}

}  // namespace

extern "C" {

int ExecuteCmd(const char* cmd) { return RunShellCommand(cmd, true); }

int ExecuteCmdSilently(const char* cmd) { return RunShellCommand(cmd, false); }

int ExecuteCmdWithOutput(const char* cmd, char* buffer, size_t buffersize) {
    if (!cmd || !buffer || buffersize == 0) return -1;
    ZEL_LOG(3, "%s: Exec cmd:[%s]\n", __func__, cmd);
    // popen(cmd, "r"), with the shell started as SpawnShell starts it.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ZEL_LOG(0, "%s: exec command %s error: %d.\n", __func__, cmd, errno);
        return -1;
    }
    trov::UniqueFd reader(ends[0]), writer(ends[1]);
    sigset_t keep;
    sigemptyset(&keep);
    const pid_t pid = trov::SpawnShell(cmd, writer.get(), keep);
    writer.reset();
    if (pid < 0) {
        ZEL_LOG(0, "%s: exec command %s error: %d.\n", __func__, cmd, errno);
        return -1;
    }
    size_t stored = 0;
    int readError = 0;
    while (stored < buffersize - 1) {
        const ssize_t n = read(reader.get(), buffer + stored, buffersize - 1 - stored);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0) break;
        stored += static_cast<size_t>(n);
    }
    buffer[stored] = '\0';
    // As pclose(): the reading end goes, then the shell is waited for.
    reader.reset();
    WaitFor(pid);
    if (readError) {
        ZEL_LOG(0, "%s: Failed to get the output of cmd %s: %s.\n", __func__, cmd, strerror(readError));
        return -1;
    }
    return 0;
}

int ExecuteProcess(char** argv, const char* input, size_t inputsize, char* output,
                   size_t outputsize) {
    if (!argv || !argv[0]) return 0;
    if (!argv[0][0]) {
        // No program by that name: what a failed exec reports.
        ZEL_LOG(0, "ExecuteProcess: failed to exec command(%d): %s.\n", ENOENT, argv[0]);
        return 127;
    }
    std::vector<std::string> args;
    for (char** a = argv; *a; ++a) args.emplace_back(*a);

    trov::RunOptions options;
    if (input && inputsize) options.input.assign(input, inputsize);
    bool wantOutput = output && outputsize;
    options.captureOutput = wantOutput;
    options.maxOutput = wantOutput ? outputsize - 1 : 0;

    trov::RunResult run = trov::RunProcess(args, options);
    if (!run.started) {
        ZEL_LOG(0, "ExecuteProcess: failed to fork: %d.\n", run.error);
        return run.error;
    }
    if (run.error) {
        ZEL_LOG(0, "ExecuteProcess: failed to wait subprocess (%d).\n", run.error);
        return run.error;
    }
    if (wantOutput) {
        memcpy(output, run.output.data(), run.output.size());
        output[run.output.size()] = '\0';
        ZEL_LOG(5, "ExecuteProcess: read output (%s).\n", output);
    }
    if (WIFEXITED(run.rawStatus)) {
        return WEXITSTATUS(run.rawStatus);
    }
    return -1;
}

int PushArgv(char** argv, size_t maxsize, const char* format, ...) {
    if (!argv || !format || !*format) return 0;
    if (maxsize < 2) {
        if (maxsize == 1) argv[0] = nullptr;
        return -1;
    }
    size_t slot = 0;
    while (slot <= maxsize - 2 && argv[slot]) ++slot;
    if (slot > maxsize - 2) {
        argv[maxsize - 1] = nullptr;
        return -1;
    }
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf - 1, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    if ((size_t)n >= sizeof buf - 1) {
        ZEL_LOG(0, "%s: buffer is not big enough, string is truncated.\n", __func__);
    }
    argv[slot] = strdup(buf);
    return argv[slot] ? 0 : -1;
}

int CleanArgv(char** argv) {
    if (!argv) return 0;
    for (char** a = argv; *a; ++a) {
        free(*a);
        *a = nullptr;
    }
    return 0;
}

int CleanLastArgv(char** argv) {
    if (!argv || !argv[0]) return 0;
    size_t last = 0;
    while (argv[last + 1]) ++last;
    free(argv[last]);
    argv[last] = nullptr;
    return 0;
}

}  // extern "C"
