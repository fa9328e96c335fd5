// Running a test body on a private copy of the host's fixed places.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "trovtest.h"

// Runs body as pid 1 of new mount, IPC and pid namespaces, over fresh tmpfs
// at /run (/var/run), /tmp and /var/lib (holding an empty trov_cache), so
// that the pid files, volume lock files, the data-store file and the fixed
// IPC key are the test's own.
inline int RunIsolated(const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID, [&]() -> int {
        for (const char* dir : {"/run", "/tmp", "/var/lib"}) {
            if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, "mode=0755") != 0) {
                perror(dir);
                return 90;
            }
        }
        if (chmod("/tmp", 01777) != 0 || mkdir("/var/lib/trov_cache", 0755) != 0) return 91;
        return body();
    });
}

// A child process that runs body, reports its result byte and then waits
// until Release(); Finish() gives its exit code.
class Peer {
public:
    explicit Peer(const std::function<char()>& body, const std::function<int()>& after = [] { return 0; }) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            char result = body();
            if (write(ready[1], &result, 1) != 1) _exit(120);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(121);
            _exit(after());
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        if (read(ready[0], &result_, 1) != 1) result_ = '?';
        close(ready[0]);
    }
    ~Peer() { Finish(); }
    char result() const { return result_; }
    pid_t pid() const { return pid_; }
    // Lets the child go on to its after() part.
    void Go() {
        if (go_ < 0) return;
        if (write(go_, "x", 1) != 1) perror("peer");
        close(go_);
        go_ = -1;
    }
    int Finish() {
        if (pid_ <= 0) return -1;
        Go();
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    char result_ = 0;
};
