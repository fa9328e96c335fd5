// Daemon helpers: detaching into a daemon and its lockf() pid file.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zellock.h"
#include "zellog.h"

namespace {

constexpr int kLastClosedFd = 255;
constexpr size_t kPidWordMax = 15;

int fpid = -1;
pid_t fpidOwner = 0;  // the process that took the lock on fpid
pid_t daemon_pid = 0;

// Copies the first white-space-delimited word of the file (at most 15
// characters) into out.
void ReadFirstWord(int fd, char* out) {
    if (!out) return;
    char text[64] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    out[0] = '\0';
    if (n <= 0) return;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    size_t len = strcspn(p, " \t\n\r\v\f");
    if (len > kPidWordMax) len = kPidWordMax;
    memcpy(out, p, len);
    out[len] = '\0';
}

void CloseDescriptors(unsigned int fd_flgs, int logfd) {
    if (fd_flgs == 16) return;
    int first = fd_flgs == 1 ? 3 : 0;
    for (int fd = first; fd <= kLastClosedFd; ++fd) {
        if (fd != logfd) close(fd);
    }
}

// True when fd is the file path names.
bool SameFile(int fd, const char* path) {
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

extern "C" {

pid_t goDaemon(char* pid_path, unsigned int fd_flgs, int logfd) {
    (void)pid_path;
    if (getppid() != 1) {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        pid_t pid = fork();
        if (pid < 0) {
            int err = errno;
            ZEL_LOG(3, "The first child process is created failed %d\n", err);
            return -err;
        }
        if (pid > 0) return 0;
        if (setpgrp() != 0) {
            int err = errno;
            ZEL_LOG(3, "Failed to setpgrp in goDaemon %d\n", err);
            return -err;
        }
        pid = fork();
        if (pid < 0) {
            int err = errno;
            ZEL_LOG(3, "The second child process is created failed %d\n", err);
            return -err;
        }
        if (pid > 0) return 0;
    } else {
        ZEL_LOG(3, "It is started by init. exit!\n");
    }
    CloseDescriptors(fd_flgs, logfd);
    errno = 0;
    if (chdir("/") != 0) ZEL_LOG(3, "%s: chdir(/) failed: %d\n", __func__, errno);
    umask(0);
    daemon_pid = getpid();
    ZEL_LOG(3, "The daemon process pid is %d\n", static_cast<int>(daemon_pid));
    return daemon_pid;
}

int lock_pid(char* pid_path, char* cur_pid) {
    if (!pid_path) return -1;
    mode_t previous = umask(0);
    int fd = open(pid_path, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    umask(previous);
    if (fd < 0) return -1;
    if (lockf(fd, F_TLOCK, 0) != 0) {
        int err = errno;
        if (err != EACCES && err != EAGAIN) {
            close(fd);
            return -1;
        }
        ReadFirstWord(fd, cur_pid);
        close(fd);
        return 1;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, n, 0) != n) {
        ZEL_LOG(0, "%s: failed to write the pid into %s: %d.\n", __func__, pid_path, errno);
    }
    fpid = fd;
    fpidOwner = getpid();
    return 0;
}

int check_lock_pid(char* pid_path, char* pid) {
    if (!pid_path) return 0;
    // Our own lock: opening and closing the file again would release it.
    if (fpidOwner == getpid() && SameFile(fpid, pid_path)) return 0;
    int fd = open(pid_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    if (lockf(fd, F_TLOCK, 0) == 0) {
        close(fd);
        return 0;
    }
    ReadFirstWord(fd, pid);
    close(fd);
    return 1;
}

void unlock_pid(char* pid_path) {
    if (fpid >= 0) {
        close(fpid);
        fpid = -1;
        fpidOwner = 0;
    }
    if (pid_path) unlink(pid_path);
}

}  // extern "C"
