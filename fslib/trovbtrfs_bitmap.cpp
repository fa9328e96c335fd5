// btrfs bitmaps for the snapshot driver: the sector bitmap re-grained into
// the driver's units, and the always-used first 64 KiB.

#include <algorithm>

#include "trovfs.h"
#include "trovfsbits.h"
#include "zellog.h"

extern "C" {

int convert_and_merge_bitmap(const uint8_t* src_bitmap, uint64_t src_bitmap_len, uint32_t src_bitmap_blocksize,
                             uint8_t* des_bitmap, uint64_t des_bitmap_len, uint32_t des_bitmap_blocksize) {
    if (!src_bitmap || !des_bitmap || src_bitmap_blocksize == 0 || des_bitmap_blocksize == 0 ||
        des_bitmap_blocksize % src_bitmap_blocksize != 0) {
        return -1;
    }
    const uint64_t n = des_bitmap_blocksize / src_bitmap_blocksize;
    const uint64_t fineBits = src_bitmap_len * 8;
    const uint64_t units = des_bitmap_len * 8;
    uint64_t cleared = 0;
    bool warned = false;
    for (uint64_t unit = 0, fine = 0; unit < units; ++unit, fine += n) {
        const uint64_t limit = std::min(fine + n, fineBits);
        if (!warned && fine + n > fineBits) {
            ZEL_LOG(3,
                    "[warning]: Btrfs file system size is less then partition size. source bitmap len=%llu, source "
                    "block size=%u, destination bitmap len=%llu, destination block size=%u.\n",
                    (unsigned long long)src_bitmap_len, src_bitmap_blocksize, (unsigned long long)des_bitmap_len,
                    des_bitmap_blocksize);
            warned = true;
        }
        if (fine >= fineBits) break;  // the units beyond keep their bits
        const bool used = trovfs::FindBit(src_bitmap, fine, limit, true) < limit;
        if (used) {
            if (!trovfs::TestBit(des_bitmap, unit)) {
                ZEL_LOG(0, "[BUG] 64K bitmap at %llu %d should not be zero\n", (unsigned long long)(unit / 8),
                        (int)(unit % 8));
                trovfs::PutBit(des_bitmap, unit, true);
            }
        } else if (limit == fine + n) {
            // A unit the fine bitmap covers only in part keeps its bit.
            trovfs::PutBit(des_bitmap, unit, false);
            ++cleared;
        }
    }
    ZEL_LOG(4, "Clear bitmap for kernel:%llu\n", (unsigned long long)cleared);
    return 0;
}

int btrfs_fs_set_superblock_bitmap(uint8_t* bitmap, uint32_t bitmap_len, uint32_t blocksize) {
    if (!bitmap || blocksize == 0) return -1;
    const uint64_t bits = 0x10000 / blocksize + (0x10000 % blocksize != 0);
    // A bitmap that cannot hold the units of the first 64 KiB would leave
    // the superblock out of the backup.
    if ((uint64_t)bitmap_len * 8 < bits) {
        ZEL_LOG(0, "btrfs_fs_set_superblock_bitmap: a bitmap of %u bytes cannot hold the %llu units of the first "
                   "64 KiB (block size %u).\n",
                bitmap_len, (unsigned long long)bits, blocksize);
        return -1;
    }
    ZEL_LOG(3, "Force to backup the offset from 0 to %d, block size is %u\n", 0x10000, blocksize);
    trovfs::SetBits(bitmap, 0, bits, true);
    return 0;
}

}  // extern "C"
