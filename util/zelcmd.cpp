// Plain command execution: shell commands, captured output and argument
// vectors.

#include "zelcmd.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "trovcpp/process.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace {

// Runs a shell command with SIGCHLD at its default action meanwhile.
int RunShellCommand(const char* cmd, bool logResult) {
    if (!cmd) return -1;
    int result;
    {
        trov::DefaultSigchld defaultSigchld;
        int status = system(cmd);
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
    trov::UniquePipe pipe(popen(cmd, "r"));
    if (!pipe) {
        ZEL_LOG(0, "%s: exec command %s error: %d.\n", __func__, cmd, errno);
        return -1;
    }
    size_t stored = 0;
    while (stored < buffersize - 1) {
        size_t n = fread(buffer + stored, 1, buffersize - 1 - stored, pipe.get());
        if (n == 0) break;
        stored += n;
    }
    buffer[stored] = '\0';
    if (ferror(pipe.get())) {
        ZEL_LOG(0, "%s: Failed to get the output of cmd %s: %s.\n", __func__, cmd, strerror(errno));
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
