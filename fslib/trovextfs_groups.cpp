// Group descriptors and block bitmaps of ext2/3/4 volumes.

#include "trovextfs_groups.h"

#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "trovextfs_csum.h"
#include "trovextfs_geometry.h"
#include "trovfsbits.h"
#include "trovfsio.h"

namespace trovfs::ext {
namespace {

// Largest single read of consecutive bitmap or descriptor blocks.
constexpr uint64_t kMaxReadBytes = 1 << 20;

const unsigned char* Descriptor(const extfs_fs* fs, uint64_t g) {
    return fs->group + g * fs->geo.desc_size;
}

uint32_t Le32At(const unsigned char* p, size_t offset) {
    uint32_t v;
    memcpy(&v, p + offset, sizeof v);
    return le32toh(v);
}

// A block number split into a low half at lo and, in 64-byte descriptors, a
// high half at hi.
uint64_t DescBlock(const extfs_fs* fs, uint64_t g, size_t lo, size_t hi) {
    const unsigned char* d = Descriptor(fs, g);
    uint64_t block = Le32At(d, lo);
    if (fs->geo.desc_size >= 64) block |= (uint64_t)Le32At(d, hi) << 32;
    return block;
}

std::string ReadFailure(uint64_t block) {
    char buf[160];
    snprintf(buf, sizeof buf, "Read block(%llu) failed: %s", (unsigned long long)block,
             errno ? strerror(errno) : "the device ends before it");
    return buf;
}

// Marks the blocks [start, start + count) that fall into group g.
void MarkInGroup(const extfs_geometry& geo, uint64_t g, uint64_t start, uint64_t count,
                 unsigned char* bits) {
    uint64_t first = GroupFirstBlock(geo, g);
    uint64_t end = first + GroupBlockCount(geo, g);
    uint64_t from = start > first ? start : first;
    uint64_t to = start + count < end && start + count >= start ? start + count : end;
    if (from < to) SetBits(bits, from - first, to - from, true);
}

// The bits of a group whose bitmap block was never written, as the kernel
// and e2fsprogs derive them: the superblock copy and descriptor blocks at
// the group's start, the group's own bitmaps and inode table where they lie
// inside it, and the padding past the end of the volume.
void BuildUninitGroup(const extfs_fs* fs, uint64_t g, unsigned char* bits) {
    const extfs_geometry& geo = fs->geo;
    memset(bits, 0, geo.blocks_per_group / 8);
    uint64_t count = GroupBlockCount(geo, g);
    uint64_t base = BaseMetaBlocks(geo, g);
    SetBits(bits, 0, base < count ? base : count, true);
    MarkInGroup(geo, g, DescBlockBitmap(fs, g), 1, bits);
    MarkInGroup(geo, g, DescInodeBitmap(fs, g), 1, bits);
    MarkInGroup(geo, g, DescInodeTable(fs, g), geo.inode_table_blocks, bits);
    if (count < geo.blocks_per_group) SetBits(bits, count, geo.blocks_per_group - count, true);
}

// Number of groups from g on (at most last) whose bitmap blocks follow each
// other on disk and fill whole blocks, so that one read fetches them all.
uint64_t ConsecutiveBitmaps(const extfs_fs* fs, uint64_t g, uint64_t last, uint64_t block) {
    const extfs_geometry& geo = fs->geo;
    uint64_t groupBytes = geo.blocks_per_group / 8;
    if (groupBytes != fs->blocksize) return 1;
    uint64_t maxRun = kMaxReadBytes / fs->blocksize;
    uint64_t run = 1;
    while (g + run <= last && run < maxRun && !GroupUninit(fs, g + run) &&
           DescBlockBitmap(fs, g + run) == block + run && block + run < geo.blocks_count) {
        ++run;
    }
    return run;
}

}  // namespace

uint64_t DescBlockBitmap(const extfs_fs* fs, uint64_t g) { return DescBlock(fs, g, 0, 32); }
uint64_t DescInodeBitmap(const extfs_fs* fs, uint64_t g) { return DescBlock(fs, g, 4, 36); }
uint64_t DescInodeTable(const extfs_fs* fs, uint64_t g) { return DescBlock(fs, g, 8, 40); }

uint16_t DescFlags(const extfs_fs* fs, uint64_t g) {
    uint16_t flags;
    memcpy(&flags, Descriptor(fs, g) + 18, sizeof flags);
    return le16toh(flags);
}

bool DescChecksumMatches(const extfs_fs* fs, uint64_t g) {
    constexpr size_t kChecksumAt = 30;
    const extfs_geometry& geo = fs->geo;
    const unsigned char* d = Descriptor(fs, g);
    uint16_t stored;
    memcpy(&stored, d + kChecksumAt, sizeof stored);
    stored = le16toh(stored);
    const uint32_t group = htole32((uint32_t)g);
    const size_t rest = geo.desc_size - kChecksumAt - 2;
    if (geo.metadata_csum) {
        const uint16_t zero = 0;
        uint32_t crc = Crc32c(geo.csum_seed, &group, sizeof group);
        crc = Crc32c(crc, d, kChecksumAt);
        crc = Crc32c(crc, &zero, sizeof zero);
        crc = Crc32c(crc, d + kChecksumAt + 2, rest);
        return (uint16_t)(crc & 0xFFFF) == stored;
    }
    uint16_t crc = Crc16(0xFFFF, fs->super->s_uuid, sizeof fs->super->s_uuid);
    crc = Crc16(crc, &group, sizeof group);
    crc = Crc16(crc, d, kChecksumAt);
    crc = Crc16(crc, d + kChecksumAt + 2, rest);
    return crc == stored;
}

bool GroupUninit(const extfs_fs* fs, uint64_t g) {
    // A flag whose descriptor fails its checksum is damage, not a promise
    // that the group is empty: the bitmap block is read then, as e2fsprogs
    // does.
    return fs->geo.group_csum && (DescFlags(fs, g) & EXTFS_BG_BLOCK_UNINIT) && DescChecksumMatches(fs, g);
}

std::string FillGroups(const extfs_fs* fs, uint64_t first, uint64_t last, unsigned char* dst) {
    const extfs_geometry& geo = fs->geo;
    const uint64_t groupBytes = geo.blocks_per_group / 8;
    for (uint64_t g = first; g <= last;) {
        unsigned char* out = dst + (g - first) * groupBytes;
        if (GroupUninit(fs, g)) {
            BuildUninitGroup(fs, g, out);
            ++g;
            continue;
        }
        uint64_t block = DescBlockBitmap(fs, g);
        // The superblock and the descriptor table in front of the groups'
        // metadata are never a bitmap (block 0 holds the superblock on
        // volumes of 2 KiB blocks and more).
        if (block <= (uint64_t)geo.first_data_block + geo.first_meta_bg || block >= geo.blocks_count) {
            char buf[160];
            snprintf(buf, sizeof buf,
                     "group %llu: block bitmap at block %llu lies outside the volume or on its superblock "
                     "or descriptors",
                     (unsigned long long)g, (unsigned long long)block);
            return buf;
        }
        uint64_t run = ConsecutiveBitmaps(fs, g, last, block);
        if (!ReadExact(fs->fd, out, run * groupBytes, block * fs->blocksize)) return ReadFailure(block);
        g += run;
    }
    return {};
}

std::string ReadDescriptorBlocks(extfs_fs* fs, uint64_t first, uint64_t last) {
    const extfs_geometry& geo = fs->geo;
    const uint64_t maxRun = kMaxReadBytes / fs->blocksize;
    for (uint64_t i = first; i <= last;) {
        uint64_t block = DescBlockLocation(geo, i);
        if (block >= geo.blocks_count) {
            char buf[160];
            snprintf(buf, sizeof buf, "descriptor block %llu lies outside the volume",
                     (unsigned long long)block);
            return buf;
        }
        uint64_t run = 1;
        while (i + run <= last && run < maxRun && DescBlockLocation(geo, i + run) == block + run &&
               block + run < geo.blocks_count) {
            ++run;
        }
        if (!ReadExact(fs->fd, fs->group + i * fs->blocksize, run * fs->blocksize, block * fs->blocksize)) {
            return ReadFailure(block);
        }
        i += run;
    }
    return {};
}

}  // namespace trovfs::ext
