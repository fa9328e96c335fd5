// Files and directories the job writes on its destination, never through a
// link.
#include "destfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "trovcpp/dest_owner.h"
#include "trovcpp/own_file.h"
#include "trovcpp/routed_io.h"
#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace routed = trov::routed;

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr char kServerFolder[] = "ZIzire";
constexpr int kRounds = 3;
constexpr int kNames = 8;

// The destination root and the owner of what the job makes there.
struct Destination {
    std::string root;              // without a trailing slash; empty: none set
    std::optional<uid_t> madeBy;   // learnt from a probe file, when needed
};

Destination& Dest() {
    static Destination dest;
    return dest;
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The names of path below root; nullopt when path does not lie below it.
std::optional<std::vector<std::string>> NamesBelow(const std::string& root, const std::string& path) {
    if (root.empty()) return std::nullopt;
    const std::string prefix = root == "/" ? root : root + "/";
    if (path != root && path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::vector<std::string> names;
    for (size_t at = std::min(path.size(), prefix.size()); at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The owner that the destination gives a file the job makes there: the
// job's user on most file systems, another one on a share that maps root to
// an unprivileged user. Learnt once per root from a probe file.
uid_t MadeBy() {
    Destination& dest = Dest();
    if (dest.madeBy) return *dest.madeBy;
    dest.madeBy = dest.root.empty() ? geteuid() : trov::ProbeMadeBy(dest.root);
    return *dest.madeBy;
}

bool Ours(uid_t uid) { return uid == geteuid() || uid == MadeBy(); }

bool OurDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && Ours(st.st_uid); }
bool OurFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && Ours(st.st_uid); }

// What a misplaced entry is, for the log.
std::string Describe(const struct stat& st) { return trov::DescribeDestEntry(st, Ours); }

// The error number a refused entry gives.
int RefusalErrno(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return EPERM;
}

std::string AsideName(std::string_view name, int n) {
    return std::string(name) + ".aside-" + std::to_string(time(nullptr)) + "-" + std::to_string(getpid()) +
           (n ? "-" + std::to_string(n) : std::string());
}

std::string TempName(std::string_view name, int n) {
    return "." + std::string(name) + ".new-" + std::to_string(getpid()) + "-" + std::to_string(n);
}

// ---- this machine: below an open directory ----

// Moves a misplaced entry out of the way: a directory or regular file to a
// free name beside it (kept, it may hold someone's data), anything else
// unlinked. 0, or the error number.
int SetAsideAt(int dirfd, std::string_view name, const struct stat& st) {
    const std::string entry(name);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return unlinkat(dirfd, entry.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    for (int n = 0; n < kNames; ++n) {
        const int err = trov::RenameToFreeNameAt(dirfd, entry.c_str(), AsideName(name, n).c_str());
        if (err != EEXIST) return err == ENOENT ? 0 : err;
    }
    return EEXIST;
}

// Opens directory name below dirfd (made when missing and create is set),
// treating a misplaced entry as what says. The descriptor, or the error
// number as a negative value.
int StepLocal(int dirfd, const std::string& name, bool create, Misplaced what, const std::string& shown) {
    if (name == "." || name == "..") return -EINVAL;
    for (int round = 0; round < kRounds; ++round) {
        trov::UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (sub) {
            if (fstat(sub.get(), &st) != 0) return -errno;
            if (OurDirectory(st)) return sub.release();
        } else if (errno == ENOENT) {
            if (!create) return -ENOENT;
            if (mkdirat(dirfd, name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return -errno;
            continue;
        } else if (errno != ELOOP && errno != ENOTDIR) {
            return -errno;
        } else if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return -errno;
        }
        if (what == Misplaced::Refuse) {
            ZEL_LOG(0, "%s is %s, not a directory of ours: refused.\n", shown.c_str(), Describe(st).c_str());
            return -RefusalErrno(st);
        }
        ZEL_LOG(0, "%s is %s, not a directory of ours: set aside.\n", shown.c_str(), Describe(st).c_str());
        if (const int err = SetAsideAt(dirfd, name, st)) return -err;
        if (!create) return -ENOENT;
    }
    return -EAGAIN;
}

int WriteAllLocal(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Writes into an open file of ours: 0, or the error number.
int FillOwnLocal(int fd, std::string_view data, bool append, bool sync) {
    if (const int err = WriteAllLocal(fd, data)) return err;
    if (!append && ftruncate(fd, static_cast<off_t>(data.size())) != 0) return errno;
    if (sync && fsync(fd) != 0) return errno;
    return 0;
}

// A new file under a temporary name beside name, flushed, then renamed over
// what is at name (a directory there is set aside first).
int ReplaceLocal(int dirfd, std::string_view name, std::string_view data, const struct stat* misplaced) {
    for (int n = 0; n < kNames; ++n) {
        const std::string temp = TempName(name, n);
        trov::UniqueFd fd(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return errno;
        }
        int err = WriteAllLocal(fd.get(), data);
        if (!err && fsync(fd.get()) != 0) err = errno;
        if (!err && fd.close() != 0) err = errno;
        if (!err && misplaced && S_ISDIR(misplaced->st_mode)) err = SetAsideAt(dirfd, name, *misplaced);
        if (!err && renameat(dirfd, temp.c_str(), dirfd, std::string(name).c_str()) != 0) err = errno;
        if (err) unlinkat(dirfd, temp.c_str(), 0);
        return err;
    }
    return EEXIST;
}

// What is at the name is looked at first and opened only when it is a file
// of ours: a device node, a FIFO or a socket there is never opened.
int WriteLocal(int dirfd, std::string_view name, std::string_view data, bool append, bool sync,
               const std::string& shown) {
    const std::string entry(name);
    for (int round = 0; round < kRounds; ++round) {
        struct stat st;
        trov::UniqueFd look(trov::LookAt(dirfd, entry.c_str(), st));
        if (!look) {
            if (errno != ENOENT) return errno;
            trov::UniqueFd fd(openat(dirfd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                     kFileMode));
            if (!fd) {
                if (errno == EEXIST) continue;  // made meanwhile: look again
                return errno;
            }
            int err = WriteAllLocal(fd.get(), data);
            if (!err && sync && fsync(fd.get()) != 0) err = errno;
            if (!err && fd.close() != 0) err = errno;
            return err;
        }
        if (!OurFile(st)) {
            ZEL_LOG(0, "%s is %s, not a file of ours: replaced.\n", shown.c_str(), Describe(st).c_str());
            return ReplaceLocal(dirfd, name, data, &st);
        }
        trov::UniqueFd fd(trov::OpenLookedAt(dirfd, entry.c_str(), look.get(), st, O_WRONLY | (append ? O_APPEND : 0)));
        if (!fd) {
            if (errno == EAGAIN) continue;
            return errno;
        }
        int err = FillOwnLocal(fd.get(), data, append, sync);
        if (!err && fd.close() != 0) err = errno;
        return err;
    }
    return EAGAIN;
}

// ---- through the remote I/O back-end: by path, each name looked at first ----

// The remote error number of the call just made; EIO when there is none (no
// usable connection).
int RemoteErrno() {
    const int err = routed::Errno();
    return err > 0 ? err : EIO;
}

int SetAsideRemote(const std::string& path, std::string_view name, const std::string& parent, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return routed::Unlink(path.c_str()) == 0 ? 0 : RemoteErrno();
    }
    for (int n = 0; n < kNames; ++n) {
        const std::string aside = parent + "/" + AsideName(name, n);
        struct stat taken;
        if (routed::Lstat(aside.c_str(), &taken) == 0) continue;
        return routed::Rename(path.c_str(), aside.c_str()) == 0 ? 0 : RemoteErrno();
    }
    return EEXIST;
}

// 0 when path is a directory of ours (made when missing and create is set),
// else the error number.
int StepRemote(const std::string& parent, const std::string& name, bool create, Misplaced what) {
    if (name == "." || name == "..") return EINVAL;
    const std::string path = parent + "/" + name;
    for (int round = 0; round < kRounds; ++round) {
        struct stat st;
        if (routed::Lstat(path.c_str(), &st) != 0) {
            const int err = RemoteErrno();
            if (err != ENOENT) return err;
            if (!create) return ENOENT;
            if (routed::Mkdir(path.c_str(), kDirectoryMode) != 0) {
                const int mkdirErr = RemoteErrno();
                if (mkdirErr != EEXIST) return mkdirErr;
            }
            continue;
        }
        if (OurDirectory(st)) return 0;
        if (what == Misplaced::Refuse) {
            ZEL_LOG(0, "%s is %s, not a directory of ours: refused.\n", path.c_str(), Describe(st).c_str());
            return RefusalErrno(st);
        }
        ZEL_LOG(0, "%s is %s, not a directory of ours: set aside.\n", path.c_str(), Describe(st).c_str());
        if (const int err = SetAsideRemote(path, name, parent, st)) return err;
        if (!create) return ENOENT;
    }
    return EAGAIN;
}

int WriteAllRemote(int fd, std::string_view data) {
    const ssize_t n = routed::WriteFull(fd, data.data(), data.size());
    if (n == static_cast<ssize_t>(data.size())) return 0;
    const int err = n < 0 ? RemoteErrno() : EIO;
    return err > 0 ? err : EIO;
}

int ReplaceRemote(const std::string& dir, std::string_view name, std::string_view data, const struct stat* misplaced) {
    const std::string path = dir + "/" + std::string(name);
    for (int n = 0; n < kNames; ++n) {
        const std::string temp = dir + "/" + TempName(name, n);
        routed::Fd fd(
            routed::Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kFileMode));
        if (!fd.ok()) {
            const int err = RemoteErrno();
            if (err == EEXIST) continue;
            return err > 0 ? err : EIO;
        }
        int err = WriteAllRemote(fd.get(), data);
        if (!err && routed::Fsync(fd.get()) != 0) err = RemoteErrno();
        if (!err) err = fd.Close();
        if (!err && misplaced && S_ISDIR(misplaced->st_mode)) err = SetAsideRemote(path, name, dir, *misplaced);
        if (!err && routed::Rename(temp.c_str(), path.c_str()) != 0) err = RemoteErrno();
        if (err) routed::Unlink(temp.c_str());
        return err < 0 ? EIO : err;
    }
    return EEXIST;
}

int WriteRemote(const std::string& dir, std::string_view name, std::string_view data, bool append, bool sync) {
    const std::string path = dir + "/" + std::string(name);
    for (int round = 0; round < kRounds; ++round) {
        struct stat named;
        if (routed::Lstat(path.c_str(), &named) != 0) {
            const int err = RemoteErrno();
            if (err != ENOENT) return err > 0 ? err : EIO;
            routed::Fd fd(
                routed::Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kFileMode));
            if (!fd.ok()) {
                const int openErr = RemoteErrno();
                if (openErr == EEXIST) continue;
                return openErr > 0 ? openErr : EIO;
            }
            int writeErr = WriteAllRemote(fd.get(), data);
            if (!writeErr && sync && routed::Fsync(fd.get()) != 0) writeErr = RemoteErrno();
            const int closeErr = fd.Close();
            return writeErr ? writeErr : closeErr;
        }
        if (!OurFile(named)) {
            ZEL_LOG(0, "%s is %s, not a file of ours: replaced.\n", path.c_str(), Describe(named).c_str());
            return ReplaceRemote(dir, name, data, &named);
        }
        routed::Fd fd(
            routed::Open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : 0), 0));
        if (!fd.ok()) {
            const int err = RemoteErrno();
            return err > 0 ? err : EIO;
        }
        // The file opened must be the one looked at.
        struct stat opened;
        if (routed::Fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
            !OurFile(opened)) {
            continue;
        }
        int err = WriteAllRemote(fd.get(), data);
        if (!err && !append && routed::Ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
            err = RemoteErrno();
        }
        if (!err && sync && routed::Fsync(fd.get()) != 0) err = RemoteErrno();
        const int closeErr = fd.Close();
        return err ? err : closeErr;
    }
    return EAGAIN;
}

