// Shared session mounts: one mount point per session location under the
// server directory, counted by a System V semaphore pair.

#include "zelsharedmount.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelmount.h"
#include "zeltext.h"

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr int kProjectId = 0xAC;
constexpr int kLockSem = 0;
constexpr int kCountSem = 1;
constexpr int kLocalLocation = 3;
// A set removed while we waited for it (its last holder let go) is opened
// again, a few times at most.
constexpr int kSetAttempts = 5;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Encode(const char* location) {
    std::string copy(location, strnlen(location, kPathBuffer * 2));
    trim_slash(copy.data());
    copy.resize(strlen(copy.c_str()));
    std::string out;
    for (char c : copy) {
        if (IsAsciiAlnum(c)) {
            out += c;
        } else {
            char hex[16];
            snprintf(hex, sizeof hex, "%x", (unsigned)(int)(signed char)c);
            out += hex;
        }
    }
    return out;
}

bool IsEncoded(const char* fake) {
    if (!*fake) return false;
    for (const char* c = fake; *c; ++c) {
        if (!IsAsciiAlnum(*c)) return false;
    }
    return true;
}

// The shared mount point of an encoded location; false (logged) when it
// does not fit a path buffer.
bool MountPointOf(const char* fn, const std::string& fake, std::string& point) {
    point = std::string(GetDUDEVorDir()) + "/tmp/" + fake;
    if (point.size() < kPathBuffer) return true;
    ZEL_LOG(0, "%s: The shared mount point of the location is too long (%d characters).\n", fn, (int)point.size());
    return false;
}

int CountOf(int semid) { return semctl(semid, kCountSem, GETVAL); }

// Gets the set of a mount point and takes its lock; the set id, or -1.
int LockSet(const char* fn, const std::string& point) {
    for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
        int semid = trov_get2sems(point.c_str());
        if (semid == -1) {
            ZEL_LOG(0, "Get sem for %s failed.\n", point.c_str());
            return -1;
        }
        if (trov_op1sem(semid, kLockSem, -1) == 0) return semid;
        if (errno != EIDRM && errno != EINVAL) return -1;
        ZEL_LOG(3, "%s: the semaphore set of %s went away, opening it again.\n", fn, point.c_str());
    }
    ZEL_LOG(0, "Get sem for %s failed.\n", point.c_str());
    return -1;
}

void Unlock(int semid) { trov_op1sem(semid, kLockSem, 1); }

// Makes the shared mount point a symbolic link to a local location (which
// is prepared like any session location first). 0, or a failure result.
int LinkLocal(const char* fn, const char* location, const std::string& point, const char* user, const char* passwd,
              const char* recoveryPoint, bool isRpsShare, int type) {
    char prepared[kPathBuffer] = {};
    exstrncpy(prepared, location, sizeof prepared);
    bool realMount = false;
    int rc = MountSessionLocation(location, user, passwd, prepared, realMount, recoveryPoint, isRpsShare, type);
    if (rc != 0) return rc;
    char target[PATH_MAX];
    if (!realpath(location, target)) {
        ZEL_LOG(0, "%s:Creat link for %s failed:%s(%d).\n", fn, location, strerror(errno), errno);
        return -1;
    }
    if (symlink(target, point.c_str()) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        char existing[PATH_MAX];
        ssize_t n = readlink(point.c_str(), existing, sizeof existing - 1);
        if (n >= 0 && std::string(existing, (size_t)n) == target) return 0;
        ZEL_LOG(0, "%s:Creat link for %s failed:%s(%d).\n", fn, point.c_str(),
                "something else is in its place", err);
        return -1;
    }
    ZEL_LOG(0, "%s:Creat link for %s failed:%s(%d).\n", fn, point.c_str(), strerror(err), err);
    return -1;
}

