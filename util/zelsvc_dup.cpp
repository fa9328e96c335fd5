// zelsvc_dup: a breadth-first copy of a local tree to the remote side through
// the remote I/O back-end (to another local path while the switch is off).
// Every operation on the destination side tests the switch at its own call.
//
// The destination may hold what another user put there. Nothing that is
// already at a name is ever opened for writing: a file is written under a
// fresh O_EXCL name beside its target and renamed over whatever is at the
// target (a link, FIFO, device or second name of someone's file only loses
// that name; a directory there is set aside first). Directories are used
// only when they are the copy's own; new ones get the mode of the
// destination's other directories, open to nobody else. The remote calls
// name paths (there is no openat), so a directory above the last name
// swapped between the look and the use would not be seen; only the owner of
// the directories the copy uses could swap one.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "trovcpp/dest_owner.h"
#include "trovcpp/routed_io.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelsvc.h"

namespace routed = trov::routed;

namespace {

constexpr size_t kDupBufferSize = 2097153;  // 2 MiB and one byte
constexpr mode_t kDirectoryMode = 0755;     // as the destination's other directories
constexpr int kNames = 8;                   // temporary and set-aside names tried
constexpr int kRounds = 3;                  // looks at a directory's name

using PathPair = std::pair<std::string, std::string>;

// What lies before a path's last name ("." when nothing, "/" for the root).
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path of name in the directory that holds path.
std::string Beside(const std::string& path, const std::string& name) {
    const std::string parent = ParentOf(path);
    return (parent == "/" ? "" : parent) + "/" + name;
}

// The one level-0 line of a failure: both paths, the step, its error number.
bool FailErr(const std::string& local, const std::string& remote, const char* what, int err) {
    ZEL_LOG(0, "Failed duplicating local path %s to remote %s, %s error %d[%s]\n", local.c_str(), remote.c_str(), what,
            err, strerror(err));
    return false;
}

// Who owns what the copy makes on the destination: this process's user, or
// the user a share maps it to, learnt from a probe file beside the copy's
// top the first time an entry of another user is seen.
class Owners {
public:
    explicit Owners(std::string probeDir) : probeDir_(std::move(probeDir)) {}

    bool Ours(uid_t uid) {
        if (uid == geteuid()) return true;
        if (!madeBy_) madeBy_ = trov::ProbeMadeBy(probeDir_);
        return uid == *madeBy_;
    }
    bool OurDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && Ours(st.st_uid); }
    bool OurFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && Ours(st.st_uid); }
    std::string Describe(const struct stat& st) {
        return trov::DescribeDestEntry(st, [this](uid_t uid) { return Ours(uid); });
    }

private:
    std::string probeDir_;
    std::optional<uid_t> madeBy_;
};

// Moves the directory at remote to a free name beside it: 0, or the error
// number.
int SetAside(const std::string& remote) {
    const std::string stem =
        NameOf(remote) + ".aside-" + std::to_string(time(nullptr)) + "-" + std::to_string(getpid());
    for (int n = 0; n < kNames; ++n) {
        const std::string aside = Beside(remote, n ? stem + "-" + std::to_string(n) : stem);
        struct stat taken;
        if (routed::Lstat(aside.c_str(), &taken) == 0) continue;
        return routed::Rename(remote.c_str(), aside.c_str()) == 0 ? 0 : routed::Errno();
    }
    return EEXIST;
}

// A new file under a name of its own beside remote: the descriptor and the
// name, or -1 with the open's error number in err.
int OpenTemporary(const std::string& remote, mode_t mode, std::string& temp, int& err) {
    for (int n = 0; n < kNames; ++n) {
        temp = Beside(remote, "." + NameOf(remote) + ".new-" + std::to_string(getpid()) + "-" + std::to_string(n));
        const int fd =
            routed::Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode);
        if (fd >= 0) return fd;
        err = routed::Errno();
        if (err != EEXIST) return -1;
    }
    return -1;
}

// Copies the open local file into the open destination file, one write per
// chunk read: true, or false after the failure's line.
bool CopyContents(int in, int out, const std::string& local, const std::string& remote, char* buffer) {
    for (;;) {
        const ssize_t n = read(in, buffer, kDupBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErr(local, remote, "read local", errno);
        }
        if (n == 0) {
            ZEL_LOG(5, "Finished duplicating local path %s to remote %s.\n", local.c_str(), remote.c_str());
            return true;
        }
        if (routed::Write(out, buffer, (size_t)n) != n) return FailErr(local, remote, "write remote", routed::Errno());
    }
}

// Puts the filled temporary file at remote, whatever is there: a directory
// is set aside, anything else (a link, FIFO, device, someone's file or a
// second name of it) only loses its name to the rename, never opened.
bool PutInPlace(const std::string& temp, const std::string& local, const std::string& remote, Owners& owners) {
    struct stat there;
    if (routed::Lstat(remote.c_str(), &there) == 0) {
        if (S_ISDIR(there.st_mode)) {
            ZEL_LOG(0, "Remote path %s is %s, not a file of ours: set aside.\n", remote.c_str(),
                    owners.Describe(there).c_str());
            if (const int err = SetAside(remote)) return FailErr(local, remote, "set aside remote", err);
        } else if (!owners.OurFile(there)) {
            ZEL_LOG(0, "Remote path %s is %s, not a file of ours: replaced.\n", remote.c_str(),
                    owners.Describe(there).c_str());
        }
    } else if (const int err = routed::Errno(); err != ENOENT) {
        return FailErr(local, remote, "remote lstat", err);
    }
    if (routed::Rename(temp.c_str(), remote.c_str()) != 0) {
        return FailErr(local, remote, "rename remote", routed::Errno());
    }
    return true;
}

