// Helpers shared by the file-system readers: signature checks, block
// buffers, and the device number behind a path.

#include <errno.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/mount.h"
#include "trovfs.h"
#include "trovfsio.h"
#include "zellog.h"

namespace {

// The device mounted as btrfs exactly at mountPoint, or "" when none is.
std::string BtrfsDeviceMountedAt(const std::string& mountPoint) {
    trov::mnt::UniqueMntTable table(setmntent("/proc/self/mounts", "r"));
    if (!table) return {};
    struct mntent entry;
    std::vector<char> buf(trov::mnt::kMountEntryBuffer);
    while (getmntent_r(table.get(), &entry, buf.data(), (int)buf.size())) {
        if (strcmp(entry.mnt_type, "btrfs") == 0 && mountPoint == entry.mnt_dir) {
            return entry.mnt_fsname;
        }
    }
    return {};
}

// The btrfs mount point at or above path, or "" when the walk reaches "/" or
// runs out of path without meeting one.
std::string BtrfsMountPointAbove(const char* path) {
    std::string dir = path;
    while (!dir.empty()) {
        ZEL_LOG(4, "check if %s is btrfs mounted subvolume.\n", dir.c_str());
        if (btrfs_is_mount_point(dir.c_str())) return dir;
        if (dir == "/") return {};
        dir = get_base_dir(dir);
    }
    return {};
}

// The btrfs tool lists subvolumes only from a directory: for any other
// path ask about the directory that holds it.
std::string ProbeDirectory(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return path;
    std::string dir = get_base_dir(path);
    return dir.empty() ? "." : dir;
}

}  // namespace

extern "C" {

int trovfs_tools_check_signature(trov_fs_type type, uint16_t sig_num, const char* signature) {
    switch (type) {
    case extfs:
        return sig_num == 0xEF53 || sig_num == 0xEF51;
    case reiserfs:
        if (!signature) return 0;
        return strncmp(signature, "ReIsErFs", 8) == 0 || strncmp(signature, "ReIsEr2Fs", 9) == 0 ||
               strncmp(signature, "ReIsEr3Fs", 9) == 0;
    }
    return 0;
}

void* lib_malloc(size_t size) {
    void* p = malloc(size);
    // The readers also run inside programs whose standard output carries
    // data, so the failure goes to the debug log.
    if (!p) ZEL_LOG(0, "[%s]: malloc: Out of memory!\n", __func__);
    return p;
}

void* lib_calloc(size_t size, char c) {
    void* p = lib_malloc(size);
    if (p) memset(p, c, size);
    return p;
}

void lib_free(void* ptr) { free(ptr); }

int power_of_two(unsigned long value) { return (-value & value) == value; }

trov_fs_block* trov_fs_block_alloc(size_t blocksize, uint64_t blk, char c) {
    if (blocksize == 0) return nullptr;
    auto* block = static_cast<trov_fs_block*>(lib_calloc(sizeof(trov_fs_block), 0));
    if (!block) return nullptr;
    block->data = static_cast<char*>(lib_calloc(blocksize, c));
    if (!block->data) {
        lib_free(block);
        return nullptr;
    }
    block->address = blk * blocksize;
    return block;
}

trov_fs_block* trov_fs_block_read(int fd, int64_t blocksize, uint64_t blk) {
    if (fd <= 0 || blocksize <= 0 || (uint64_t)blocksize > SIZE_MAX) return nullptr;
    if (blk > UINT64_MAX / (uint64_t)blocksize) return nullptr;
    trov_fs_block* block = trov_fs_block_alloc((size_t)blocksize, blk, 0);
    if (!block) return nullptr;
    if (!trovfs::ReadExact(fd, block->data, (size_t)blocksize, block->address)) {
        trov_fs_block_free(block);
        return nullptr;
    }
    return block;
}

void trov_fs_block_free(trov_fs_block* block) {
    if (!block) return;
    lib_free(block->data);
    lib_free(block);
}

uint64_t get_path_devno(const char* path) {
    if (!path) return ~0ULL;
    if (btrfs_is_path_on_btrfs_filesystem(ProbeDirectory(path).c_str())) {
        ZEL_LOG(3, "%s on btrfs filesystem\n", path);
        std::string mountPoint = BtrfsMountPointAbove(path);
        if (!mountPoint.empty()) {
            ZEL_LOG(3, "%s on btrfs subvolume: %s\n", path, mountPoint.c_str());
            std::string device = BtrfsDeviceMountedAt(mountPoint);
            if (!device.empty()) {
                struct stat st;
                if (stat(device.c_str(), &st) == 0) {
                    ZEL_LOG(3, "%s on btrfs device: %s\n", path, device.c_str());
                    return st.st_rdev;
                }
                ZEL_LOG(0, "%s: stat(%s) error(%d): %s.\n", __func__, device.c_str(), errno,
                        strerror(errno));
            }
        }
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        ZEL_LOG(0, "%s: stat(%s) error(%d): %s.\n", __func__, path, errno, strerror(errno));
        return ~0ULL;
    }
    return st.st_dev;
}

}  // extern "C"

std::string get_base_dir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
