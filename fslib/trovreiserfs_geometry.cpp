// reiserfs superblock checks: only a superblock whose sizes and counts make
// sense (and fit the device) gives a geometry.

#include "trovreiserfs_geometry.h"

#include <endian.h>

#include "trovcpp/format.h"

namespace trovfs::reiser {

using trov::Format;

std::string DeriveGeometry(const reiserfs_super& sb, uint64_t deviceBytes, reiserfs_geometry* geo) {
    *geo = {};
    const reiserfs_super_v1& v1 = sb.s_v1;
    if (!trovfs_tools_check_signature(reiserfs, 0, v1.sb_magic)) {
        return "bad magic: not a reiserfs file system";
    }
    uint64_t bs = le16toh(v1.sb_block_size);
    // The mask test rejects sizes that are not a power of two: 4096 & 4095 is 0, but 3072 & 3071
    // is 2048.
    if (bs < 512 || bs > 32768 || (bs & (bs - 1))) return Format("absurd block size %llu", (unsigned long long)bs);
    uint64_t count = le32toh(v1.sb_block_count);
    uint64_t free = le32toh(v1.sb_free_blocks);
    if (count == 0) return "block count 0";
    if (free > count) {
        return Format("free block count %llu above the block count %llu", (unsigned long long)free,
                      (unsigned long long)count);
    }
    // Dividing the device size by bs, rather than multiplying count by bs, keeps this test from
    // overflowing.
    if (count > deviceBytes / bs) {
        return Format("truncated: the file system has %llu blocks of %llu bytes, the device only %llu bytes",
                      (unsigned long long)count, (unsigned long long)bs, (unsigned long long)deviceBytes);
    }
    geo->block_count = count;
    geo->free_blocks = free;
    // One bitmap block of bs bytes holds bs * 8 bits. With 4096-byte blocks a group spans 32768
    // blocks, and 100000 blocks round up to 4 groups.
    geo->blocks_per_group = bs * 8;
    geo->groups = (count + geo->blocks_per_group - 1) / geo->blocks_per_group;
    // The first bitmap follows the superblock: 65536 / 4096 + 1 = block 17.
    geo->first_bitmap = kSuperOffset / bs + 1;
    if (geo->first_bitmap >= count || geo->first_bitmap >= geo->blocks_per_group) {
        return Format("block count %llu too small to hold the first bitmap block", (unsigned long long)count);
    }
    return {};
}

}  // namespace trovfs::reiser