bool DupFile(const std::string& local, const std::string& remote, mode_t mode, char* buffer, Owners& owners) {
    trov::UniqueFd in(open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return FailErr(local, remote, "open local", errno);
    struct stat opened;
    if (fstat(in.get(), &opened) != 0) return FailErr(local, remote, "open local", errno);
    if (!S_ISREG(opened.st_mode)) return FailErr(local, remote, "open local", EINVAL);

    std::string temp;
    int err = 0;
    routed::Fd out(OpenTemporary(remote, mode & 07777, temp, err));
    if (out.get() < 0) return FailErr(local, remote, "open remote", err);
    bool placed = false;
    trov::ScopeExit removeTemp([&] {
        if (!placed) routed::Unlink(temp.c_str());
    });
    if (!CopyContents(in.get(), out.get(), local, remote, buffer)) return false;
    in.reset();
    if (const int closeErr = out.Close()) return FailErr(local, remote, "close remote", closeErr);
    placed = PutInPlace(temp, local, remote, owners);
    return placed;
}

bool DupDirectory(const std::string& local, const std::string& remote, std::deque<PathPair>& queue,
                  Owners& owners) {
    const char* r = remote.c_str();
    bool made = false;
    for (int round = 0;; ++round) {
        if (round == kRounds) return FailErr(local, remote, "remote mkdir", EAGAIN);
        struct stat there;
        if (routed::Lstat(r, &there) == 0) {
            // A link is never followed, nor anything but a directory of the
            // copy's own used: another user could change what lies below.
            if (!owners.OurDirectory(there)) {
                ZEL_LOG(0,
                        "Failed duplicating local path %s to remote %s, the remote path is %s, not a directory of "
                        "ours\n",
                        local.c_str(), r, owners.Describe(there).c_str());
                return false;
            }
            if (!made) ZEL_LOG(5, "Remote path %s already exists, no need to create.\n", r);
            break;
        }
        if (const int err = routed::Errno(); err != ENOENT) return FailErr(local, remote, "remote lstat", err);
        if (routed::Mkdir(r, kDirectoryMode) != 0) {
            if (const int err = routed::Errno(); err != EEXIST) return FailErr(local, remote, "remote mkdir", err);
        } else {
            ZEL_LOG(5, "Remote path %s does not exist, created.\n", r);
            made = true;
        }
    }
    trov::UniqueDir dir(opendir(local.c_str()));
    if (!dir) return FailErr(local, remote, "open local dir", errno);
    while (struct dirent* entry = readdir(dir.get())) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        queue.emplace_back(local + "/" + entry->d_name, remote + "/" + entry->d_name);
    }
    return true;
}

// A symbolic link is copied as a link, never followed (a link back into the
// tree would make the copy endless). The remote client has no operation
// that makes a link, so with the switch on a link cannot be copied.
bool DupLink(const std::string& local, const std::string& remote) {
    const char* l = local.c_str();
    const char* r = remote.c_str();
    char target[4096];
    ssize_t n = readlink(l, target, sizeof target - 1);
    if (n < 0) return FailErr(local, remote, "readlink", errno);
    target[n] = '\0';
    if (routed::On()) {
        ZEL_LOG(0,
                "Cannot duplicating local path %s to remote %s, a symbolic link (to %s) cannot be "
                "created on the remote side\n",
                l, r, target);
        return false;
    }
    if (symlink(target, r) != 0 && !(errno == EEXIST && unlink(r) == 0 && symlink(target, r) == 0)) {
        return FailErr(local, remote, "symlink", errno);
    }
    return true;
}

}  // namespace

bool zelsvc_dup(const char* l, const char* r) {
    if (!l || !r) {
        ZEL_LOG(0, "%s: missing path.\n", __func__);
        return false;
    }
    // Not filled beforehand: a small file touches only the buffer's first
    // pages.
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kDupBufferSize);
    std::deque<PathPair> queue;
    queue.emplace_back(l, r);
    Owners owners(ParentOf(r));
    ZEL_LOG(5, "Duplicating local path %s to remote %s\n", l, r);
    while (!queue.empty()) {
        PathPair pair = std::move(queue.front());
        queue.pop_front();
        const std::string& local = pair.first;
        const std::string& remote = pair.second;
        struct stat st;
        if (lstat(local.c_str(), &st) != 0) return FailErr(local, remote, "stat", errno);
        bool ok;
        if (S_ISREG(st.st_mode)) {
            ok = DupFile(local, remote, st.st_mode, buffer.get(), owners);
        } else if (S_ISDIR(st.st_mode)) {
            ok = DupDirectory(local, remote, queue, owners);
        } else if (S_ISLNK(st.st_mode)) {
            ok = DupLink(local, remote);
        } else {
            ZEL_LOG(0, "Cannot duplicating local path %s to remote %s, local st_mode is %d\n", local.c_str(),
                    remote.c_str(), (int)st.st_mode);
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}
