// A second real process for contention tests: it runs a first part, reports
// one result byte, waits until told to go on, runs a second part and ends
// with that part's result as its exit code.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace trovtest {

class Peer {
public:
    explicit Peer(const std::function<char()>& first, const std::function<int()>& then = [] { return 0; }) {
        int ready[2], go[2];
        if (pipe(ready) != 0) return;
        if (pipe(go) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            char result = first();
            if (write(ready[1], &result, 1) != 1) _exit(120);
            // A byte, not the end of the pipe: processes forked meanwhile
            // may hold its write end too.
            char c;
            if (read(go[0], &c, 1) != 1) _exit(121);
            int rc = then();
            fflush(nullptr);
            _exit(rc);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        if (pid_ < 0 || read(ready[0], &result_, 1) != 1) result_ = '?';
        close(ready[0]);
    }
    ~Peer() { Finish(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The byte the first part reported ('?' when there was none).
    char result() const { return result_; }
    pid_t pid() const { return pid_; }
    // Lets the peer go on to its second part. A peer that was killed has
    // closed its end: that is no failure of ours, and must not end us with
    // SIGPIPE either.
    void Go() {
        if (go_ < 0) return;
        struct sigaction ignore = {}, old = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        if (write(go_, "g", 1) != 1 && errno != EPIPE) perror("peer");
        sigaction(SIGPIPE, &old, nullptr);
        close(go_);
        go_ = -1;
    }
    // Lets it go on and waits for its end: its exit code, 128 + the signal
    // that ended it, or -1.
    int Finish() {
        Go();
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    char result_ = '?';
};

}  // namespace trovtest
