// Programs on a pseudo-terminal that keep being answered with a pass phrase
// (the per-job SSH key generation). The pass phrase is written only while
// the terminal does not echo, so it never shows on the terminal.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/ptychild.h"
#include "trovcpp/process.h"
#include "zellog.h"
#include "zelprivexec.h"

namespace {

using trov::PtyChild;

constexpr int kFirstOutputSeconds = 60;
constexpr size_t kDrainLimit = 1 << 16;

void SleepOneSecond() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Answers with the pass phrase when the terminal waits for a secret. False
// only when the write itself failed.
bool AnswerIfSecret(PtyChild& child, const std::string& line) {
    if (!child.EchoOff()) {
        ZEL_LOG(4, "The terminal echoes its input, no password written.\n");
        return true;
    }
    return child.WriteAll(line);
}

void KillOnTimeout(PtyChild& child, const char* fn) {
    kill(-child.pid(), SIGKILL);
    kill(child.pid(), SIGKILL);
    ZEL_LOG(0, "%s: wait for child (%d) time out.\n", fn, (int)child.pid());
}


int ExitStatusOrSignal(const char* fn, int status, int signalled) {
    if (WIFSIGNALED(status)) {
        ZEL_LOG(0, "%s:child exits abnormally(%d).\n", fn, status);
        return signalled;
    }
    return WEXITSTATUS(status);
}

// Starts argv for the two pass-phrase runners and makes their answer line
// (the pass phrase, or an empty line without one). False, logged, for an
// empty vector or when the pseudo-terminal cannot be made.
bool StartPassPhraseChild(const char* fn, char** argv, const char* pwd, PtyChild& child, std::string& line) {
    if (!argv || !argv[0] || !argv[0][0]) {
        ZEL_LOG(0, "%s: arguments is empty.\n", fn);
        return false;
    }
    std::vector<std::string> args;
    for (char** a = argv; *a; ++a) args.emplace_back(*a);
    if (!pwd || !*pwd) ZEL_LOG(3, "%s: No password is specified.\n", fn);
    line = pwd && *pwd ? std::string(pwd) + "\n" : std::string("\n");
    auto onExecFailure = [](int err, char* const* av) {
        ZEL_LOG(0, "%s: failed to execute cmd: %s(%d).\n", "ExecuteCmdInteractivelyEx", av[0], err);
        return err;
    };
    if (!child.Start(args, onExecFailure)) {
        ZEL_LOG(0, "%s: failed to fork pty(%d).\n", fn, errno);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int ExecuteCmdInteractivelyEx(char** argv, const char* pwd, int mytimeout) {
    static const char* fn = "ExecuteCmdInteractivelyEx";
    trov::DefaultSigchld defaultSigchld;
    PtyChild child;
    std::string line;
    if (!StartPassPhraseChild(fn, argv, pwd, child, line)) return -1;
    ZEL_LOG(3, "The new child process %d\n", (int)child.pid());
    ZEL_LOG(3, "Create the pty process %d\n", (int)child.pid());
    ZEL_LOG(3, "Block and wait the process %d to exit.\n", (int)child.pid());
    for (int round = 1;; ++round) {
        SleepOneSecond();
        child.ReadAvailable(kDrainLimit, 0);
        ZEL_LOG(4, "Write password in reply.\n");
        int status = 0;
        if (!AnswerIfSecret(child, line)) {
            // A child that has just ended cannot take the answer any more.
            int r = child.TryReap(status);
            if (r == 1) return ExitStatusOrSignal(fn, status, -4);
            ZEL_LOG(0, "%s: failed to write password(%d).\n", fn, errno);
            return -2;
        }
        if (mytimeout > 0 && round >= mytimeout) KillOnTimeout(child, fn);
        int r = child.TryReap(status);
        if (r < 0) {
            ZEL_LOG(0, "%s: failed to wait child exit(%d).\n", fn, errno);
            return -3;
        }
        if (r == 1) return ExitStatusOrSignal(fn, status, -4);
    }
}

int ExecuteCmdInteractivelyEx2(char** argv, const char* pwd, int block, int mytimeout, char* output,
                               int outputSize) {
    static const char* fn = "ExecuteCmdInteractivelyEx2";
    trov::DefaultSigchld defaultSigchld;
    PtyChild child;
    std::string line;
    if (!StartPassPhraseChild(fn, argv, pwd, child, line)) return -1;
    ZEL_LOG(3, "Create the pty process %d\n", (int)child.pid());
    int r = child.WaitReadable(trov::PtyOutputWait(kFirstOutputSeconds) * 1000, fn);
    if (r < 0) {
        ZEL_LOG(0, "%s: failed to excecute select(%d).\n", fn, errno);
        return -2;
    }
    if (r > 0) {
        char buf[256];
        if (child.ReadChunk(buf) < 0 && errno != EIO) {
            ZEL_LOG(0, "%s: failed to read tty output(%s).\n", fn, strerror(errno));
        }
        ZEL_LOG(5, "Pty output is: %s\n", buf);
        if (!AnswerIfSecret(child, line)) {
            ZEL_LOG(0, "%s: failed to write password(%d).\n", fn, errno);
            return -3;
        }
    } else {
        ZEL_LOG(5, "%s: no data from tty output.\n", fn);
    }
    if (block != 1) {
        child.Detach();
        return 0;
    }
    ZEL_LOG(3, "Block and wait the process %d to exit.\n", (int)child.pid());
    int status = 0;
    if (mytimeout < 1) {
        if (child.ReapDraining(0, status, [](const std::string&) {}) < 0) {
            ZEL_LOG(0, "%s: failed to wait child exit(%d).\n", fn, errno);
            return -5;
        }
        return ExitStatusOrSignal(fn, status, -6);
    }
    for (int round = 1;; ++round) {
        r = child.TryReap(status);
        if (r < 0) {
            ZEL_LOG(0, "%s: failed to wait child exit(%d).\n", fn, errno);
            return -4;
        }
        if (r == 1) return ExitStatusOrSignal(fn, status, -6);
        SleepOneSecond();
        child.ReadAvailable(kDrainLimit, 0);
        ZEL_LOG(4, "Write password in reply again.\n");
        AnswerIfSecret(child, line);
        if (round >= mytimeout) KillOnTimeout(child, fn);
    }
}

int ExecuteCmdEx(const char* pwd, const char* cmd, int block, int mytimeout, char* output, int outputSize) {
    static const char* fn = "ExecuteCmdEx";
    ZEL_LOG(3, "%s: Execute command: %s\n", fn, cmd ? cmd : "");
    std::string shell = "sh", option = "-c", command = cmd ? cmd : "";
    char* argv[] = {shell.data(), option.data(), command.data(), nullptr};
    if (!cmd) argv[0] = nullptr;
    int rc = ExecuteCmdInteractivelyEx(argv, pwd, mytimeout);
    ZEL_LOG(3, "%s: Execute command result: %d\n", fn, rc);
    return rc;
}

}  // extern "C"
