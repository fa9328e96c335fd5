// Whole-file record locks, the agent's lock file, volume and named locks.

#include "zellock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trovcpp/own_file.h"
#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelsvc.h"

namespace {

constexpr mode_t kVolumeLockMode = 0644;
constexpr int kLockAttempts = 3;

// A lock record over the whole file, also beyond its current end.
struct flock WholeFile(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

int SetLock(int fd, short type, int cmd, int rpc) {
    struct flock lock = WholeFile(type);
    if (rpc && zelsvc_enabled()) {
        int rc = _cswrap_fcntl(ZELSVC_AT, fd, cmd, &lock, static_cast<int>(sizeof lock));
        if (rc == -1) errno = _cswrap__errno(ZELSVC_AT, -1);
        return rc;
    }
    return fcntl(fd, cmd, &lock);
}

bool HeldElsewhere(int err) { return err == EACCES || err == EAGAIN; }

// Write- or read-locks an open lock file without waiting; the descriptor,
// -2 (held elsewhere) or -1, closing the file on failure.
int LockOrClose(trov::UniqueFd fd, bool write, bool volume, const char* name) {
    int rc = write ? write_lock(fd.get(), 0, 0) : read_lock(fd.get(), 0, 0);
    if (rc == 0) return fd.release();
    int err = errno;
    fd.reset();
    if (HeldElsewhere(err)) {
        if (volume) ZEL_LOG(0, "Lock for volume %s is held by other processes:%d(%s).\n", name, err, strerror(err));
        else ZEL_LOG(0, "Lock %s is held by other processes:%d(%s).\n", name, err, strerror(err));
        return -2;
    }
    if (volume) ZEL_LOG(0, "Lock for volume %s failed:%d(%s).\n", name, err, strerror(err));
    else ZEL_LOG(0, "Lock %s failed:%d(%s).\n", name, err, strerror(err));
    return -1;
}

}  // namespace

extern "C" {

int write_lock(int fd, int wait_flag, int rpc) { return SetLock(fd, F_WRLCK, wait_flag ? F_SETLKW : F_SETLK, rpc); }

int read_lock(int fd, int wait_flag, int rpc) { return SetLock(fd, F_RDLCK, wait_flag ? F_SETLKW : F_SETLK, rpc); }

int un_lockfile(int fd, int rpc) { return SetLock(fd, F_UNLCK, F_SETLK, rpc); }

int lockfile(int fd, int wait_flag, int rpc) { return write_lock(fd, wait_flag, rpc); }

int check_and_lock_file(const char* fileName, int silent_mode) {
    if (!fileName) return -1;
    trov::UniqueFd fd(open(fileName, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        ZEL_LOG(3, "%s: Failed to open [%s] even after trying [%d] times, error code: [%d]\n", __func__, fileName, 1,
                errno);
        return -1;
    }
    struct flock probe = WholeFile(F_WRLCK);
    if (fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        if (!silent_mode) {
            ZEL_LOG(3, "%s: File (%s) is locked(write) by pid: [%ld].\n", __func__, fileName, (long)probe.l_pid);
        }
        return -2;
    }
    if (write_lock(fd.get(), 0, 0) != 0) {
        int err = errno;
        if (HeldElsewhere(err)) {
            // Taken by another process between the test and our attempt.
            if (!silent_mode) ZEL_LOG(3, "%s: File (%s) is locked(write) by pid: [%ld].\n", __func__, fileName, -1L);
            return -2;
        }
        ZEL_LOG(3, "%s: Failed to lock file [%s] error code: [%d]\n", __func__, fileName, err);
        return -1;
    }
    return fd.release();
}

int lock_volume(const char* volume) {
    if (!volume) return -1;
    struct stat dev;
    if (stat(volume, &dev) != 0) {
        ZEL_LOG(0, "Stat the volume %s failed: %s[%d].\n", volume, strerror(errno), errno);
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/tmp/.%lld", (long long)dev.st_rdev);
    // Only the product's root programs make these locks: whatever else is
    // at the name in /tmp (a link, a FIFO, another user's file, a file with
    // more names) is set aside and the file made anew, never used.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        trov::UniqueFd fd(trov::OpenOwnFileAt(AT_FDCWD, path, O_WRONLY, kVolumeLockMode, true));
        if (!fd) {
            ZEL_LOG(0, "Open lock file %s failed.\n", path);
            return -1;
        }
        const int locked = LockOrClose(std::move(fd), true, true, volume);
        // A lock on a file that no longer has the name locks nothing.
        if (locked < 0 || trov::StillNamedBy(locked, path)) return locked;
        close(locked);
    }
    ZEL_LOG(0, "Lock file %s keeps being replaced.\n", path);
    return -1;
}

void unlock_volume(int fd) {
    if (fd < 0) return;
    un_lockfile(fd, 0);
    close(fd);
}

int kelvoagent_lock(const char* lock_file, int lock_type) {
    if (!lock_file) return -1;
    trov::UniqueFd fd(open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        ZEL_LOG(0, "Open lock file %s failed.\n", lock_file);
        return -1;
    }
    return LockOrClose(std::move(fd), lock_type != 0, false, lock_file);
}

void kelvoagent_unlock(int fd) { unlock_volume(fd); }

}  // extern "C"
