// Preparing a source device for the snapshot driver: its copy-on-write cache
// file, the handshake with the agent daemon, and the control descriptor with
// the device registered.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "activity.h"
#include "destfiles.h"
#include "snapshot.h"
#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "trovctl_seam.h"
#include "zellog.h"
#include "zelshm.h"

uint64_t cow_cache_host_devno = ~0ULL;
std::map<std::string, int> g_device_inited_map;

namespace {

constexpr off_t kCacheFileBytes = 128LL << 20;
constexpr size_t kCacheWriteBytes = 1 << 20;
// The daemon has 300 seconds to answer. It usually answers within
// milliseconds: the first looks come soon after the request, later ones
// further apart, at most a second.
constexpr int kDaemonAnswerSeconds = 300;
constexpr long kFirstLookNs = 5'000'000;
constexpr long kLongestLookNs = 1'000'000'000;

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string CacheFileName(uint64_t devno) { return ".ss" + std::to_string(devno); }

// What a checked directory or file was: a later open of the same name
// must find the very same one, not something put there since.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool Same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// The copy-on-write directories checked in this process: path -> identity.
std::map<std::string, Identity>& CowDirectories() {
    static std::map<std::string, Identity> dirs;
    return dirs;
}

// The cache files made in this process: device -> where it lies and what it
// was when it was made. Each later use opens it without following a link
// and checks that it is still that file; none is kept open between uses (a
// process that keeps a volume's file open keeps the volume busy).
struct CacheFile {
    std::string cowDir;
    std::string name;
    Identity identity;
};
std::map<std::string, CacheFile>& CacheFiles() {
    static std::map<std::string, CacheFile> files;
    return files;
}

// Opens the copy-on-write directory without following a link and checks
// what was opened: a directory of ours (on the destination also of the user
// a root-squashing share gives the job's files, as for every directory the
// job makes there) that nobody else can write unless it is sticky (then
// others cannot remove or rename our files in it). Invalid with the reason
// in why.
trov::UniqueFd OpenCowDirectory(const char* cow_dir, std::string& why) {
    trov::UniqueFd fd(open(cow_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st;
        if (err == ENOTDIR && lstat(cow_dir, &st) == 0 && S_ISLNK(st.st_mode)) why = "a symbolic link";
        else if (err == ELOOP) why = "a symbolic link";
        else why = strerror(err);
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        why = strerror(errno);
    } else if (!OwnsJobFiles(cow_dir, st.st_uid)) {
        why = "owned by user " + std::to_string(st.st_uid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        why = "writable by others";
    } else {
        return fd;
    }
    return trov::UniqueFd();
}

// Opens (or creates) the cache file in the checked directory: never through
// a link, only a regular file of ours with one name; whatever else is at the
// name is set aside and the file made anew. Invalid after logging.
trov::UniqueFd OpenCacheFile(const char* fn, int dirfd, const std::string& name, const std::string& path) {
    trov::UniqueFd fd(trov::OpenOwnFileAt(dirfd, name.c_str(), O_RDWR, 0600));
    if (!fd) {
        int err = errno;
        ZEL_LOG(0, "%s: create file(%s) error(%d): %s.", fn, path.c_str(), err, strerror(err));
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
        ZEL_LOG(0, "%s: chmod(%s) error(%d): %s.\n", fn, path.c_str(), errno, strerror(errno));
        return trov::UniqueFd();
    }
    return fd;
}

// Removes the cache file's name when it still names the file of fd.
void UnlinkCacheFile(int dirfd, const std::string& name, int fd) {
    struct stat open_st, named;
    if (fstat(fd, &open_st) == 0 && fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino) {
        unlinkat(dirfd, name.c_str(), 0);
    }
}

// Writes 128 MiB of zeros from the start of the file. 0, or the errno of
// the failing write.
int WriteZeros(int fd) {
    std::vector<char> zeros(kCacheWriteBytes, 0);
    for (off_t done = 0; done < kCacheFileBytes;) {
        size_t left = kCacheWriteBytes;
        while (left > 0) {
            ssize_t n = pwrite(fd, zeros.data(), left, done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : ENOSPC;
            left -= static_cast<size_t>(n);
            done += n;
        }
    }
    return 0;
}

// Copies text into a fixed field with its terminator; false when it does not
// fit.
bool CopyField(char* field, size_t size, const char* text) {
    size_t len = strlen(text);
    if (len >= size) return false;
    memcpy(field, text, len + 1);
    return true;
}

}  // namespace

int set_cow_cache_host_devno(const char* cow_dir) {
    cow_cache_host_devno = get_path_devno(cow_dir);
    return cow_cache_host_devno == ~0ULL ? 1 : 0;
}

namespace {

// The checked copy-on-write directory opened again: the same directory, or
// invalid (logged).
trov::UniqueFd OpenCheckedCowDirectory(const char* cow_dir) {
    std::string why;
    trov::UniqueFd fd = OpenCowDirectory(cow_dir, why);
    struct stat st;
    auto it = CowDirectories().find(cow_dir);
    if (fd && it != CowDirectories().end() && (fstat(fd.get(), &st) != 0 || !it->second.Same(st))) {
        why = "replaced since it was checked";
        fd.reset();
    }
    if (!fd) ZEL_LOG(0, "%s: refusing copy-on-write directory(%s): %s.\n", "check_cow_directory", cow_dir, why.c_str());
    return fd;
}

}  // namespace

int check_cow_directory(const char* cow_dir) {
    if (!cow_dir || !*cow_dir) return -1;
    trov::UniqueFd fd = OpenCheckedCowDirectory(cow_dir);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    CowDirectories().emplace(cow_dir, Identity{st.st_dev, st.st_ino});
    return 0;
}

trov::UniqueFd open_cache_file(const char* device) {
    if (!device) return {};
    auto it = CacheFiles().find(device);
    if (it == CacheFiles().end()) return {};
    const CacheFile& cache = it->second;
    trov::UniqueFd dir = OpenCheckedCowDirectory(cache.cowDir.c_str());
    if (!dir) return {};
    trov::UniqueFd fd(openat(dir.get(), cache.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !cache.identity.Same(st)) {
        ZEL_LOG(0, "%s: the cache file %s/%s of %s is not the one made for it.\n", "open_cache_file",
                cache.cowDir.c_str(), cache.name.c_str(), device);
        return {};
    }
    return fd;
}

std::string fd_handle_path(int fd, bool self) {
    return (self ? std::string("/proc/self") : "/proc/" + std::to_string(getpid())) + "/fd/" + std::to_string(fd);
}

int init_cache_file4device(const char* device, const char* mount_point, const char* cow_dir,
                           std::string& out_path) {
    static const char* const fn = "init_cache_file4device";
    struct stat st;
    if (!device || !cow_dir || stat(device, &st) != 0) {
        int err = device ? errno : EINVAL;
        ZEL_LOG(0, "%s: stat(%s) error(%d): %s.\n", fn, device ? device : "(null)", err, strerror(err));
        return -1;
    }
    const std::string name = CacheFileName(static_cast<uint64_t>(st.st_rdev));
    out_path = std::string(cow_dir) + "/" + name;
    ZEL_LOG(4, "%s: Cache file path(%s) is set for device(%s).\n", fn, out_path.c_str(), device);

    if (check_cow_directory(cow_dir) != 0) return -1;
    trov::UniqueFd dir = OpenCheckedCowDirectory(cow_dir);
    if (!dir) return -1;
    const int dirfd = dir.get();
    trov::UniqueFd fd = OpenCacheFile(fn, dirfd, name, out_path);
    if (!fd) return -1;
    struct stat made;
    if (fstat(fd.get(), &made) != 0) return -1;
    auto remember = [&] { CacheFiles()[device] = CacheFile{cow_dir, name, Identity{made.st_dev, made.st_ino}}; };

    if (static_cast<uint64_t>(st.st_rdev) != cow_cache_host_devno) {
        ZEL_LOG(4, "Device %s [%d %d] is not contain cow cache file.\n", device, major(st.st_rdev),
                minor(st.st_rdev));
        if (ftruncate(fd.get(), 0) != 0) {
            ZEL_LOG(0, "%s: ftruncate error(%d): %s.\n", fn, errno, strerror(errno));
            return -1;
        }
        remember();
        return 1;
    }

    ZEL_LOG(4, "%s: Reserve cache file(%s) begin...\n", fn, out_path.c_str());
    if (ftruncate(fd.get(), kCacheFileBytes) != 0) {
        ZEL_LOG(0, "%s: ftruncate error(%d): %s.\n", fn, errno, strerror(errno));
        return -1;
    }
    int err = WriteZeros(fd.get());
    if (err != 0) {
        ZEL_LOG(0, "%s: write error(%d): %s.\n", fn, err, strerror(err));
        if (err == ENOSPC) {
            UnlinkCacheFile(dirfd, name, fd.get());
            WriteActivityMessage(LOG_TYPE_ERROR, 2020, "LOCAL_NO_ENOUGH_SPACE_FOR_SNAPSHOT_TXT",
                                 mount_point ? mount_point : "");
        }
        return -1;
    }
    if (fsync(fd.get()) != 0) {
        ZEL_LOG(0, "%s: fsync error(%d): %s.\n", fn, errno, strerror(errno));
        return -1;
    }
    remember();
    ZEL_LOG(4, "%s: Reserve cache file(%s) finished.\n", fn, out_path.c_str());
    return 0;
}

int send_msg(const char* device, struct trovmsgbuf* msg) {
    static const char* const fn = "send_msg";
    // An empty name would be taken for the order to remove the daemon's
    // queue, which every other process waiting on it needs: refused.
    if (!device || !*device) {
        ZEL_LOG(0, "%s: refusing a message without a device name.\n", fn);
        errno = EINVAL;
        return -1;
    }
    int queue = msgget(GetIPCKey(), 0666);
    if (queue < 0) {
        fputs("msg queue is not existed.\n", stdout);
        fflush(stdout);
        ZEL_LOG(0, "%s: msg queue is not existed: %s(%d).\n", fn, strerror(errno), errno);
        return -1;
    }

    trovmsgbuf request{};
    request.mtype = TROVAGENT_MSG_REQUEST_TYPE;
    request.pid = getpid();
    if (!CopyField(request.dev_name, sizeof(request.dev_name), device) ||
        (msg && !CopyField(request.cache_path, sizeof(request.cache_path), msg->cache_path))) {
        ZEL_LOG(0, "%s: device name or cache path of %s does not fit the message.\n", fn, device);
        errno = ENAMETOOLONG;
        return -1;
    }
    while (msgsnd(queue, &request, TROVAGENT_MSG_SIZE, 0) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        printf("msgsnd failed. %d\n", err);
        fflush(stdout);
        ZEL_LOG(0, "%s: msgsnd failed: %s(%d).\n", fn, strerror(err), err);
        errno = err;
        return -1;
    }

    trovmsgbuf reply{};
    const double begin = MonotonicSeconds();
    bool answered = false;
    for (long pause = kFirstLookNs;; pause = std::min(pause * 2, kLongestLookNs)) {
        if (msgrcv(queue, &reply, TROVAGENT_MSG_SIZE, request.pid, IPC_NOWAIT) >= 0) {
            answered = true;
            break;
        }
        if (errno != ENOMSG && errno != EINTR) {
            // The queue is gone: no answer can come any more.
            int err = errno;
            ZEL_LOG(0, "%s: msgrcv failed: %s(%d).\n", fn, strerror(err), err);
            errno = err;
            return -1;
        }
        if (MonotonicSeconds() - begin >= kDaemonAnswerSeconds) break;
        const timespec nap{pause / 1'000'000'000, pause % 1'000'000'000};
        nanosleep(&nap, nullptr);
    }
    long waited = static_cast<long>(MonotonicSeconds() - begin);
    if (waited > 60) ZEL_LOG(3, "Wait init time: %d\n", static_cast<int>(waited));
    if (!answered) {
        fputs("msgrcv failed.\n", stdout);
        fflush(stdout);
        ZEL_LOG(0, "%s: wait trovagent's initialization time out.\n", fn);
        errno = ETIMEDOUT;
        return -1;
    }
    reply.dev_name[sizeof(reply.dev_name) - 1] = '\0';
    ZEL_LOG(0, "%s: wait trovagent's back message success. device name: %s.\n", fn, reply.dev_name);
    if (!reply.dev_name[0]) {
        ZEL_LOG(0, "%s: wait trovagent's initialization failed, didn't get the device name.\n", fn);
        errno = EPROTO;
        return -1;
    }
    return 0;
}

int open_trovctl_dev(const char* device, const char* mount_point, const char* cow_dir, int prepared) {
    static const char* const fn = "open_trovctl_dev";
    if (!device) return -1;
    if (!prepared) {
        trovmsgbuf msg{};
        bool first = g_device_inited_map.find(device) == g_device_inited_map.end();
        if (first) g_device_inited_map[device] = 1;
        ZEL_LOG(4, "%s: Init cache file flag is set to: %d.\n", fn, first ? 1 : 0);
        // Open while the daemon is asked: it gets the file we checked, by a
        // name no other user can change, our own descriptor under /proc.
        trov::UniqueFd cache;
        if (first) {
            std::string path;
            if (!cow_dir || init_cache_file4device(device, mount_point, cow_dir, path) < 0) {
                ZEL_LOG(0, "%s: init cache file for device(%s) failed.\n", fn, device);
                return -1;
            }
            cache = open_cache_file(device);
            if (!cache) return -1;
            const std::string handle = fd_handle_path(cache.get(), false);
            ZEL_LOG(4, "%s: cache file(%s) handed over as %s.\n", fn, path.c_str(), handle.c_str());
            if (!CopyField(msg.cache_path, sizeof(msg.cache_path), handle.c_str())) {
                ZEL_LOG(0, "%s: cache path(%s) is too long.\n", fn, handle.c_str());
                return -1;
            }
        }
        if (send_msg(device, &msg) == -1) {
            int err = errno;
            ZEL_LOG(0, "%s send msg for device(%s): %s(%d).\n", fn, device, strerror(err), err);
            return -1;
        }
    }
    struct stat st;
    if (stat(device, &st) != 0) {
        ZEL_LOG(0, "stat device error(%s): %d.\n", device, errno);
        return -1;
    }
    int fd = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ZEL_LOG(0, "open trovctl error: %d.\n", errno);
        return -1;
    }
    devno id{major(st.st_rdev), minor(st.st_rdev)};
    if (trovctl_ioctl(fd, IOCTL_INIT, &id) != 0) {
        int err = errno;
        if (err != EEXIST) {
            ZEL_LOG(0, "IOCTL_INIT failed for [%d:%d]: %s(%d).\n", id.major, id.minor, strerror(err), err);
            trovctl_close(fd);
            return -1;
        }
        ZEL_LOG(0, "IOCTL_INIT for [%d:%d] exists.\n", id.major, id.minor);
    }
    return fd;
}
