// Named POSIX shared-memory objects, each locked through its own descriptor.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shmd_internal.h"
#include "volumehd.h"
#include "zellog.h"

namespace {

constexpr size_t kNameBuffer = 4096;
constexpr mode_t kMode = 0600;

// Holds the lock of an object for its lifetime: an exclusive flock on the
// object itself. (A named semaphore would not do: its layout differs between
// the i386 and the x86-64 C library, so the two builds would not exclude each
// other.) The kernel lets go of the lock of a process that dies.
class ObjectLock {
public:
    explicit ObjectLock(int fd) : fd_(fd) {
        int rc;
        do {
            rc = flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
    }
    ~ObjectLock() {
        if (held_) flock(fd_, LOCK_UN);
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

bool Usable(const char* fn, shmd* sd, unsigned pos, const void* val, unsigned len) {
    if (!sd || sd->shm_fd < 0) {
        ZEL_LOG(0, "Sem fd is invalid.\n");
        return false;
    }
    if (!sd->shm_ptr || (len && !val) || (uint64_t)pos + len > (uint64_t)sd->shm_len) {
        ZEL_LOG(0, "%s: %u bytes at %u do not fit the object %s of %d bytes.\n", fn, len, pos, sd->name,
                sd->shm_len);
        return false;
    }
    return true;
}

void LogErrno(const char* fmt) {
    int err = errno;
    ZEL_LOG(0, fmt, strerror(err), err);
}

}  // namespace

namespace trov::shm {

bool WithLock(shmd* sd, const std::function<void(char* data)>& f) {
    if (!sd || sd->shm_fd < 0 || !sd->shm_ptr) return false;
    ObjectLock lock(sd->shm_fd);
    if (!lock.held()) {
        int err = errno;
        ZEL_LOG(0, "%s: Cannot lock the object %s: %s(%d).\n", "shmd", sd->name, strerror(err), err);
        return false;
    }
    f(static_cast<char*>(sd->shm_ptr));
    return true;
}

}  // namespace trov::shm

extern "C" {

shmd* shmd_open(const char* name, int len, int create_flag) {
    if (!name || !*name || len <= 0 || strnlen(name, kNameBuffer) >= kNameBuffer) {
        ZEL_LOG(0, "%s: Invalid name or length.\n", "shmd_open");
        return nullptr;
    }
    shmd* sd = static_cast<shmd*>(calloc(1, sizeof(shmd)));
    if (!sd) {
        ZEL_LOG(0, "Malloc memory for sd failed\n");
        return nullptr;
    }
    sd->shm_fd = -1;
    sd->name = strdup(name);
    if (!sd->name) {
        ZEL_LOG(0, "Malloc memory for sd name failed\n");
        shmd_close(sd);
        return nullptr;
    }
    int flags = create_flag ? O_RDWR | O_CREAT : O_RDWR;
    sd->shm_fd = shm_open(name, flags | O_CLOEXEC, kMode);
    if (sd->shm_fd == -1) {
        LogErrno("shm_open failed:%s(%d)\n");
        shmd_close(sd);
        return nullptr;
    }
    struct stat st;
    if (fstat(sd->shm_fd, &st) != 0 || st.st_uid != geteuid()) {
        ZEL_LOG(0, "%s: The object %s belongs to another user, not used.\n", "shmd_open", name);
        shmd_close(sd);
        return nullptr;
    }
    // Grown to len when smaller; never cut under other users of the object.
    if (st.st_size < len && ftruncate(sd->shm_fd, len) != 0) {
        LogErrno("ftruncate failed:%s(%d)\n");
        if (create_flag) shm_unlink(name);
        shmd_close(sd);
        return nullptr;
    }
    void* p = mmap(nullptr, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, sd->shm_fd, 0);
    if (p == MAP_FAILED) {
        LogErrno("mmap failed:%s(%d)\n");
        if (create_flag) shm_unlink(name);
        shmd_close(sd);
        return nullptr;
    }
    sd->shm_ptr = p;
    sd->shm_len = len;
    if (create_flag) {
        memset(p, 0, (size_t)len);
        sd->create_flag = 1;
    }
    return sd;
}

int shmd_close(shmd* sd) {
    if (!sd) return 0;
    if (sd->shm_ptr) munmap(sd->shm_ptr, (size_t)sd->shm_len);
    if (sd->shm_fd >= 0) close(sd->shm_fd);
    if (sd->create_flag && sd->name) shm_unlink(sd->name);
    free(sd->name);
    free(sd);
    return 0;
}

int shmd_set(shmd* sd, unsigned pos, const char* val, unsigned len) {
    if (!Usable("shmd_set", sd, pos, val, len)) return -1;
    bool done = trov::shm::WithLock(sd, [&](char* data) {
        if (len) memcpy(data + pos, val, len);
    });
    return done ? 0 : -1;
}

int shmd_get(shmd* sd, unsigned pos, char* val, unsigned len) {
    if (!Usable("shmd_get", sd, pos, val, len)) return -1;
    bool done = trov::shm::WithLock(sd, [&](char* data) {
        if (len) memcpy(val, data + pos, len);
    });
    return done ? 0 : -1;
}

}  // extern "C"
