#include "client.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <type_traits>
#include <sstream>
#include <utility>
#include <vector>

namespace zelsvc_standin {

namespace {

constexpr uint32_t kStreamMagic = 0x5354524d;  // "STRM"
constexpr uint32_t kDirMagic = 0x44495220;     // "DIR "

// Mounts made through MountSessionLocation: mount point -> location. They
// belong to the "remote machine", so they outlive a client.
std::mutex mountsLock;
std::map<std::string, std::string> mounts;

std::string Str(const char* s) { return s ? s : "(null)"; }

template <typename... T>
std::string Fmt(const T&... parts) {
    std::ostringstream out;
    ((out << parts), ...);
    return out.str();
}

std::string Oct(unsigned v) {
    std::ostringstream out;
    out << "0" << std::oct << v;
    return out.str();
}

std::string Hex(unsigned long v) {
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// Lexical normalisation of a remote path below "/": "." dropped, ".." pops.
bool Normalise(const std::string& path, std::string& out) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out.clear();
    for (auto& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    return true;
}

// Bytes allocated below a path, each inode counted once (du -s
// --block-size=1).
thread_local std::set<std::pair<dev_t, ino_t>>* duSeen;
thread_local unsigned long long duTotal;

int DuVisit(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_NS) return 0;
    if (duSeen->insert({st->st_dev, st->st_ino}).second) {
        duTotal += (unsigned long long)st->st_blocks * 512ULL;
    }
    return 0;
}

int RmVisit(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

}  // namespace

struct StandinClient::Stream {
    uint32_t magic = kStreamMagic;
    FILE* file = nullptr;
    int remoteFd = -1;  // handed out by fileno
};

struct StandinClient::Dir {
    uint32_t magic = kDirMagic;
    DIR* dir = nullptr;
};

void Journal::Write(const std::string& line) const {
    if (path_.empty()) return;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

StandinClient::StandinClient(Settings settings, std::string remote, int port, std::string cookie)
    : settings_(std::move(settings)),
      journal_(settings_.journal),
      remote_(std::move(remote)),
      port_(port),
      cookie_(std::move(cookie)) {}

StandinClient::~StandinClient() {
    // The remote side ends the session: it closes what the session opened.
    for (auto& [handle, stream] : streams_) ::fclose(stream->file);
    for (auto& [handle, dir] : dirs_) ::closedir(dir->dir);
    for (auto& [remoteFd, realFd] : fds_) ::close(realFd);
    journal_.Write("destroy");
}

std::string StandinClient::cookie() { return cookie_; }

bool StandinClient::connected() { return connected_; }

int StandinClient::start() {
    struct stat st;
    if (settings_.refuseConnect) {
        lastError_ = ECONNREFUSED;
    } else if (settings_.root.empty() || ::stat(settings_.root.c_str(), &st) != 0 ||
               !S_ISDIR(st.st_mode)) {
        lastError_ = ENOENT;
    } else {
        connected_ = true;
        lastError_ = 0;
    }
    journal_.Write(Fmt("start ", remote_, ":", port_, " ", connected_ ? "connected" : "refused"));
    return connected_ ? 0 : -1;
}

int StandinClient::setopt(int kind, void* value) {
    int v = value ? *static_cast<int*>(value) : 0;
    journal_.Write(Fmt("setopt kind=", kind, " value=", v));
    return connected_ ? 0 : -1;
}

int StandinClient::lasterror() { return lastError_; }

int StandinClient::stop() {
    connected_ = false;
    journal_.Write("stop");
    return 0;
}

void StandinClient::Break() {
    connected_ = false;
    lastError_ = ECONNRESET;
}

bool StandinClient::Admit(const char* op, const std::string& detail, bool* breakAfter) {
    *breakAfter = false;
    if (!connected_) {
        lastErrno_ = ENOTCONN;
        journal_.Write(Fmt(op, " ", detail, " -> not connected"));
        return false;
    }
    ++calls_;
    if (settings_.dropAfter >= 0 && calls_ > settings_.dropAfter) {
        if (settings_.dropAfterCall) {
            *breakAfter = true;
        } else {
            Break();
            lastErrno_ = ECONNRESET;
            journal_.Write(Fmt(op, " ", detail, " -> connection broken"));
            return false;
        }
    }
    if (settings_.failErrno && (settings_.failOps.empty() || settings_.failOps.count(op))) {
        lastErrno_ = settings_.failErrno;
        journal_.Write(Fmt(op, " ", detail, " -> injected errno ", settings_.failErrno));
        return false;
    }
    return true;
}

template <typename R, typename F>
R StandinClient::Call(const char* op, const std::string& detail, R failure, F body) {
    // Two calls at once would mean the caller does not serialise them.
    if (inFlight_.fetch_add(1) != 0) journal_.Write(Fmt("OVERLAP ", op));
    if (settings_.delayUs > 0) usleep((useconds_t)settings_.delayUs);
    bool breakAfter = false;
    R result = failure;
    if (Admit(op, detail, &breakAfter)) {
        result = body();
        if constexpr (std::is_pointer_v<R>) {
            journal_.Write(Fmt(op, " ", detail, " = ", result ? "handle" : "null"));
        } else {
            journal_.Write(Fmt(op, " ", detail, " = ", result));
        }
        if (breakAfter) {
            Break();
            journal_.Write(Fmt(op, " -> connection broken after the call"));
        }
    }
    inFlight_.fetch_sub(1);
    return result;
}

template <typename F>
void StandinClient::CallVoid(const char* op, const std::string& detail, F body) {
    Call(op, detail, 0, [&] {
        body();
        return 0;
    });
}

bool StandinClient::Map(const char* remote, std::string& local) {
    if (!remote) {
        lastErrno_ = EFAULT;
        return false;
    }
    std::string normal;
    if (!Normalise(remote, normal)) {
        lastErrno_ = EACCES;
        return false;
    }
    local = normal == "/" ? settings_.root : settings_.root + normal;
    return true;
}

int StandinClient::RealFd(int remoteFd) {
    auto it = fds_.find(remoteFd);
    if (it == fds_.end()) {
        lastErrno_ = EBADF;
        return -1;
    }
    return it->second;
}

int StandinClient::AddFd(int realFd) {
    int handle = nextFd_++;
    fds_[handle] = realFd;
    return handle;
}

StandinClient::Stream* StandinClient::FindStream(FILE* handle) {
    auto it = streams_.find(reinterpret_cast<Stream*>(handle));
    if (it == streams_.end() || it->second->magic != kStreamMagic) {
        lastErrno_ = EBADF;
        return nullptr;
    }
    return it->second.get();
}

StandinClient::Dir* StandinClient::FindDir(DIR* handle) {
    auto it = dirs_.find(reinterpret_cast<Dir*>(handle));
    if (it == dirs_.end() || it->second->magic != kDirMagic) {
        lastErrno_ = EBADF;
        return nullptr;
    }
    return it->second.get();
}

void StandinClient::ForgetStreamFd(Stream* s) {
    auto it = fds_.find(s->remoteFd);
    if (s->remoteFd >= 0 && it != fds_.end()) {
        ::close(it->second);
        fds_.erase(it);
    }
    s->remoteFd = -1;
}

FILE* StandinClient::AddStream(FILE* real) {
    auto stream = std::make_unique<Stream>();
    stream->file = real;
    Stream* key = stream.get();
    streams_[key] = std::move(stream);
    return reinterpret_cast<FILE*>(key);
}

int StandinClient::_errno(int seterrno) {
    return Call("_errno", Fmt(seterrno), -1, [&] {
        int previous = lastErrno_;
        if (seterrno >= 0) lastErrno_ = seterrno;
        return previous;
    });
}

// --- Descriptors ------------------------------------------------------------

int StandinClient::open(const char* pathname, int flags, mode_t mode) {
    return Call("open", Fmt(Str(pathname), " flags=", Hex((unsigned)flags), " mode=", Oct(mode)),
                -1, [&] {
                    std::string local;
                    if (!Map(pathname, local)) return -1;
                    int fd = ::open(local.c_str(), flags | O_CLOEXEC, mode);
                    if (fd < 0) {
                        SaveErrno();
                        return -1;
                    }
                    return AddFd(fd);
                });
}

int StandinClient::close(int fd) {
    return Call("close", Fmt("fd=", fd), -1, [&] {
        int real = RealFd(fd);
        if (real < 0) return -1;
        fds_.erase(fd);
        if (::close(real) != 0) {
            SaveErrno();
            return -1;
        }
        return 0;
    });
}

ssize_t StandinClient::read(int fd, void* buf, size_t count) {
    return Call("read", Fmt("fd=", fd, " count=", count), (ssize_t)-1, [&]() -> ssize_t {
        int real = RealFd(fd);
        if (real < 0) return -1;
        ssize_t n = ::read(real, buf, count);
        if (n < 0) SaveErrno();
        return n;
    });
}

ssize_t StandinClient::write(int fd, const void* buf, size_t count) {
    return Call("write", Fmt("fd=", fd, " count=", count), (ssize_t)-1, [&]() -> ssize_t {
        int real = RealFd(fd);
        if (real < 0) return -1;
        ssize_t n = ::write(real, buf, count);
        if (n < 0) SaveErrno();
        return n;
    });
}

int64_t StandinClient::lseek(int fd, int64_t offset, int whence) {
    return Call("lseek", Fmt("fd=", fd, " offset=", offset, " whence=", whence), (int64_t)-1,
                [&]() -> int64_t {
                    int real = RealFd(fd);
                    if (real < 0) return -1;
                    off_t r = ::lseek(real, (off_t)offset, whence);
                    if (r < 0) SaveErrno();
                    return r;
                });
}

ssize_t StandinClient::pread(int fd, void* buf, size_t count, int64_t offset) {
    return Call("pread", Fmt("fd=", fd, " count=", count, " offset=", offset), (ssize_t)-1,
                [&]() -> ssize_t {
                    int real = RealFd(fd);
                    if (real < 0) return -1;
                    ssize_t n = ::pread(real, buf, count, (off_t)offset);
                    if (n < 0) SaveErrno();
                    return n;
                });
}

ssize_t StandinClient::pwrite(int fd, const void* buf, size_t count, int64_t offset) {
    return Call("pwrite", Fmt("fd=", fd, " count=", count, " offset=", offset), (ssize_t)-1,
                [&]() -> ssize_t {
                    int real = RealFd(fd);
                    if (real < 0) return -1;
                    ssize_t n = ::pwrite(real, buf, count, (off_t)offset);
                    if (n < 0) SaveErrno();
                    return n;
                });
}

// --- Paths ------------------------------------------------------------------

#define PATH_CALL(op, path, expr)              \
    [&] {                                      \
        std::string local;                     \
        if (!Map(path, local)) return -1;      \
        int rc = (expr);                       \
        if (rc != 0) SaveErrno();              \
        return rc;                             \
    }

int StandinClient::mkdir(const char* pathname, mode_t mode) {
    return Call("mkdir", Fmt(Str(pathname), " mode=", Oct(mode)), -1,
                PATH_CALL("mkdir", pathname, ::mkdir(local.c_str(), mode)));
}

int StandinClient::remove(const char* pathname) {
    return Call("remove", Str(pathname), -1, PATH_CALL("remove", pathname, ::remove(local.c_str())));
}

int StandinClient::rmdir(const char* pathname) {
    return Call("rmdir", Str(pathname), -1, PATH_CALL("rmdir", pathname, ::rmdir(local.c_str())));
}

int StandinClient::unlink(const char* pathname) {
    return Call("unlink", Str(pathname), -1, PATH_CALL("unlink", pathname, ::unlink(local.c_str())));
}

int StandinClient::rename(const char* oldpath, const char* newpath) {
    return Call("rename", Fmt(Str(oldpath), " ", Str(newpath)), -1, [&] {
        std::string from;
        std::string to;
        if (!Map(oldpath, from) || !Map(newpath, to)) return -1;
        int rc = ::rename(from.c_str(), to.c_str());
        if (rc != 0) SaveErrno();
        return rc;
    });
}

int StandinClient::access(const char* path, int mode) {
    return Call("access", Fmt(Str(path), " mode=", mode), -1,
                PATH_CALL("access", path, ::access(local.c_str(), mode)));
}

int StandinClient::stat(const char* path, struct stat* buf) {
    return Call("stat", Str(path), -1, PATH_CALL("stat", path, ::stat(local.c_str(), buf)));
}

int StandinClient::lstat(const char* path, struct stat* buf) {
    return Call("lstat", Str(path), -1, PATH_CALL("lstat", path, ::lstat(local.c_str(), buf)));
}

int StandinClient::statvfs(const char* path, struct statvfs* buf) {
    return Call("statvfs", Str(path), -1,
                PATH_CALL("statvfs", path, ::statvfs(local.c_str(), buf)));
}

int StandinClient::truncate(const char* path, int64_t length) {
    return Call("truncate", Fmt(Str(path), " length=", length), -1,
                PATH_CALL("truncate", path, ::truncate(local.c_str(), (off_t)length)));
}

int StandinClient::chmod(const char* path, mode_t mode) {
    return Call("chmod", Fmt(Str(path), " mode=", Oct(mode)), -1,
                PATH_CALL("chmod", path, ::chmod(local.c_str(), mode)));
}

int StandinClient::setxattr(const char* path, const char* name, const void* value, size_t size,
                            int flags) {
    return Call("setxattr", Fmt(Str(path), " ", Str(name), " size=", size), -1,
                PATH_CALL("setxattr", path, ::setxattr(local.c_str(), name, value, size, flags)));
}

int StandinClient::lsetxattr(const char* path, const char* name, const void* value, size_t size,
                             int flags) {
    return Call("lsetxattr", Fmt(Str(path), " ", Str(name), " size=", size), -1,
                PATH_CALL("lsetxattr", path, ::lsetxattr(local.c_str(), name, value, size, flags)));
}

ssize_t StandinClient::getxattr(const char* path, const char* name, void* value, size_t size) {
    return Call("getxattr", Fmt(Str(path), " ", Str(name), " size=", size), (ssize_t)-1,
                [&]() -> ssize_t {
                    std::string local;
                    if (!Map(path, local)) return -1;
                    ssize_t n = ::getxattr(local.c_str(), name, value, size);
                    if (n < 0) SaveErrno();
                    return n;
                });
}

ssize_t StandinClient::lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return Call("lgetxattr", Fmt(Str(path), " ", Str(name), " size=", size), (ssize_t)-1,
                [&]() -> ssize_t {
                    std::string local;
                    if (!Map(path, local)) return -1;
                    ssize_t n = ::lgetxattr(local.c_str(), name, value, size);
                    if (n < 0) SaveErrno();
                    return n;
                });
}

// --- Descriptor-based status and attributes ----------------------------------

#define FD_CALL(fd, expr)                  \
    [&] {                                  \
        int real = RealFd(fd);             \
        if (real < 0) return -1;           \
        int rc = (expr);                   \
        if (rc < 0) SaveErrno();           \
        return rc;                         \
    }

int StandinClient::fstat(int fd, struct stat* buf) {
    return Call("fstat", Fmt("fd=", fd), -1, FD_CALL(fd, ::fstat(real, buf)));
}

int StandinClient::fstatvfs(int fd, struct statvfs* buf) {
    return Call("fstatvfs", Fmt("fd=", fd), -1, FD_CALL(fd, ::fstatvfs(real, buf)));
}

int StandinClient::ftruncate(int fd, int64_t length) {
    return Call("ftruncate", Fmt("fd=", fd, " length=", length), -1,
                FD_CALL(fd, ::ftruncate(real, (off_t)length)));
}

int StandinClient::fsync(int fd) {
    return Call("fsync", Fmt("fd=", fd), -1, FD_CALL(fd, ::fsync(real)));
}

int StandinClient::fdatasync(int fd) {
    return Call("fdatasync", Fmt("fd=", fd), -1, FD_CALL(fd, ::fdatasync(real)));
}

int StandinClient::fsetxattr(int filedes, const char* name, const void* value, size_t size,
                             int flags) {
    return Call("fsetxattr", Fmt("fd=", filedes, " ", Str(name), " size=", size), -1,
                FD_CALL(filedes, ::fsetxattr(real, name, value, size, flags)));
}

ssize_t StandinClient::fgetxattr(int filedes, const char* name, void* value, size_t size) {
    return Call("fgetxattr", Fmt("fd=", filedes, " ", Str(name), " size=", size), (ssize_t)-1,
                [&]() -> ssize_t {
                    int real = RealFd(filedes);
                    if (real < 0) return -1;
                    ssize_t n = ::fgetxattr(real, name, value, size);
                    if (n < 0) SaveErrno();
                    return n;
                });
}

int StandinClient::fcntl(int fd, int cmd, void* arg, int arg_size) {
    return Call("fcntl", Fmt("fd=", fd, " cmd=", cmd, " size=", arg_size), -1, [&] {
        int real = RealFd(fd);
        if (real < 0) return -1;
        int rc;
        if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK) {
            if (!arg || arg_size != (int)sizeof(struct flock)) {
                lastErrno_ = EINVAL;
                return -1;
            }
            rc = ::fcntl(real, cmd, static_cast<struct flock*>(arg));
        } else if (arg && arg_size == (int)sizeof(int)) {
            rc = ::fcntl(real, cmd, *static_cast<int*>(arg));
        } else {
            rc = ::fcntl(real, cmd);
        }
        if (rc < 0) SaveErrno();
        return rc;
    });
}

void StandinClient::sync() {
    CallVoid("sync", "", [] { ::sync(); });
}

// --- Directories --------------------------------------------------------------

DIR* StandinClient::opendir(const char* name) {
    return Call("opendir", Str(name), (DIR*)nullptr, [&]() -> DIR* {
        std::string local;
        if (!Map(name, local)) return nullptr;
        DIR* real = ::opendir(local.c_str());
        if (!real) {
            SaveErrno();
            return nullptr;
        }
        auto dir = std::make_unique<Dir>();
        dir->dir = real;
        Dir* key = dir.get();
        dirs_[key] = std::move(dir);
        return reinterpret_cast<DIR*>(key);
    });
}

int StandinClient::closedir(DIR* dirp) {
    return Call("closedir", "", -1, [&] {
        Dir* dir = FindDir(dirp);
        if (!dir) return -1;
        int rc = ::closedir(dir->dir);
        if (rc != 0) SaveErrno();
        dirs_.erase(dir);
        return rc;
    });
}

struct dirent* StandinClient::readdir(DIR* dirp) {
    return Call("readdir", "", (struct dirent*)nullptr, [&]() -> struct dirent* {
        Dir* dir = FindDir(dirp);
        if (!dir) return nullptr;
        errno = 0;
        struct dirent* entry = ::readdir(dir->dir);
        if (!entry && errno) SaveErrno();
        return entry;
    });
}

void StandinClient::seekdir(DIR* dirp, long loc) {
    CallVoid("seekdir", Fmt("loc=", loc), [&] {
        if (Dir* dir = FindDir(dirp)) ::seekdir(dir->dir, loc);
    });
}

long StandinClient::telldir(DIR* dirp) {
    return Call("telldir", "", -1L, [&]() -> long {
        Dir* dir = FindDir(dirp);
        if (!dir) return -1;
        long loc = ::telldir(dir->dir);
        if (loc < 0) SaveErrno();
        return loc;
    });
}

// --- Streams ----------------------------------------------------------------

FILE* StandinClient::fopen(const char* path, const char* mode) {
    return Call("fopen", Fmt(Str(path), " ", Str(mode)), (FILE*)nullptr, [&]() -> FILE* {
        std::string local;
        if (!Map(path, local)) return nullptr;
        FILE* real = ::fopen(local.c_str(), mode);
        if (!real) {
            SaveErrno();
            return nullptr;
        }
        return AddStream(real);
    });
}

FILE* StandinClient::fdopen(int fd, const char* mode) {
    return Call("fdopen", Fmt("fd=", fd, " ", Str(mode)), (FILE*)nullptr, [&]() -> FILE* {
        int real = RealFd(fd);
        if (real < 0) return nullptr;
        FILE* file = ::fdopen(real, mode);
        if (!file) {
            SaveErrno();
            return nullptr;
        }
        fds_.erase(fd);  // the stream owns the descriptor now
        return AddStream(file);
    });
}

FILE* StandinClient::freopen(const char* path, const char* mode, FILE* stream) {
    return Call("freopen", Fmt(Str(path), " ", Str(mode)), (FILE*)nullptr, [&]() -> FILE* {
        Stream* s = FindStream(stream);
        std::string local;
        if (!s || !Map(path, local)) return nullptr;
        FILE* file = ::freopen(local.c_str(), mode, s->file);
        if (!file) {
            SaveErrno();
            ForgetStreamFd(s);
            streams_.erase(s);  // freopen closed the old stream
            return nullptr;
        }
        s->file = file;
        return stream;
    });
}

int StandinClient::fclose(FILE* fp) {
    return Call("fclose", "", -1, [&] {
        Stream* s = FindStream(fp);
        if (!s) return -1;
        int rc = ::fclose(s->file);
        if (rc != 0) SaveErrno();
        ForgetStreamFd(s);
        streams_.erase(s);
        return rc;
    });
}

#define STREAM_CALL(stream, failure, expr)      \
    [&] {                                       \
        Stream* s = FindStream(stream);         \
        if (!s) return failure;                 \
        errno = 0;                              \
        auto rc = (expr);                       \
        if (errno) SaveErrno();                 \
        return rc;                              \
    }

int StandinClient::fflush(FILE* stream) {
    return Call("fflush", "", -1, STREAM_CALL(stream, -1, ::fflush(s->file)));
}

int StandinClient::fseek(FILE* stream, long offset, int whence) {
    return Call("fseek", Fmt("offset=", offset, " whence=", whence), -1,
                STREAM_CALL(stream, -1, ::fseek(s->file, offset, whence)));
}

long StandinClient::ftell(FILE* stream) {
    return Call("ftell", "", -1L, STREAM_CALL(stream, -1L, ::ftell(s->file)));
}

size_t StandinClient::fread(void* ptr, size_t size, size_t nmemb, FILE* stream) {
    return Call("fread", Fmt("size=", size, " nmemb=", nmemb), (size_t)0,
                STREAM_CALL(stream, (size_t)0, ::fread(ptr, size, nmemb, s->file)));
}

size_t StandinClient::fwrite(const void* ptr, size_t size, size_t nmemb, FILE* stream) {
    return Call("fwrite", Fmt("size=", size, " nmemb=", nmemb), (size_t)0,
                STREAM_CALL(stream, (size_t)0, ::fwrite(ptr, size, nmemb, s->file)));
}

void StandinClient::clearerr(FILE* stream) {
    CallVoid("clearerr", "", [&] {
        if (Stream* s = FindStream(stream)) ::clearerr(s->file);
    });
}

int StandinClient::feof(FILE* stream) {
    return Call("feof", "", -1, STREAM_CALL(stream, -1, ::feof(s->file)));
}

int StandinClient::ferror(FILE* stream) {
    return Call("ferror", "", -1, STREAM_CALL(stream, -1, ::ferror(s->file)));
}

int StandinClient::fileno(FILE* stream) {
    return Call("fileno", "", -1, [&] {
        Stream* s = FindStream(stream);
        if (!s) return -1;
        // One remote descriptor per stream, valid until the stream is closed.
        if (s->remoteFd >= 0 && fds_.count(s->remoteFd)) return s->remoteFd;
        int dup = ::fcntl(::fileno(s->file), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            SaveErrno();
            return -1;
        }
        s->remoteFd = AddFd(dup);
        return s->remoteFd;
    });
}

int StandinClient::fseeko(FILE* stream, int64_t offset, int whence) {
    return Call("fseeko", Fmt("offset=", offset, " whence=", whence), -1,
                STREAM_CALL(stream, -1, ::fseeko(s->file, (off_t)offset, whence)));
}

int64_t StandinClient::ftello(FILE* stream) {
    return Call("ftello", "", (int64_t)-1,
                STREAM_CALL(stream, (int64_t)-1, (int64_t)::ftello(s->file)));
}

// --- Machine ----------------------------------------------------------------

int StandinClient::mount(const char* source, const char* target, const char* filesystemtype,
                         unsigned long mountflags, const void* data) {
    return Call("mount", Fmt(Str(source), " ", Str(target), " ", Str(filesystemtype)), -1,
                PATH_CALL("mount", target,
                          ::mount(source, local.c_str(), filesystemtype, mountflags, data)));
}

int StandinClient::umount(const char* target, int flags) {
    return Call("umount", Fmt(Str(target), " flags=", flags), -1,
                PATH_CALL("umount", target, ::umount2(local.c_str(), flags)));
}

int StandinClient::uname(struct utsname* buf) {
    return Call("uname", "", -1, [&] {
        if (!buf) {
            lastErrno_ = EFAULT;
            return -1;
        }
        int rc = ::uname(buf);
        if (rc != 0) SaveErrno();
        return rc;
    });
}

int StandinClient::setenv(const char* name, const char* value, int overwrite) {
    return Call("setenv", Fmt(Str(name), "=", Str(value), " overwrite=", overwrite), -1, [&] {
        if (!name || !*name || strchr(name, '=') || !value) {
            lastErrno_ = EINVAL;
            return -1;
        }
        if (overwrite || !environment_.count(name)) environment_[name] = value;
        return 0;
    });
}

int StandinClient::unsetenv(const char* name) {
    return Call("unsetenv", Str(name), -1, [&] {
        if (!name || !*name || strchr(name, '=')) {
            lastErrno_ = EINVAL;
            return -1;
        }
        environment_.erase(name);
        return 0;
    });
}

char* StandinClient::getenv(const char* name) {
    return Call("getenv", Str(name), (char*)nullptr, [&]() -> char* {
        auto it = name ? environment_.find(name) : environment_.end();
        return it == environment_.end() ? nullptr : it->second.data();
    });
}

int StandinClient::MountSessionLocation(const char* sessLocation, const char* sessLocationUserName,
                                        const char* sessLocationPasswd, char* newMountPoint,
                                        bool& realMountFlag, const char* recoveryPoint,
                                        bool isRpsShare, int sessLocationType) {
    return Call("MountSessionLocation",
                Fmt(Str(sessLocation), " user=", Str(sessLocationUserName), " mountpoint=",
                    Str(newMountPoint), " rp=", Str(recoveryPoint), " rps=", isRpsShare,
                    " type=", sessLocationType),
                -1, [&] {
                    realMountFlag = false;
                    if (!sessLocation || !*sessLocation || !newMountPoint) return -1;
                    std::string location = sessLocation;
                    bool share = location.rfind("//", 0) == 0 ||
                                 location.find(':') != std::string::npos;
                    std::string local;
                    if (!share) {
                        // A local directory of the remote machine.
                        std::string parent = location.substr(0, location.find_last_of('/'));
                        std::string localParent;
                        if (!parent.empty() && (!Map(parent.c_str(), localParent) ||
                                                ::access(localParent.c_str(), F_OK) != 0)) {
                            return 2023;
                        }
                        if (!Map(location.c_str(), local)) return -1;
                        if (::mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) return errno;
                        snprintf(newMountPoint, 4096, "%s", location.c_str());
                    } else {
                        // Recorded as mounted on the mount point (created when missing).
                        if (!*newMountPoint) snprintf(newMountPoint, 4096, "%s", "/ZEL_ROOT/");
                        if (!Map(newMountPoint, local)) return -1;
                        if (::mkdir(local.c_str(), 0755) != 0 && errno != EEXIST) return errno;
                        std::lock_guard<std::mutex> guard(mountsLock);
                        mounts[newMountPoint] = location;
                        realMountFlag = true;
                    }
                    // The write test.
                    std::string probe = local + "/.zelsvc-write-test";
                    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    if (fd < 0) return errno == EACCES ? 2015 : errno;
                    ::close(fd);
                    ::unlink(probe.c_str());
                    return 0;
                });
}

int StandinClient::UmountSessionLocation(const char* mountPoint) {
    return Call("UmountSessionLocation", Str(mountPoint), -1, [&] {
        std::lock_guard<std::mutex> guard(mountsLock);
        if (!mountPoint || !mounts.erase(mountPoint)) return 32;  // umount: not mounted
        return 0;
    });
}

int StandinClient::ExecuteCmd(ExecuteCmdType type, const char* args, std::string& output) {
    return Call("ExecuteCmd", Fmt(type == DU_SB ? "DU_SB " : "RM_RF ", Str(args)), -1, [&] {
        std::string local;
        if (!Map(args, local)) return 1;
        if (type == DU_SB) {
            std::set<std::pair<dev_t, ino_t>> seen;
            duSeen = &seen;
            duTotal = 0;
            if (::nftw(local.c_str(), DuVisit, 32, FTW_PHYS) != 0) {
                SaveErrno();
                return 1;
            }
            output = Fmt(duTotal, "\t", args, "\n");
            return 0;
        }
        if (type == RM_RF) {
            if (::nftw(local.c_str(), RmVisit, 32, FTW_PHYS | FTW_DEPTH) != 0 && errno != ENOENT) {
                SaveErrno();
                return 1;
            }
            return 0;
        }
        lastErrno_ = EINVAL;
        return -1;
    });
}

}  // namespace zelsvc_standin
