// Files of fixed names made for ourselves in directories others can write.

#include "trovcpp/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace trov {

namespace {

constexpr int kRounds = 5;
// Serialises the making and setting aside of such names between the
// product's root processes. In a directory only root can write.
constexpr char kNamesGuard[] = "/var/run/trov-fixed-names.lock";
constexpr int kGuardTries = 500;  // 10 ms apart
constexpr long kGuardPauseNs = 10'000'000;
constexpr int kAsideNames = 16;

// Set for tests: renames refuse every flag, as on a file system without
// them.
std::atomic<bool> gRenameWithoutFlags{false};

int RenameAt2(int dirfd, const char* from, const char* to, unsigned flags) {
    if (flags && gRenameWithoutFlags.load()) {
        errno = EINVAL;
        return -1;
    }
    return renameat2(dirfd, from, dirfd, to, flags);
}

void Pause(long ns) {
    timespec left{0, ns};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The guard's lock, held for the object's life; without it (not root, no
// /var/run, or held for seconds by a stuck process) the work goes on
// unguarded. Nothing is logged here: the debug log's own file is opened
// through it.
class NamesGuard {
public:
    explicit NamesGuard(bool wanted) {
        if (!wanted || geteuid() != 0) return;
        UniqueFd fd(open(kNamesGuard, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return;
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        for (int i = 0; i < kGuardTries; ++i) {
            if (fcntl(fd.get(), F_SETLK, &lock) == 0) {
                fd_ = std::move(fd);
                return;
            }
            if (errno != EACCES && errno != EAGAIN && errno != EINTR) break;
            Pause(kGuardPauseNs);
        }
    }

private:
    UniqueFd fd_;
};

std::string Shown(int dirfd, const char* name) {
    if (dirfd == AT_FDCWD || name[0] == '/') return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char dir[4096];
    const ssize_t n = readlink(link, dir, sizeof dir - 1);
    return n > 0 ? std::string(dir, static_cast<size_t>(n)) + "/" + name : name;
}

// Removes what is at name: a directory goes to a free name of its own
// beside it ("<name>.aside.<pid>.<n>"), anything else is unlinked. 0, or
// the errno.
int SetAside(int dirfd, const char* name, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    for (int n = 0; n < kAsideNames; ++n) {
        const std::string aside = std::string(name) + ".aside." + std::to_string(getpid()) + "." + std::to_string(n);
        const int err = RenameToFreeNameAt(dirfd, name, aside.c_str());
        if (err != EEXIST) return err == ENOENT ? 0 : err;
    }
    return EEXIST;
}

int AccessMode(int flags) { return flags & (O_ACCMODE | O_APPEND); }

// A directory of ours that nobody else can write to.
bool IsOwnPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string DescribeDirectoryEntry(const struct stat& st) {
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return "a directory others can write to";
    return DescribeEntry(st);
}

// Sets aside what is at name (not a kind of ours, described by what), said
// in setAside or the debug log. 0, or the error number.
int SetAsideSaid(const char* fn, int dirfd, const char* name, const struct stat& st, const std::string& what,
                 const char* kind, std::string* setAside) {
    const std::string shown = Shown(dirfd, name);
    if (setAside) {
        *setAside = shown + " was " + what;
    } else {
        ZEL_LOG(0, "%s: %s is %s, not a %s of ours: set aside.\n", fn, shown.c_str(), what.c_str(), kind);
    }
    const int err = SetAside(dirfd, name, st);
    if (err && !setAside) {
        ZEL_LOG(0, "%s: cannot set %s aside: %s(%d).\n", fn, shown.c_str(), strerror(err), err);
    }
    return err;
}

}  // namespace

int RenameToFreeNameAt(int dirfd, const char* from, const char* to) {
    if (RenameAt2(dirfd, from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno == ENOTEMPTY ? EEXIST : errno;
    // Without the flag (the NFS client refuses every one, CIFS some): the
    // name looked up free right before a plain rename.
    struct stat taken;
    if (fstatat(dirfd, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (renameat(dirfd, from, dirfd, to) == 0) return 0;
    return errno == ENOTEMPTY ? EEXIST : errno;
}

void PlayRenameWithoutFlags(bool on) { gRenameWithoutFlags.store(on); }

bool IsOwnPlainFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

std::string DescribeEntry(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    const char* what = S_ISDIR(st.st_mode) ? "a directory" : S_ISREG(st.st_mode) ? "a file" : "an entry";
    if (st.st_uid != geteuid()) return std::string(what) + " of user " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return std::string(what) + " with " + std::to_string(st.st_nlink) + " names";
    return what;
}

int OpenOwnFileAt(int dirfd, const char* name, int flags, mode_t mode, bool guarded, std::string* setAside) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    const int access = AccessMode(flags);
    for (int round = 0; round < kRounds; ++round) {
        // Usually the file is there and ours: no guard needed to use it.
        // Whatever else is there is looked at, never opened.
        struct stat st;
        UniqueFd fd;
        if (UniqueFd look(LookAt(dirfd, name, st)); look && IsOwnPlainFile(st)) {
            fd.reset(OpenLookedAt(dirfd, name, look.get(), st, access));
            if (fd) return fd.release();
            if (errno != EAGAIN) return -1;
        }

        NamesGuard guard(guarded);
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Made by another process of ours since the look above.
            if (IsOwnPlainFile(st)) continue;
            if (const int err = SetAsideSaid("OpenOwnFileAt", dirfd, name, st, DescribeEntry(st), "file", setAside)) {
                errno = err;
                return -1;
            }
        } else if (errno != ENOENT) {
            return -1;
        }
        fd.reset(openat(dirfd, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            if (fchmod(fd.get(), mode) != 0) return -1;
            return fd.release();
        }
        // Someone else was quicker: look again.
        if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;
    return -1;
}

int OpenOwnDirectoryAt(int dirfd, const char* name, mode_t mode, std::string* setAside) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    for (int round = 0; round < kRounds; ++round) {
        UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd) {
            if (fstat(fd.get(), &st) != 0) return -1;
            if (IsOwnPrivateDirectory(st)) return fd.release();
            fd.reset();
        } else if (errno == ENOENT) {
            if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return -1;
            continue;
        } else if (errno != ELOOP && errno != ENOTDIR) {
            return -1;
        } else if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (const int err = SetAsideSaid("OpenOwnDirectoryAt", dirfd, name, st, DescribeDirectoryEntry(st), "directory",
                                           setAside)) {
            errno = err;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace trov
