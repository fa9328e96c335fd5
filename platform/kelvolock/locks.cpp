// The lock library: open-file-description record locks (fcntl F_OFD_SETLK)
// on lock files in the destination, so a lock belongs to its handle, ends
// with it or with the holding process, and conflicts with every other
// holder, in this process or another.
//
//   <destination>/.qzwriting.lck  whole-file write lock; the file holds the
//                                 holder's WRITING_LCK_INFO record
//   <node>/.kelvo.lck             byte 0: the node (read lock by backups,
//                                 write lock by a deletion); byte n: session
//                                 n (read lock while a backup builds on it)

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "QZLckWrapper.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

struct QZLock {
    trov::UniqueFd fd;
    bool writing = false;  // a destination writing lock (its record is cleared on release)
};

namespace {

const char kWritingLockFile[] = ".qzwriting.lck";
const char kNodeLockFile[] = ".kelvo.lck";

std::string Join(const char* dir, const char* name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

// 0 taken, EAGAIN held by another, or another errno value.
int TryLock(int fd, short type, off_t start, off_t length) {
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
}

bool Unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

int OpenLockFile(const std::string& path, trov::UniqueFd& fd) {
    fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return 0;
}

int Failure(int err, const char* func, const std::string& path) {
    ZEL_LOG(0, "%s: lock file %s: %s\n", func, path.c_str(), strerror(err));
    return Unsupported(err) ? QZ_LCK_NOT_SUPPORTED : QZ_LCK_ERROR;
}

}  // namespace

extern "C" int QZWritingDestinationBegin(const char* destination, QZLCKHANDLE* handle, WRITING_LCK_INFO* holder) {
    if (!destination || !*destination || !handle || !holder) return QZ_LCK_ERROR;
    *handle = nullptr;
    std::string path = Join(destination, kWritingLockFile);
    auto lock = std::make_unique<QZLock>();
    if (int err = OpenLockFile(path, lock->fd)) return Failure(err, __func__, path);
    int err = TryLock(lock->fd.get(), F_WRLCK, 0, 0);
    if (err == EAGAIN) {
        WRITING_LCK_INFO other = {};
        if (pread(lock->fd.get(), &other, sizeof other, 0) != static_cast<ssize_t>(sizeof other))
            memset(&other, 0, sizeof other);
        other.szNode[259] = 0;
        *holder = other;
        ZEL_LOG(0, "%s: %s is locked by process %u.\n", __func__, destination, other.dwProcess);
        return QZ_LCK_HELD;
    }
    if (err) return Failure(err, __func__, path);
    WRITING_LCK_INFO record = *holder;
    record.szNode[259] = 0;
    if (ftruncate(lock->fd.get(), 0) != 0 ||
        pwrite(lock->fd.get(), &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
        int werr = errno ? errno : EIO;
        return Failure(werr, __func__, path);
    }
    lock->writing = true;
    *handle = lock.release();
    ZEL_LOG(3, "%s: writing lock of %s taken.\n", __func__, destination);
    return 0;
}

extern "C" int QZWritingDestinationEnd(QZLCKHANDLE* handle) {
    if (!handle || !*handle) return 0;
    std::unique_ptr<QZLock> lock(*handle);
    *handle = nullptr;
    // The record names nobody once the lock is gone.
    if (lock->writing && ftruncate(lock->fd.get(), 0) != 0)
        ZEL_LOG(0, "%s: cannot clear the holder record: %s\n", __func__, strerror(errno));
    return 0;
}

extern "C" int KelvoBackupLock(const char* nodeDirectory, int sessionNumber, QZLCKHANDLE* handle) {
    if (!nodeDirectory || !*nodeDirectory || sessionNumber < 1 || !handle) return QZ_LCK_ERROR;
    *handle = nullptr;
    std::string path = Join(nodeDirectory, kNodeLockFile);
    auto lock = std::make_unique<QZLock>();
    if (int err = OpenLockFile(path, lock->fd)) return Failure(err, __func__, path);
    int err = TryLock(lock->fd.get(), F_RDLCK, 0, 1);
    if (err == EAGAIN) {
        ZEL_LOG(0, "%s: node %s is being deleted.\n", __func__, nodeDirectory);
        return QZ_LCK_NODE_DELETING;
    }
    if (err) return Failure(err, __func__, path);
    err = TryLock(lock->fd.get(), F_RDLCK, static_cast<off_t>(sessionNumber), 1);
    if (err == EAGAIN) {
        ZEL_LOG(0, "%s: session %d of %s is locked by a merge or deletion.\n", __func__, sessionNumber, nodeDirectory);
        return QZ_LCK_HELD;
    }
    if (err) return Failure(err, __func__, path);
    *handle = lock.release();
    ZEL_LOG(3, "%s: session %d of %s locked.\n", __func__, sessionNumber, nodeDirectory);
    return 0;
}

extern "C" int RestoreUnlock(QZLCKHANDLE handle) {
    std::unique_ptr<QZLock> lock(handle);
    return 0;
}

extern "C" int KelvoNodeDeleteLock(const char* nodeDirectory, QZLCKHANDLE* handle) {
    if (!nodeDirectory || !*nodeDirectory || !handle) return QZ_LCK_ERROR;
    *handle = nullptr;
    std::string path = Join(nodeDirectory, kNodeLockFile);
    auto lock = std::make_unique<QZLock>();
    if (int err = OpenLockFile(path, lock->fd)) return Failure(err, __func__, path);
    int err = TryLock(lock->fd.get(), F_WRLCK, 0, 1);
    if (err == EAGAIN) return QZ_LCK_HELD;
    if (err) return Failure(err, __func__, path);
    *handle = lock.release();
    return 0;
}