bool ServerFolderDepth(size_t index, const std::string& name) { return index == 1 && name == kServerFolder; }

}  // namespace

bool OwnsJobFiles(const std::string& path, uid_t uid) {
    if (uid == geteuid()) return true;
    return NamesBelow(Dest().root, Trimmed(path)).has_value() && uid == MadeBy();
}

void SetDestinationRoot(const char* root) {
    Destination& dest = Dest();
    const std::string trimmed = root && *root ? Trimmed(root) : std::string();
    if (trimmed == dest.root) return;
    dest.root = trimmed;
    dest.madeBy.reset();
}

DestinationDir::~DestinationDir() {
    if (fd_ >= 0) close(fd_);
}

DestinationDir::DestinationDir(DestinationDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), remote_(other.remote_) {}

DestinationDir& DestinationDir::operator=(DestinationDir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        remote_ = other.remote_;
    }
    return *this;
}

int DestinationDir::Open(const std::string& dir, bool create, bool local) {
    *this = DestinationDir();
    if (dir.empty()) return EINVAL;
    const std::string path = Trimmed(dir);
    const std::optional<std::vector<std::string>> below = NamesBelow(Dest().root, path);
    const std::string start = below ? Dest().root : path;
    const std::vector<std::string> names = below ? *below : std::vector<std::string>();
    remote_ = !local && routed::On();
    if (remote_) {
        struct stat st;
        if (routed::Stat(start.c_str(), &st) != 0) return RemoteErrno();
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        std::string at = start == "/" ? std::string() : start;
        for (size_t i = 0; i < names.size(); ++i) {
            const Misplaced what = i == 0 || ServerFolderDepth(i, names[i]) ? Misplaced::SetAside : Misplaced::Refuse;
            if (const int err = StepRemote(at, names[i], create, what)) return err;
            at += "/" + names[i];
        }
        path_ = path;
        return 0;
    }
    trov::UniqueFd fd(open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    std::string shown = start;
    for (size_t i = 0; i < names.size(); ++i) {
        shown += (shown == "/" ? "" : "/") + names[i];
        const Misplaced what = i == 0 || ServerFolderDepth(i, names[i]) ? Misplaced::SetAside : Misplaced::Refuse;
        const int sub = StepLocal(fd.get(), names[i], create, what, shown);
        if (sub < 0) return -sub;
        fd.reset(sub);
    }
    fd_ = fd.release();
    path_ = path;
    return 0;
}

int DestinationDir::OpenSubdirectory(std::string_view name, Misplaced what, DestinationDir& out) const {
    out = DestinationDir();
    const std::string entry(name);
    if (entry.empty() || entry.find('/') != std::string::npos) return EINVAL;
    if (remote_) {
        if (const int err = StepRemote(path_, entry, true, what)) return err;
        out.remote_ = true;
    } else {
        if (fd_ < 0) return EBADF;
        const int sub = StepLocal(fd_, entry, true, what, path_ + "/" + entry);
        if (sub < 0) return -sub;
        out.fd_ = sub;
    }
    out.path_ = path_ + "/" + entry;
    return 0;
}

int DestinationDir::WriteFile(std::string_view name, std::string_view data, bool append, bool sync) const {
    if (name.empty() || name.find('/') != std::string_view::npos) return EINVAL;
    if (remote_) return WriteRemote(path_, name, data, append, sync);
    if (fd_ < 0) return EBADF;
    return WriteLocal(fd_, name, data, append, sync, path_ + "/" + std::string(name));
}
