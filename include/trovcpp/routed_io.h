// Calls that follow the remote I/O switch: each one asks zelsvc_enabled()
// at the moment it is made and then goes through its _cswrap_ wrapper or to
// the local system. For whatever touches the backup destination (the
// library's file-handle object and Windows-style file layer, the backup
// program's session files).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zelsvc.h"

namespace trov::routed {

inline bool On() { return zelsvc_enabled(); }

// The error number of the call just made: the remote one while the switch
// is on (-1 when no remote call could be made), else errno. Call it before
// anything else can change errno.
inline int Errno() {
    int local = errno;
    return On() ? _cswrap__errno(ZELSVC_AT, -1) : local;
}

// Local files are opened close-on-exec, so that programs the process runs
// do not inherit them.
inline FILE* Fopen(const char* path, const char* mode) {
    if (On()) return _cswrap_fopen(ZELSVC_AT, path, mode);
    std::string local = std::string(mode) + "e";
    return fopen(path, local.c_str());
}
inline FILE* Fdopen(int fd, const char* mode) {
    return On() ? _cswrap_fdopen(ZELSVC_AT, fd, mode) : fdopen(fd, mode);
}
inline int Fclose(FILE* f) { return On() ? _cswrap_fclose(ZELSVC_AT, f) : fclose(f); }
inline int Fflush(FILE* f) { return On() ? _cswrap_fflush(ZELSVC_AT, f) : fflush(f); }
inline int Fileno(FILE* f) { return On() ? _cswrap_fileno(ZELSVC_AT, f) : fileno(f); }
inline int Feof(FILE* f) { return On() ? _cswrap_feof(ZELSVC_AT, f) : feof(f); }
inline int Ferror(FILE* f) { return On() ? _cswrap_ferror(ZELSVC_AT, f) : ferror(f); }
inline size_t Fread(void* p, size_t size, size_t n, FILE* f) {
    return On() ? _cswrap_fread(ZELSVC_AT, p, size, n, f) : fread(p, size, n, f);
}
inline size_t Fwrite(const void* p, size_t size, size_t n, FILE* f) {
    return On() ? _cswrap_fwrite(ZELSVC_AT, p, size, n, f) : fwrite(p, size, n, f);
}
inline int Fseeko(FILE* f, off_t offset, int whence) {
    return On() ? _cswrap_fseeko(ZELSVC_AT, f, offset, whence) : fseeko(f, offset, whence);
}
inline off_t Ftello(FILE* f) { return On() ? _cswrap_ftello(ZELSVC_AT, f) : ftello(f); }

inline int Open(const char* path, int flags, mode_t mode) {
    return On() ? _cswrap_open(ZELSVC_AT, path, flags, mode) : open(path, flags | O_CLOEXEC, mode);
}
inline int Close(int fd) { return On() ? _cswrap_close(ZELSVC_AT, fd) : close(fd); }
inline ssize_t Read(int fd, void* p, size_t n) { return On() ? _cswrap_read(ZELSVC_AT, fd, p, n) : read(fd, p, n); }
inline ssize_t Write(int fd, const void* p, size_t n) {
    return On() ? _cswrap_write(ZELSVC_AT, fd, p, n) : write(fd, p, n);
}
inline off_t Lseek(int fd, off_t offset, int whence) {
    return On() ? _cswrap_lseek(ZELSVC_AT, fd, offset, whence) : lseek(fd, offset, whence);
}
inline int Fsync(int fd) { return On() ? _cswrap_fsync(ZELSVC_AT, fd) : fsync(fd); }
inline int Ftruncate(int fd, off_t length) {
    return On() ? _cswrap_ftruncate(ZELSVC_AT, fd, length) : ftruncate(fd, length);
}
inline int Fstat(int fd, struct stat* st) { return On() ? _cswrap_fstat(ZELSVC_AT, fd, st) : fstat(fd, st); }

inline int Stat(const char* path, struct stat* st) {
    return On() ? _cswrap_stat(ZELSVC_AT, path, st) : stat(path, st);
}
inline int Lstat(const char* path, struct stat* st) {
    return On() ? _cswrap_lstat(ZELSVC_AT, path, st) : lstat(path, st);
}
inline int Chmod(const char* path, mode_t mode) {
    return On() ? _cswrap_chmod(ZELSVC_AT, path, mode) : chmod(path, mode);
}
inline int Mkdir(const char* path, mode_t mode) {
    return On() ? _cswrap_mkdir(ZELSVC_AT, path, mode) : mkdir(path, mode);
}
inline int Remove(const char* path) { return On() ? _cswrap_remove(ZELSVC_AT, path) : remove(path); }
inline int Unlink(const char* path) { return On() ? _cswrap_unlink(ZELSVC_AT, path) : unlink(path); }
inline int Rename(const char* from, const char* to) {
    return On() ? _cswrap_rename(ZELSVC_AT, from, to) : rename(from, to);
}

// A descriptor opened through the switch, closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now: 0, or the close's error number (EIO where none is known).
    int Close() {
        if (fd_ < 0) return 0;
        const int rc = routed::Close(fd_);
        fd_ = -1;
        if (rc == 0) return 0;
        const int err = Errno();
        return err > 0 ? err : EIO;
    }

private:
    int fd_;
};

// Reads until n bytes arrived or the file ends: the count (fewer only at
// the end), or -1. EINTR is retried.
inline ssize_t ReadFull(int fd, void* buf, size_t n) {
    char* at = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t got = Read(fd, at + done, n - done);
        if (got > 0) {
            done += (size_t)got;
        } else if (got == 0) {
            break;
        } else if (Errno() != EINTR) {
            return -1;
        }
    }
    return (ssize_t)done;
}

// Writes all n bytes: n, fewer when a write took nothing, or -1. EINTR is
// retried.
inline ssize_t WriteFull(int fd, const void* buf, size_t n) {
    const char* at = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t put = Write(fd, at + done, n - done);
        if (put > 0) {
            done += (size_t)put;
        } else if (put == 0) {
            break;
        } else if (Errno() != EINTR) {
            return -1;
        }
    }
    return (ssize_t)done;
}

}  // namespace trov::routed
