// File-system sizes and the estimated size of a session.

#include <sys/statvfs.h>

#include <list>

#include "trovcpp/mount.h"
#include "zellog.h"
#include "zelsvc.h"
#include "zelmount.h"

namespace {

// statvfs, through the remote I/O back-end when asked and switched on.
int StatvfsOn(const char* path, struct statvfs* vfs, int rpc) {
    if (rpc && zelsvc_enabled()) return _cswrap_statvfs(ZELSVC_AT, path, vfs);
    return statvfs(path, vfs);
}

}  // namespace

namespace trov::mnt {

// Scales used bytes by the compression mode: 1 divides by 1.5, 2 halves, any other value
// multiplies by 1.5. For 3000 bytes that gives 2000, 1500 and 4500; the cast at the end truncates
// any fraction.
uint64_t EstimateVolumeSessionSize(uint64_t usedBytes, int compress) {
    long double used = (long double)usedBytes;
    long double estimate;
    if (compress == 1) {
        estimate = used / 1.5L;
    } else if (compress == 2) {
        estimate = used / 2.0L;
    } else {
        estimate = used * 1.5L;
    }
    return (uint64_t)estimate;
}

}  // namespace trov::mnt

// Sums the estimate of each volume's used bytes into ullSize. Returns 1 for an empty list or at
// the first volume whose size cannot be read, with ullSize then holding the sum so far; encrypt is
// only logged and does not change the result.
int GetEstimatedSessionSize(const std::list<_MountedDevices>& devs, int compress, int encrypt, UINT64& ullSize) {
    if (devs.empty()) {
        ZEL_LOG(0, "Can't estimate the session size due to empty volume list.\n");
        return 1;
    }
    ZEL_LOG(5, "Estimating session size with: Compression: %d Encryption: %d\n", compress, encrypt);
    ullSize = 0;
    for (const _MountedDevices& dev : devs) {
        ZEL_LOG(5, "    Estimating volume: [%s]\n", dev.mountPoint);
        FileSystemSize size = {};
        // rpc is 0, so sizes here always come from the local statvfs.
        if (GetFileSystemSize(dev.mountPoint, &size, 0) != 0) {
            ZEL_LOG(0, "Failed to get volume size for [%s]\n", dev.mountPoint);
            return 1;
        }
        UINT64 estimate = trov::mnt::EstimateVolumeSessionSize(size.usedSizeInByte, compress);
        ZEL_LOG(5, "    Volume data size:  [%lld]\n", (long long)size.usedSizeInByte);
        ZEL_LOG(5, "    Estimating size:   [%lld]\n", (long long)estimate);
        ullSize += estimate;
    }
    ZEL_LOG(5, "The estimated session size is: [%lld]\n", (long long)ullSize);
    return 0;
}

// Fills fsSize from statvfs, turning block counts into bytes with the fragment size f_frsize.
// Returns 1, leaving fsSize untouched, for a null argument or a failing statvfs; 0 otherwise.
extern "C" int GetFileSystemSize(const char* pszFileSystem, pFileSystemSize fsSize, int rpc) {
    if (!pszFileSystem) {
        ZEL_LOG(0, "Invalid volume name for getting size.\n");
        return 1;
    }
    if (!fsSize) {
        ZEL_LOG(0, "Can't get volume size for can't save it.\n");
        return 1;
    }
    struct statvfs vfs;
    if (StatvfsOn(pszFileSystem, &vfs, rpc) != 0) {
        ZEL_LOG(0, "Failed to get size of volume [%s]\n", pszFileSystem);
        return 1;
    }
    UINT64 fragment = vfs.f_frsize;
    fsSize->totalSizeInByte = fragment * vfs.f_blocks;
    // Used means every block not counted in f_bfree. Example: f_frsize 4096, f_blocks 1000 and
    // f_bfree 250 give 4096000 total, 3072000 used and 1024000 free bytes.
    fsSize->usedSizeInByte = fragment * (vfs.f_blocks - vfs.f_bfree);
    fsSize->freeSizeInByte = fragment * vfs.f_bfree;
    fsSize->fragmentSizeInByte = fragment;
    fsSize->totalBlocks = vfs.f_blocks;
    fsSize->freeBlocks = vfs.f_bfree;
    return 0;
}
