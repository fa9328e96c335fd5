// System V shared memory under the fixed IPC key.

#include "zelshm.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "zellog.h"

namespace {

constexpr key_t kFixedKey = static_cast<key_t>(0xED90F76BU);
constexpr int kSegmentMode = 0666;
// Creation tries: a too small old segment is replaced once; EINVAL that
// persists (a size beyond the system's limits) ends the attempts.
constexpr int kCreateTries = 3;

// True when the segment belongs to this process's user.
bool OwnedBySelf(const char* func, int shmid) {
    struct shmid_ds ds = {};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) {
        ZEL_LOG(0, "%s: shmctl(%d) failed: %s(%d).\n", func, shmid, strerror(errno), errno);
        return false;
    }
    if (ds.shm_perm.uid != geteuid()) {
        ZEL_LOG(0, "%s: segment %d under the key belongs to uid %ld, not used.\n", func, shmid,
                static_cast<long>(ds.shm_perm.uid));
        return false;
    }
    return true;
}

void* Attach(const char* func, int shmid) {
    void* address = shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ZEL_LOG(0, "%s: shmat failed: %s(%d).\n", func, strerror(errno), errno);
        return nullptr;
    }
    return address;
}

}  // namespace

extern "C" {

key_t GetIPCKey(void) { return kFixedKey; }

key_t CreateIPCKey(const char* file) {
    key_t key = ftok(file, 202);
    if (key == -1) ZEL_LOG(0, "%s: ftok failed: %s(%d).\n", __func__, strerror(errno), errno);
    return key;
}

int CreateSHMByKey(key_t key, int len) {
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        int shmid = shmget(key, len, IPC_CREAT | kSegmentMode);
        if (shmid >= 0) return OwnedBySelf(__func__, shmid) ? shmid : -1;
        int err = errno;
        ZEL_LOG(0, "%s: shmget failed: %s(%d). shmid=%d\n", __func__, strerror(err), err, shmid);
        if (err != EINVAL) return -1;
        // An existing segment smaller than asked: replace it when it is ours.
        int old = shmget(key, 0, 0);
        if (old < 0 || !OwnedBySelf(__func__, old)) return -1;
        if (shmctl(old, IPC_RMID, nullptr) != 0) {
            ZEL_LOG(0, "%s: removing segment %d failed: %s(%d).\n", __func__, old, strerror(errno), errno);
            return -1;
        }
    }
    return -1;
}

int CreateSHM(int len) { return CreateSHMByKey(kFixedKey, len); }

void* AttachSHM(int len, int shmid) {
    if (shmid >= 1) return Attach(__func__, shmid);
    if (shmid < 0) ZEL_LOG(3, "%s shmid=%d\n", __func__, shmid);
    int found = shmget(kFixedKey, len, kSegmentMode);
    if (found < 0) {
        ZEL_LOG(0, "%s: shmget failed: %s(%d). shmid=%d\n", __func__, strerror(errno), errno, found);
        return nullptr;
    }
    return Attach(__func__, found);
}

void* AttachSHMByKey(int len, key_t key) {
    if (key == -1) return nullptr;
    int found = shmget(key, len, kSegmentMode);
    if (found < 0) {
        ZEL_LOG(0, "%s: shmget failed: %s(%d) shmid=%d.\n", __func__, strerror(errno), errno, found);
        return nullptr;
    }
    return Attach(__func__, found);
}

int DetachSHM(void* pointer) {
    if (shmdt(pointer) != 0) {
        ZEL_LOG(0, "%s: shmdt failed: %s(%d).\n", __func__, strerror(errno), errno);
        return -1;
    }
    return 0;
}

int DelSHM(int shmid) {
    shmctl(shmid, IPC_RMID, nullptr);
    return 0;
}

}  // extern "C"
