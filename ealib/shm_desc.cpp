// A POSIX shared-memory segment guarded by a named semaphore of the same
// name.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace {

// Releases what desc holds; with unlink also removes both names.
void Release(ShmDesc& desc, bool unlink) {
    if (desc.shm_ptr) munmap(desc.shm_ptr, desc.shm_len);
    if (desc.shm_fd >= 0) close(desc.shm_fd);
    if (desc.sem_fd) sem_close(desc.sem_fd);
    if (unlink) {
        shm_unlink(desc.name.c_str());
        sem_unlink(desc.name.c_str());
    }
    desc.shm_ptr = nullptr;
    desc.shm_fd = -1;
    desc.sem_fd = nullptr;
}

bool InRange(const ShmDesc* desc, unsigned offset, unsigned len) {
    return desc && desc->shm_ptr && static_cast<size_t>(offset) + len <= desc->shm_len;
}

}  // namespace

ShmDesc* sd_open(const char* name, int size, int create) {
    if (!name || !*name || size <= 0) return nullptr;
    auto desc = std::make_unique<ShmDesc>();
    desc->name = name;
    int flags = O_RDWR | (create ? O_CREAT : 0);
    desc->shm_fd = shm_open(name, flags, 0600);
    if (desc->shm_fd < 0) return nullptr;
    desc->sem_fd = create ? sem_open(name, O_CREAT, 0666, 1) : sem_open(name, 0);
    if (desc->sem_fd == SEM_FAILED) {
        desc->sem_fd = nullptr;
        Release(*desc, false);
        return nullptr;
    }
    if (ftruncate(desc->shm_fd, size) != 0) {
        Release(*desc, false);
        return nullptr;
    }
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                     desc->shm_fd, 0);
    if (map == MAP_FAILED) {
        Release(*desc, false);
        return nullptr;
    }
    desc->shm_ptr = map;
    desc->shm_len = static_cast<size_t>(size);
    if (create) memset(map, 0, desc->shm_len);
    return desc.release();
}

int sd_close(ShmDesc* desc, int unlink) {
    std::unique_ptr<ShmDesc> owned(desc);
    if (owned) Release(*owned, unlink != 0);
    return 0;
}

int sd_enter_lock(ShmDesc* desc) {
    if (!desc || !desc->sem_fd) return -1;
    int rc;
    while ((rc = sem_wait(desc->sem_fd)) != 0 && errno == EINTR) {
    }
    return rc;
}

int sd_leave_lock(ShmDesc* desc) {
    if (desc && desc->sem_fd) sem_post(desc->sem_fd);
    return 0;
}

int sd_set(ShmDesc* desc, unsigned offset, const void* data, unsigned len) {
    if (!InRange(desc, offset, len) || (len && !data)) return -1;
    if (sd_enter_lock(desc) != 0) return -1;
    memcpy(static_cast<char*>(desc->shm_ptr) + offset, data, len);
    sd_leave_lock(desc);
    return 0;
}

int sd_get_excl(ShmDesc* desc, unsigned offset, void* buffer, unsigned len) {
    if (!InRange(desc, offset, len) || (len && !buffer)) return -1;
    if (sd_enter_lock(desc) != 0) return -1;
    memcpy(buffer, static_cast<char*>(desc->shm_ptr) + offset, len);
    sd_leave_lock(desc);
    return 0;
}
