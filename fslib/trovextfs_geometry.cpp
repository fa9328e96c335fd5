// ext2/3/4 layout rules: superblock checks, descriptor placement (also with
// meta_bg), superblock copies (sparse_super, sparse_super2).

#include "trovextfs_geometry.h"

#include <endian.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "trovcpp/format.h"
#include "trovextfs_csum.h"

namespace trovfs::ext {
namespace {

using trov::Format;

// Divides out base while it divides evenly, so 27 with base 3 goes 9, 3, 1 and gives true. 15
// stops at 5 and gives false. 0 gives false, and 1 gives true as base to the power zero.
bool IsPowerOf(uint64_t value, uint64_t base) {
    while (value > 1 && value % base == 0) value /= base;
    return value == 1;
}

bool IsPowerOfTwo(uint64_t value) { return value && !(value & (value - 1)); }

// Block size, 64-bit counts and the descriptor size.
std::string DeriveSizes(const extfs_super_block& sb, size_t* blocksize, extfs_geometry* geo) {
    // Capping the exponent at 6 limits blocks to 64 KiB and keeps the shift from overflowing.
    if (sb.s_log_block_size > 6) {
        return Format("absurd block size (1024 << %u bytes)", sb.s_log_block_size);
    }
    // For example, s_log_block_size 2 gives 1024 << 2 = 4096 bytes.
    size_t bs = (size_t)1024 << sb.s_log_block_size;
    *blocksize = bs;
    bool is64 = sb.s_feature_incompat & kIncompat64Bit;
    // The high halves count only on 64-bit volumes; otherwise the counts are the 32-bit fields
    // alone.
    geo->blocks_count = sb.s_blocks_count | (is64 ? (uint64_t)sb.s_blocks_count_hi << 32 : 0);
    geo->free_blocks_count = sb.s_free_blocks_count | (is64 ? (uint64_t)sb.s_free_blocks_hi << 32 : 0);
    // Without the 64-bit feature every descriptor is 32 bytes, and s_desc_size is ignored.
    geo->desc_size = is64 ? sb.s_desc_size : 32;
    if (is64 && (geo->desc_size < 64 || geo->desc_size > 1024 || geo->desc_size > bs ||
                 !IsPowerOfTwo(geo->desc_size))) {
        return Format("bad group descriptor size %u", geo->desc_size);
    }
    // For example, 4096-byte blocks with 64-byte descriptors hold 64 descriptors per block.
    geo->desc_per_block = (uint32_t)(bs / geo->desc_size);
    // With 1 KiB blocks the superblock at byte 1024 fills block 1, so data starts there. With
    // larger blocks it lies inside block 0.
    uint32_t expectedFirst = bs == 1024 ? 1 : 0;
    if (sb.s_first_data_block != expectedFirst) {
        return Format("bad first data block %u for %zu-byte blocks", sb.s_first_data_block, bs);
    }
    geo->first_data_block = sb.s_first_data_block;
    // At least one block past the first data block is needed, or the group count below would
    // underflow.
    if (geo->blocks_count <= geo->first_data_block) {
        return Format("bad block count %llu", (unsigned long long)geo->blocks_count);
    }
    return {};
}

// Groups, descriptor table and inode tables.
std::string DeriveGroups(const extfs_super_block& sb, size_t bs, extfs_geometry* geo) {
    uint32_t bpg = sb.s_blocks_per_group;
    // mke2fs makes groups of 256 blocks at least; fewer only serve to make
    // the descriptor table absurdly large.
    if (bpg < 256 || bpg % 8 != 0 || bpg > 8 * bs) return Format("bad blocks per group %u", bpg);
    geo->blocks_per_group = bpg;
    // Rounds the group count up. For example, 100000 blocks from block 0 with 32768 per group
    // gives 99999 / 32768 + 1 = 4 groups, the last partial.
    geo->groups = (geo->blocks_count - geo->first_data_block - 1) / bpg + 1;
    // Bounding the count keeps both the cast to 32 bits and groups * (bpg / 8) bitmap bytes from
    // overflowing.
    if (geo->groups > UINT32_MAX || geo->groups > SIZE_MAX / (bpg / 8)) {
        return Format("absurd group count %llu", (unsigned long long)geo->groups);
    }
    // Rounds up. For example, 4 groups at 64 descriptors per block need 1 descriptor block.
    geo->desc_blocks = (geo->groups + geo->desc_per_block - 1) / geo->desc_per_block;
    geo->meta_bg = (sb.s_feature_incompat & kIncompatMetaBg) != 0;
    // Without meta_bg every descriptor block belongs to the primary table. With it, first_meta_bg
    // is clamped so it never exceeds the table.
    uint64_t firstMeta = geo->meta_bg ? sb.s_first_meta_bg : geo->desc_blocks;
    geo->first_meta_bg = (uint32_t)(firstMeta < geo->desc_blocks ? firstMeta : geo->desc_blocks);
    geo->reserved_gdt_blocks = sb.s_reserved_gdt_blocks;
    // The superblock, the primary descriptor blocks and the reserved growth blocks must all fit at
    // the start of group 0.
    if (1 + (uint64_t)geo->first_meta_bg + geo->reserved_gdt_blocks > bpg) {
        return Format("descriptor table of %llu blocks does not fit into a group of %u blocks",
                      (unsigned long long)geo->first_meta_bg + geo->reserved_gdt_blocks, bpg);
    }
    // Revision 0 volumes have fixed 128-byte inodes.
    uint32_t inodeSize = sb.s_rev_level == 0 ? 128 : sb.s_inode_size;
    if (inodeSize < 128 || inodeSize > bs || !IsPowerOfTwo(inodeSize)) {
        return Format("bad inode size %u", inodeSize);
    }
    if (sb.s_inodes_per_group == 0 || sb.s_inodes_per_group > 8 * bs) {
        return Format("bad inodes per group %u", sb.s_inodes_per_group);
    }
    // Rounds up. For example, 8192 inodes of 256 bytes in 4096-byte blocks take 512 blocks.
    geo->inode_table_blocks = (uint32_t)(((uint64_t)sb.s_inodes_per_group * inodeSize + bs - 1) / bs);
    return {};
}

}  // namespace

// geo is cleared first, so fields not yet derived stay zero when a check returns early.
std::string DeriveGeometry(const extfs_super_block& sb, uint64_t deviceBytes, size_t* blocksize,
                           extfs_geometry* geo) {
    *geo = {};
    if (!trovfs_tools_check_signature(extfs, sb.s_magic, nullptr)) {
        return "bad magic: not an ext2/3/4 file system";
    }
    if (sb.s_feature_incompat & kIncompatJournalDev) {
        return "an external journal device, not a file system";
    }
    if (sb.s_feature_ro_compat & kRoCompatBigalloc) {
        return "bigalloc volumes are not supported (their bitmaps count clusters, not blocks)";
    }
    std::string why = DeriveSizes(sb, blocksize, geo);
    if (!why.empty()) return why;
    // Dividing the device size instead of multiplying the block count avoids overflow.
    if (geo->blocks_count > deviceBytes / *blocksize) {
        return Format("truncated: the file system has %llu blocks of %zu bytes, the device only %llu bytes",
                      (unsigned long long)geo->blocks_count, *blocksize, (unsigned long long)deviceBytes);
    }
    why = DeriveGroups(sb, *blocksize, geo);
    if (!why.empty()) return why;
    geo->sparse_super = (sb.s_feature_ro_compat & kRoCompatSparseSuper) != 0;
    geo->sparse_super2 = (sb.s_feature_compat & kCompatSparseSuper2) != 0;
    geo->backup_bgs[0] = sb.s_backup_bgs[0];
    geo->backup_bgs[1] = sb.s_backup_bgs[1];
    // Either feature means descriptors carry a checksum; metadata_csum also selects crc32c over
    // crc16.
    geo->group_csum = (sb.s_feature_ro_compat & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) != 0;
    geo->metadata_csum = (sb.s_feature_ro_compat & kRoCompatMetadataCsum) != 0;
    if (geo->metadata_csum) {
        // The seed is stored at byte 624 when the volume keeps it apart from
        // its UUID; otherwise it is derived from the UUID.
        uint32_t stored;
        // memcpy reads the field from raw bytes without assuming alignment, and le32toh converts
        // it from the on-disk byte order.
        memcpy(&stored, reinterpret_cast<const unsigned char*>(&sb) + 624, sizeof stored);
        geo->csum_seed = (sb.s_feature_incompat & kIncompatCsumSeed) ? le32toh(stored)
                                                                      : Crc32c(~0u, sb.s_uuid, sizeof sb.s_uuid);
    }
    return {};
}

// Group 0 always has a copy. Under sparse_super2 only the two listed backup groups have one.
// Without sparse_super every group has one. Otherwise groups 1, 3^n, 5^n and 7^n do: 25 and 49
// have copies, while 15 and any even group do not.
bool HasSuper(const extfs_geometry& geo, uint64_t g) {
    if (g == 0) return true;
    if (geo.sparse_super2) return g == geo.backup_bgs[0] || g == geo.backup_bgs[1];
    if (g <= 1 || !geo.sparse_super) return true;
    if (!(g & 1)) return false;
    return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

// In the primary layout, descriptor block i directly follows the superblock block. With 4096-byte
// blocks, i = 0 lies at block 0 + 1 + 0 = 1.
uint64_t DescBlockLocation(const extfs_geometry& geo, uint64_t i) {
    if (!geo.meta_bg || i < geo.first_meta_bg) return geo.first_data_block + 1 + i;
    // meta_bg: the descriptor block of meta group i lies at the start of the
    // meta group's first group, behind its superblock copy.
    uint64_t g = i * geo.desc_per_block;
    // For example, meta group 5 with 64 descriptors per block starts at group 320. That group is
    // even, so under sparse_super it has no superblock copy, and the block is the group's first.
    return GroupFirstBlock(geo, g) + (HasSuper(geo, g) ? 1 : 0);
}

// A group before the meta_bg area that holds a superblock copy also holds the whole primary table
// plus its reserved blocks. For example, 1 + 1 + 256 = 258 blocks.
uint64_t BaseMetaBlocks(const extfs_geometry& geo, uint64_t g) {
    uint64_t blocks = HasSuper(geo, g) ? 1 : 0;
    if (!geo.meta_bg || g < (uint64_t)geo.first_meta_bg * geo.desc_per_block) {
        if (blocks) blocks += geo.first_meta_bg + geo.reserved_gdt_blocks;
        return blocks;
    }
    // meta_bg: copies of the meta group's descriptor block in its first,
    // second and last group.
    uint64_t pos = g % geo.desc_per_block;
    // Positions 0, 1 and desc_per_block - 1 are the first, second and last groups of the meta
    // group. Each adds one descriptor copy to a possible superblock copy.
    if (pos == 0 || pos == 1 || pos == geo.desc_per_block - 1) ++blocks;
    return blocks;
}

}  // namespace trovfs::ext
