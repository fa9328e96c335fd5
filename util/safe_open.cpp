// Opening state files without following links, regular files only.

#include "trovcpp/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trov {

int OpenRegularFile(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
            err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

int OpenSharedRegularFile(const char* path, int flags, mode_t mode) {
    flags &= ~(O_CREAT | O_EXCL);
    // Another process may create or remove the file in between: a few
    // rounds settle it.
    for (int round = 0; round < 3; ++round) {
        int fd = OpenRegularFile(path, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = OpenRegularFile(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            if (fchmod(fd, mode) != 0) {
                int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;
    return -1;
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
