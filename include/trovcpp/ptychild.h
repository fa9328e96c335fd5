// One child program on a new pseudo-terminal, for the privileged runners:
// waiting for and reading what the terminal shows, answering it, and waiting
// for, killing and reaping the child. Internal to the library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trov {

// A span of time that several waits share.
class Allowance {
public:
    explicit Allowance(int seconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    // Milliseconds left, 0 when over.
    int RemainingMs() const;

private:
    std::chrono::steady_clock::time_point end_;
};

class PtyChild {
public:
    // How the child ends when argv[0] cannot be executed: the exit status
    // for the error number (after the caller's log line).
    using ExecFailure = int (*)(int err, char* const* argv);

    PtyChild() = default;
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // Starts argv[0] (looked up in PATH) in a new session with the terminal
    // as its controlling terminal. False (errno set) when forkpty failed.
    bool Start(const std::vector<std::string>& argv, ExecFailure onExecFailure);
    pid_t pid() const { return pid_; }

    // 1 readable, 0 time-out, -1 error (errno). func names the caller in the
    // log line of an interrupted wait, which is then resumed.
    int WaitReadable(int timeoutMs, const char* func);
    int WaitWritable(int timeoutMs, const char* func);
    // Reads at most 255 bytes into buf (256 bytes), terminated; the count,
    // 0 at the end, -1 on error (errno).
    ssize_t ReadChunk(char* buf);
    // Reads what arrives within timeoutMs (at most max bytes).
    std::string ReadAvailable(size_t max, int timeoutMs);
    // True when the terminal does not echo its input (a secret may be typed).
    bool EchoOff() const;
    // True when all of text was written.
    bool WriteAll(const std::string& text);

    // 1 reaped (status set), 0 still running, -1 error (errno).
    int TryReap(int& status);
    // Blocks until reaped; 0, or -1 (errno).
    int Reap(int& status);
    // Checks once a second, up to seconds times: 1 reaped, 0 still running,
    // -1 error.
    int ReapWithin(int seconds, int& status);
    // Waits for the child, reading what the terminal shows meanwhile (so a
    // talkative child cannot block on a full terminal) and handing it to
    // sink. With seconds above 0 it gives up after that long. 1 reaped
    // (status set), 0 timed out, -1 error (errno).
    int ReapDraining(int seconds, int& status, const std::function<void(const std::string&)>& sink);
    // Closes the terminal, kills the child's process group and reaps it.
    void KillAndReap();
    // Leaves a running child alone (the caller does not wait for it).
    void Detach() { detached_ = true; }

private:
    int WaitFor(short events, int timeoutMs, const char* func);

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool detached_ = false;
};

// The seconds to wait for terminal output: normally the given value; a test
// may shorten every such wait with SetPtyOutputWait (zelprivexec.h).
int PtyOutputWait(int seconds);

// Case-insensitive search.
bool ContainsNoCase(const std::string& text, const char* needle);

}  // namespace trov