// Gives one reference of a mount point back; the last one unmounts it.
int Release(const char* fn, const std::string& point) {
    int semid = LockSet(fn, point);
    if (semid == -1) return -1;
    trov_op1sem(semid, kCountSem, -1);
    int count = CountOf(semid);
    ZEL_LOG(4, "%s:Get sem value is %d.\n", fn, count);
    if (count < 0) {
        Unlock(semid);
        return -1;
    }
    if (count > 0) {
        Unlock(semid);
        return 0;
    }
    struct stat st;
    if (lstat(point.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) UmountSessionLocation(point.c_str());
    semctl(semid, 0, IPC_RMID);
    return 0;
}

}  // namespace

extern "C" {

int trov_get2sems(const char* path) {
    if (!path) return -1;
    std::string keyFile = std::string(path) + ".key";
    trov::UniqueFd fd(open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        int err = errno;
        ZEL_LOG(0, "Creat key file %s failed:(%s)%d.\n", keyFile.c_str(), strerror(err), err);
        return -1;
    }
    fd.reset();
    key_t key = ftok(keyFile.c_str(), kProjectId);
    if (key == -1) {
        ZEL_LOG(0, "%s does not exist.\n", path);
        return -1;
    }
    for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
        int semid = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (semid >= 0) {
            // Both values at once: nobody sees a lock that is free while the
            // count is not set yet.
            unsigned short initial[2] = {1, 0};
            union semun arg;
            arg.array = initial;
            if (semctl(semid, 0, SETALL, arg) == -1) {
                ZEL_LOG(0, "set lock sem val failed %d.\n", errno);
                semctl(semid, 0, IPC_RMID);
                return -1;
            }
            ZEL_LOG(4, "Keyfile=%s, key=%x, semid=%d\n", keyFile.c_str(), (unsigned)key, semid);
            return semid;
        }
        if (errno != EEXIST) {
            ZEL_LOG(0, "create sem failed:%s(%d)\n", strerror(errno), errno);
            return -1;
        }
        semid = semget(key, 2, 0600);
        if (semid == -1) {
            if (errno == ENOENT) continue;  // its last holder removed it meanwhile
            ZEL_LOG(0, "create sem failed.\n");
            return -1;
        }
        struct semid_ds ds = {};
        union semun arg;
        arg.buf = &ds;
        if (semctl(semid, 0, IPC_STAT, arg) == -1 || ds.sem_perm.uid != geteuid()) {
            ZEL_LOG(0, "create sem failed: the set %d under key %x belongs to uid %ld, not used.\n", semid,
                    (unsigned)key, (long)ds.sem_perm.uid);
            return -1;
        }
        ZEL_LOG(4, "Keyfile=%s, key=%x, semid=%d\n", keyFile.c_str(), (unsigned)key, semid);
        return semid;
    }
    ZEL_LOG(0, "create sem failed.\n");
    return -1;
}

int trov_op1sem(int semid, int index, int op) {
    struct sembuf sb;
    sb.sem_num = (unsigned short)index;
    sb.sem_op = (short)op;
    sb.sem_flg = SEM_UNDO | (index != kLockSem ? IPC_NOWAIT : 0);
    int rc;
    do {
        rc = semop(semid, &sb, 1);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) return 0;
    int err = errno;
    ZEL_LOG(0, "op sem %d failed\n", semid);
    errno = err;
    return -1;
}

