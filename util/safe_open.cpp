// Opening state files without following links, regular files only, and
// without ever opening anything else that lies at their names.

#include "trovcpp/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"

namespace trov {

namespace {

constexpr int kCreateRounds = 3;
constexpr int kAlwaysAdded = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Takes O_NONBLOCK off again unless the caller asked for it. fd, or -1
// with errno (fd closed).
int SettleBlocking(UniqueFd fd, int flags) {
    if (!(flags & O_NONBLOCK)) {
        const int fl = fcntl(fd.get(), F_GETFL);
        if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return -1;
    }
    return fd.release();
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int Refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return EINVAL;
}

// Reopens the entry of an O_PATH descriptor through its /proc link: the
// very file, whatever its name names by now. -1 with ENOENT without /proc.
int Reopen(int pathfd, int flags) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", pathfd);
    return open(link, flags);
}

}  // namespace

int LookAt(int dirfd, const char* name, struct stat& st) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    return fd.release();
}

int OpenLookedAt(int dirfd, const char* name, int pathfd, const struct stat& st, int flags) {
    if (!S_ISREG(st.st_mode)) {
        errno = Refusal(st);
        return -1;
    }
    const int openFlags = (flags & ~(O_CREAT | O_EXCL)) | kAlwaysAdded;
    UniqueFd fd(Reopen(pathfd, openFlags));
    if (!fd && errno == ENOENT) {
        // No /proc: the name opened again, a regular file by what was just
        // seen, then checked to be the very one.
        fd.reset(openat(dirfd, name, openFlags | O_NOFOLLOW));
    }
    if (!fd) return -1;
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0) return -1;
    if (!SameEntry(opened, st)) {
        errno = EAGAIN;
        return -1;
    }
    return SettleBlocking(std::move(fd), flags);
}

int OpenRegularFile(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Another process may create or remove the file in between: a few
    // rounds settle it.
    for (int round = 0; round < kCreateRounds; ++round) {
        struct stat st;
        UniqueFd look(LookAt(AT_FDCWD, path, st));
        if (look) {
            if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                errno = EEXIST;
                return -1;
            }
            return OpenLookedAt(AT_FDCWD, path, look.get(), st, flags);
        }
        if (errno != ENOENT || !(flags & O_CREAT)) return -1;
        UniqueFd made(open(path, flags | O_EXCL | O_NOFOLLOW | kAlwaysAdded, mode));
        if (made) return SettleBlocking(std::move(made), flags);
        if (errno != EEXIST || (flags & O_EXCL)) return -1;
    }
    errno = EAGAIN;
    return -1;
}

void GiveToDirectoryOwner(int fd, const char* path) {
    if (geteuid() != 0 || !path) return;
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0 || file.st_nlink != 1) return;
    const std::string name(path);
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat owner;
    if (lstat(dir.c_str(), &owner) != 0 || !S_ISDIR(owner.st_mode) || owner.st_uid == 0) return;
    // The file stays root's when this fails: the job's record is still
    // written, only the directory's owner cannot empty it.
    (void)fchown(fd, owner.st_uid, owner.st_gid);
}

bool HasOtherNames(int fd) {
    struct stat st;
    return fstat(fd, &st) != 0 || st.st_nlink > 1;
}

bool StillNamedBy(int fd, const char* path) {
    struct stat open, named;
    if (fstat(fd, &open) != 0 || open.st_nlink == 0) return false;
    if (lstat(path, &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace trov
