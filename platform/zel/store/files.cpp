// File helpers of the engine's storage.

#include "store/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trovcpp/own_file.h"
#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"

namespace zelstore {

namespace {

int WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? EIO : errno;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int RemoveBelow(int dirfd) {
    trov::UniqueDir dir(fdopendir(dirfd));
    if (!dir) {
        int err = errno;
        close(dirfd);
        return err;
    }
    int first = 0;
    while (dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!first) first = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (!first) first = errno;
                continue;
            }
            int rc = RemoveBelow(sub);
            if (rc && !first) first = rc;
            if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && !first) first = errno;
        } else if (unlinkat(dirfd, name, 0) != 0 && !first) {
            first = errno;
        }
    }
    return first;
}

}  // namespace

std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    size_t end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::string();
    return resolved;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int SyncDirectory(const std::string& dir) {
    trov::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode) {
    std::string temp = path + ".tmp.XXXXXX";
    trov::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return errno;
    int rc = 0;
    if (fchmod(fd.get(), mode) != 0) rc = errno;
    if (!rc) rc = WriteAll(fd.get(), data, size);
    if (!rc && fsync(fd.get()) != 0) rc = errno;
    if (!rc && fd.close() != 0) rc = errno;
    if (!rc && rename(temp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc) {
        unlink(temp.c_str());
        return rc;
    }
    return SyncDirectory(DirName(path));
}

int CreateFileExclusive(const std::string& path, const void* data, size_t size) {
    trov::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return errno;
    int rc = WriteAll(fd.get(), data, size);
    if (!rc && fsync(fd.get()) != 0) rc = errno;
    if (!rc && fd.close() != 0) rc = errno;
    if (rc) {
        unlink(path.c_str());
        return rc;
    }
    return SyncDirectory(DirName(path));
}

int OpenStoredFile(const std::string& path) {
    return trov::OpenRegularFile(path.c_str(), O_RDONLY);
}

int ReadWholeFile(const std::string& path, std::string& out, size_t limit) {
    out.clear();
    trov::UniqueFd fd(OpenStoredFile(path));
    if (!fd) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (static_cast<uint64_t>(st.st_size) > limit) return EFBIG;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<size_t>(n) > limit) return EFBIG;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

std::string ReadProblem(const std::string& path, int rc) {
    struct stat st;
    if ((rc == ELOOP || rc == EINVAL || rc == EISDIR) && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return trov::DescribeEntry(st) + ", not a regular file";
    if (rc == EFBIG) return "too large";
    if (rc == EINVAL) return "damaged";
    return strerror(rc);
}

int RenameDurably(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) return errno;
    return SyncDirectory(DirName(to));
}

int RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = RemoveBelow(fd);
    if (rmdir(path.c_str()) != 0 && !rc) rc = errno;
    return rc;
}

int MakeDirectories(const std::string& dir) {
    if (dir.empty()) return EINVAL;
    if (IsDirectory(dir)) return 0;
    std::string parent = DirName(dir);
    if (parent != dir) {
        int rc = MakeDirectories(parent);
        if (rc) return rc;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return IsDirectory(dir) ? 0 : ENOTDIR;
}

int ListDirectory(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    trov::UniqueDir d(opendir(dir.c_str()));
    if (!d) return errno;
    while (dirent* entry = readdir(d.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    return 0;
}

}  // namespace zelstore