int MountSessionLocationEx(const char* sessLocation, const char* recoveryPoint, const char* sessLocationUserName,
                           const char* sessLocationPasswd, char* newMountPoint, bool isRpsShare,
                           int sessLocationType) {
    static const char* fn = "MountSessionLocationEx";
    if (!sessLocation || !newMountPoint) {
        ZEL_LOG(3, "Invalid session location input parameter.\n");
        return -1;
    }
    std::string point;
    if (!MountPointOf(fn, Encode(sessLocation), point)) return -1;
    exstrncpy(newMountPoint, point.c_str(), kPathBuffer);
    // A local location becomes a link at the mount point: only the
    // directory around it is made.
    bool local = sessLocationType == kLocalLocation;
    std::string directory = local ? point.substr(0, point.rfind('/')) : point;
    if (mkpath(directory.c_str(), 0) != 0) {
        ZEL_LOG(0, "Create directory %s failed.\n", directory.c_str());
        return -1;
    }
    int semid = LockSet(fn, point);
    if (semid == -1) return -1;
    int count = CountOf(semid);
    ZEL_LOG(4, "%s:Get sem value is %d.\n", fn, count);
    int rc;
    if (local) {
        rc = LinkLocal(fn, sessLocation, point, sessLocationUserName, sessLocationPasswd, recoveryPoint, isRpsShare,
                       sessLocationType);
    } else {
        bool realMount = false;
        rc = MountSessionLocation(sessLocation, sessLocationUserName, sessLocationPasswd, newMountPoint, realMount,
                                  recoveryPoint, isRpsShare, sessLocationType);
    }
    if (rc == 0 && trov_op1sem(semid, kCountSem, 1) != 0) {
        ZEL_LOG(0, "%s: No reference could be taken on %s.\n", fn, point.c_str());
        if (count == 0 && !local) UmountSessionLocation(point.c_str());
        rc = -1;
    }
    Unlock(semid);
    return rc;
}

int UmountSessionLocationEx(const char* mountPoint) {
    if (!mountPoint) {
        ZEL_LOG(3, "Invalid mount point input parameter.\n");
        return -1;
    }
    if (strnlen(mountPoint, kPathBuffer) >= kPathBuffer) return -1;
    return Release("UmountSessionLocationEx", mountPoint);
}

int get_session_location(const char* sessFakeLocation) {
    static const char* fn = "get_session_location";
    if (!sessFakeLocation || !IsEncoded(sessFakeLocation)) {
        ZEL_LOG(3, "Invalid fake session location input parameter.\n");
        return -1;
    }
    std::string point;
    if (!MountPointOf(fn, sessFakeLocation, point)) return -1;
    int semid = LockSet(fn, point);
    if (semid == -1) return -1;
    ZEL_LOG(4, "%s:Get sem value is %d.\n", fn, CountOf(semid));
    int rc = trov_op1sem(semid, kCountSem, 1);
    Unlock(semid);
    return rc == 0 ? 0 : -1;
}

int put_session_location(const char* sessFakeLocation) {
    static const char* fn = "put_session_location";
    if (!sessFakeLocation || !IsEncoded(sessFakeLocation)) {
        ZEL_LOG(3, "Invalid fake session location input parameter.\n");
        return -1;
    }
    std::string point;
    if (!MountPointOf(fn, sessFakeLocation, point)) return -1;
    return Release(fn, point);
}

char* get_session_fake_location(const char* sessLocation, char* sessFakeLocation) {
    if (!sessLocation || !sessFakeLocation) return nullptr;
    std::string encoded = Encode(sessLocation);
    size_t held = strnlen(sessFakeLocation, kPathBuffer);
    if (held + encoded.size() >= kPathBuffer) {
        ZEL_LOG(0, "%s: The encoded location is too long (%d characters).\n", "get_session_fake_location",
                (int)encoded.size());
        return nullptr;
    }
    memcpy(sessFakeLocation + held, encoded.c_str(), encoded.size() + 1);
    return sessFakeLocation;
}

char* get_session_location_path(const char* sessFakeLocation, char* sessLocationPath) {
    if (!sessFakeLocation || !sessLocationPath) return nullptr;
    if (!IsEncoded(sessFakeLocation)) {
        ZEL_LOG(3, "Invalid fake session location input parameter.\n");
        return nullptr;
    }
    std::string point;
    if (!MountPointOf("get_session_location_path", sessFakeLocation, point)) return nullptr;
    memcpy(sessLocationPath, point.c_str(), point.size() + 1);
    return sessLocationPath;
}

}  // extern "C"
