// The reiserfs reader: opens a volume read-only and builds its used-block
// bitmap from the superblock and the bitmap blocks, one per group of block
// size x 8 blocks. Everything a volume needs lives in its handle, so several
// volumes can be open at once. Addresses and counts are 64-bit throughout.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trovcpp/format.h"
#include "trovfs.h"
#include "trovfsbits.h"
#include "trovfsio.h"
#include "trovreiserfs_geometry.h"
#include "zellog.h"

using namespace trovfs::reiser;
using trov::Format;

namespace {

// The bitmap bytes seen as unsigned char, the form that is passed to the trovfs bit helpers.
unsigned char* Bits(reiserfs_bitmap* bm) { return reinterpret_cast<unsigned char*>(bm->bm_map); }

std::string ReadFailure(uint64_t block) {
    // After a failed ReadExact, errno 0 means the device ended first, so that case gets its own
    // words instead of strerror(0).
    return Format("cannot read block %llu: %s", (unsigned long long)block,
                  errno ? strerror(errno) : "the device ends before it");
}

// Reads the superblock as block 16 of the handle's block size (the
// caller's) and takes the volume's geometry and block size from it.
std::string SuperblockOpen(reiserfs_fs* fs) {
    static const char* const fn = "trovreiserfs_superblock_open";
    uint64_t deviceBytes = 0;
    if (!trovfs::DeviceBytes(fs->fd, &deviceBytes)) {
        return std::string("cannot tell the size of the device: ") + strerror(errno);
    }
    size_t readSize = fs->blocksize;
    // The read block must hold a whole reiserfs_super, and reads larger than 65536 bytes are
    // refused.
    if (readSize < sizeof(reiserfs_super) || readSize > 65536) {
        return Format("no superblock can be read in blocks of %zu bytes", readSize);
    }
    std::vector<char> block(readSize);
    // Block 16 in the caller's size: with 4096-byte reads this is byte 65536, kSuperOffset.
    if (!trovfs::ReadExact(fs->fd, block.data(), readSize, 16 * (uint64_t)readSize)) {
        // errno is saved before logging, because the logging call may change it.
        int err = errno;
        ZEL_LOG(3, "[%s]:\tRead Super block failed!\n", fn);
        return std::string("cannot read the superblock: ") + (err ? strerror(err) : "the device ends before it");
    }
    reiserfs_super sb;
    // Copied into a struct instead of cast from the byte buffer, so the fields are read without
    // alignment concerns.
    memcpy(&sb, block.data(), sizeof sb);
    reiserfs_geometry geo;
    std::string why = DeriveGeometry(sb, deviceBytes, &geo);
    if (!why.empty()) return why;
    // The volume's own block size, recovered from blocks_per_group = bs * 8. From here on it
    // replaces the caller's read size.
    size_t bs = (size_t)(geo.blocks_per_group / 8);
    // The kept superblock is one volume block long, and it stays zero past the bytes copied into
    // it.
    auto* super = static_cast<reiserfs_super*>(lib_calloc(bs, 0));
    if (!super) return "out of memory";
    // Copies at most 4096 bytes, and never more than was read or more than the buffer holds.
    memcpy(super, block.data(), std::min({bs, readSize, (size_t)4096}));
    // Frees any superblock from an earlier call, so opening twice does not leak it.
    lib_free(fs->super);
    fs->super = super;
    fs->blocksize = bs;
    // The superblock's block number in the volume's own block size, for example 65536 / 4096 = 16.
    fs->super_blk = (uint32_t)(kSuperOffset / bs);
    fs->geo = geo;
    return {};
}

// Clears the bits from `valid` to the end of a bitmap of `bytes` bytes:
// blocks past the end of the volume are not used, whatever the disk says.
void ClearTail(unsigned char* bits, uint64_t valid, uint64_t bytes) {
    // Only bits at or after valid change. When valid already covers every bit, nothing is cleared.
    if (valid < bytes * 8) trovfs::SetBits(bits, valid, bytes * 8 - valid, false);
}

// Copies the bitmap blocks of groups first..last into dst, block size bytes
// per group; dst holds dstBytes bytes, enough for the part of the volume
// the groups cover. Returns "" or what went wrong.
std::string FillGroups(const reiserfs_fs* fs, uint64_t first, uint64_t last, unsigned char* dst, uint64_t dstBytes) {
    const reiserfs_geometry& geo = fs->geo;
    const uint64_t bs = fs->blocksize;
    const uint64_t volumeBytes = VolumeBitmapBytes(geo);
    std::vector<char> block(bs);
    for (uint64_t g = first; g <= last; ++g) {
        // dst begins at group first, so group g's bytes start (g - first) block sizes in.
        uint64_t at = (g - first) * bs;
        // The last group gets only what is left of the volume bitmap. 100000 blocks need 12500
        // bytes, so with 4096-byte blocks group 3 copies 12500 - 12288 = 212 bytes.
        uint64_t want = std::min(bs, volumeBytes - g * bs);
        // Checked before the read, so a group that would not fit is never written into dst.
        if (at + want > dstBytes) return Format("group %llu does not fit the bitmap", (unsigned long long)g);
        uint64_t where = BitmapBlock(geo, g);
        // The whole block is read even when only part of it is copied.
        if (!trovfs::ReadExact(fs->fd, block.data(), bs, where * bs)) return ReadFailure(where);
        memcpy(dst + at, block.data(), want);
    }
    // Runs only when the range ends at the volume's last group. Bits from block_count onward,
    // counted from the range's first block, are cleared. With 100001 blocks, the 7 spare bits of
    // the last copied byte come from disk and are zeroed.
    if (last + 1 == geo.groups) ClearTail(dst, geo.block_count - first * geo.blocks_per_group, dstBytes);
    return {};
}

// The whole-volume bitmap, every block used (allUsed) or free.
reiserfs_bitmap* AllocWhole(const reiserfs_fs* fs, bool allUsed) {
    // The map is calloc'd, so with allUsed false every block starts free.
    reiserfs_bitmap* bm = trovreiserfs_bitmap_alloc((uint32_t)fs->geo.block_count);
    if (bm && allUsed) trovfs::SetBits(Bits(bm), 0, bm->bm_blocks, true);
    return bm;
}

bool ValidGroupRange(const reiserfs_fs* fs, const reiserfs_blk_group_range* range) {
    // Refuses reversed ranges such as [2, 1], and any end equal to or past the group count.
    return range->start <= range->end && range->end < fs->geo.groups;
}

// A bitmap for groups g1..g2 is laid out the way FillGroups writes it: one block size of bytes per
// group.
reiserfs_bitmap* AllocRange(const reiserfs_fs* fs, uint64_t g1, uint64_t g2) {
    const reiserfs_geometry& geo = fs->geo;
    auto* bm = static_cast<reiserfs_bitmap*>(lib_calloc(sizeof(reiserfs_bitmap), 0));
    if (!bm) {
        ZEL_LOG(3, "[%s]: lib_calloc failed!\n", "trovreiserfs_blk_group_range_bitmap_alloc");
        return nullptr;
    }
    uint64_t first = g1 * geo.blocks_per_group;
    bm->bm_start = (uint32_t)first;
    // Stops at the volume's end. For group 3 of 100000 blocks with 32768 per group, first is 98304
    // and bm_blocks is min(32768, 1696) = 1696.
    bm->bm_blocks = (uint32_t)std::min((g2 - g1 + 1) * geo.blocks_per_group, geo.block_count - first);
    bm->bm_size = (size_t)((g2 - g1 + 1) * fs->blocksize);
    bm->bm_map = static_cast<char*>(lib_calloc(bm->bm_size, 0));
    if (!bm->bm_map) {
        ZEL_LOG(3, "[%s]: lib_calloc failed!\n", "trovreiserfs_blk_group_range_bitmap_alloc");
        lib_free(bm);
        return nullptr;
    }
    return bm;
}

void LogRangeException(const reiserfs_fs* fs, const reiserfs_blk_group_range* range, const char* fn) {
    ZEL_LOG(3, "[%s]: group range exception: [%llu, %llu], vgroups: %llu\n", fn, (unsigned long long)range->start,
            (unsigned long long)range->end, (unsigned long long)fs->geo.groups);
}

// Copies one group-range bitmap into the whole-volume bitmap.
int MergeOne(reiserfs_fs* fs, const reiserfs_bitmap* bm) {
    static const char* const fn = "trovreiserfs_merge_blk_group_range_bitmap";
    const reiserfs_geometry& geo = fs->geo;
    const uint64_t bs = fs->blocksize;
    // The groups are recovered from bm_start and bm_size, so the bitmap must start on a group
    // boundary and hold whole blocks of bytes.
    if (!bm->bm_map || bm->bm_start % geo.blocks_per_group != 0 || bm->bm_size == 0 || bm->bm_size % bs != 0) {
        ZEL_LOG(3, "%s: bitmap (%u, %zu bytes) does not cover whole groups\n", fn, bm->bm_start, bm->bm_size);
        return -1;
    }
    uint64_t gf = bm->bm_start / geo.blocks_per_group;
    // Example: bm_start 98304 and 4096 bytes with 4096-byte blocks give gf = gl = 3.
    uint64_t gl = gf + bm->bm_size / bs - 1;
    // In the whole-volume bitmap, group g's bits start at byte g * bs.
    uint64_t offset = gf * bs;
    // A range ending at the last group copies only up to the end of the volume bitmap, which is
    // VolumeBitmapBytes long rather than whole blocks.
    uint64_t length = gl + 1 == geo.groups ? VolumeBitmapBytes(geo) - offset : (gl - gf + 1) * bs;
    if (gl >= geo.groups || offset + length > fs->bitmap->bm_size) {
        ZEL_LOG(3, "%s: out of range, group(%llu %llu) bitmap used(%llu, %llu) more than fs bitmap length(%zu)\n", fn,
                (unsigned long long)gf, (unsigned long long)gl, (unsigned long long)offset, (unsigned long long)length,
                fs->bitmap->bm_size);
        return -1;
    }
    // Overwrites the range's bytes, so bits already in the whole bitmap there are replaced, not
    // combined.
    memcpy(fs->bitmap->bm_map + offset, bm->bm_map, (size_t)length);
    // Clears the bits past block_count that a copied last byte may carry.
    if (gl + 1 == geo.groups) ClearTail(Bits(fs->bitmap), geo.block_count, fs->bitmap->bm_size);
    return 0;
}

// Allocates and reads the whole-volume bitmap.
std::string BitmapOpen(reiserfs_fs* fs) {
    static const char* const fn = "trovreiserfs_bitmap_open";
    // A second open is refused, so the existing bitmap is neither leaked nor replaced.
    if (fs->bitmap) {
        ZEL_LOG(3, "[%s]:\tBitmap already opened.\n", fn);
        return "bitmap already read";
    }
    reiserfs_bitmap* bm = AllocWhole(fs, false);
    std::string why;
    if (!bm) {
        ZEL_LOG(3, "[%s]:\ttrovreiserfs_bm_alloc failed!\n", fn);
        why = "out of memory for the bitmap";
    } else if (!(why = FillGroups(fs, 0, fs->geo.groups - 1, Bits(bm), bm->bm_size)).empty()) {
        ZEL_LOG(3, "[%s]:\t%s\n", "trovreiserfs_bitmap_fetch", why.c_str());
        ZEL_LOG(3, "[%s]:\treiserfs_bm_fetch failed!\n", fn);
        trovreiserfs_bitmap_free(bm);
    } else {
        // The handle takes the bitmap only once every group has been read. On failure fs->bitmap
        // stays null.
        fs->bitmap = bm;
        return {};
    }
    ZEL_LOG(3, "[%s]:\tCouldn't open bitmap!\n", fn);
    return why;
}

}  // namespace

reiserfs_fs* trovreiserfs_open_volume(const char* dev, size_t blocksize, int flags, bool readBitmap, std::string* why) {
    const char* const fn = readBitmap ? "trovreiserfs_fs_open" : "trovreiserfs_fs_open2";
    if (!dev) {
        trovfs::SetWhy(why, "no device given");
        return nullptr;
    }
    // O_LARGEFILE allows offsets past 2 GiB on 32-bit builds, and O_CLOEXEC keeps the descriptor
    // out of programs started with exec.
    int fd = open(dev, flags | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        ZEL_LOG(3, "[%s]: Open dev(%s) file error!errno=%d,%s\n", fn, dev, err, strerror(err));
        trovfs::SetWhy(why, std::string("cannot open: ") + strerror(err));
        return nullptr;
    }
    // The test keeps only values with one bit set: 4096 passes, while 6144 fails because its
    // lowest bit is 2048. A size of 0 also passes (-0 & 0 is 0), and SuperblockOpen then refuses
    // it as too small.
    if (!power_of_two(blocksize)) {
        ZEL_LOG(3, "[%s]: Block size isn't power of two.\n", fn);
        close(fd);
        trovfs::SetWhy(why, "block size is not a power of two");
        return nullptr;
    }
    auto* fs = static_cast<reiserfs_fs*>(lib_calloc(sizeof(reiserfs_fs), 0));
    if (!fs) {
        ZEL_LOG(3, "[%s]: lib_calloc error!\n", fn);
        close(fd);
        trovfs::SetWhy(why, "out of memory");
        return nullptr;
    }
    fs->fd = fd;
    // The struct was calloc'd and the copy stops one byte short, so a long path is cut off but
    // stays terminated.
    strncpy(fs->dev, dev, sizeof fs->dev - 1);
    // This size is used only to read the superblock. SuperblockOpen replaces it with the volume's
    // own.
    fs->blocksize = blocksize;

    // The bitmap is read or allocated only after the superblock has set the geometry it depends
    // on.
    std::string failure = SuperblockOpen(fs);
    if (!failure.empty()) {
        ZEL_LOG(3, "[%s]: open superblock error! %s\n", fn, failure.c_str());
    } else if (readBitmap) {
        failure = BitmapOpen(fs);
        if (!failure.empty()) ZEL_LOG(3, "[%s]: open bitmap error!\n", fn);
    } else if (!(fs->bitmap = AllocWhole(fs, true))) {
        // Every block counts as used until the group ranges are merged in:
        // a group nobody fills is copied rather than lost.
        failure = "out of memory for the bitmap";
        ZEL_LOG(3, "[%s]: trovreiserfs_bm_alloc failed!\n", fn);
    }
    if (!failure.empty()) {
        trovfs::SetWhy(why, failure);
        // Closing releases whatever was set up, including the descriptor, the superblock and any
        // bitmap.
        trovreiserfs_fs_close(fs);
        return nullptr;
    }
    return fs;
}

reiserfs_bitmap* trovreiserfs_fetch_group_range(reiserfs_fs* fs, const reiserfs_blk_group_range* range,
                                                std::string* why) {
    static const char* const fn = "trovreiserfs_blk_group_range_bitmap_fetch";
    if (!fs || !fs->super || !range) {
        trovfs::SetWhy(why, "no volume or group range");
        return nullptr;
    }
    if (!ValidGroupRange(fs, range)) {
        LogRangeException(fs, range, fn);
        trovfs::SetWhy(why, Format("group range [%llu, %llu] outside the %llu groups", (unsigned long long)range->start,
                                   (unsigned long long)range->end, (unsigned long long)fs->geo.groups));
        return nullptr;
    }
    // Allocated only after validation, so the arithmetic in AllocRange only ever sees end <
    // groups.
    reiserfs_bitmap* bm = AllocRange(fs, range->start, range->end);
    if (!bm) {
        ZEL_LOG(3, "[%s]:trovreiserfs_blk_group_range_bitmap_alloc failed.\n", fn);
        trovfs::SetWhy(why, "out of memory for the group bitmap");
        return nullptr;
    }
    std::string failure = FillGroups(fs, range->start, range->end, Bits(bm), bm->bm_size);
    if (!failure.empty()) {
        ZEL_LOG(3, "[%s]: trovreiserfs_block_read failed! %s\n", fn, failure.c_str());
        trovfs::SetWhy(why, failure);
        trovreiserfs_blk_group_range_bitmap_free(bm);
        return nullptr;
    }
    return bm;
}

extern "C" {

int trovreiserfs_tools_any_signature(const char* signature) {
    return trovfs_tools_check_signature(reiserfs, 0, signature);
}

// address is the byte offset of block blk, for example block 17 of 4096 bytes is byte 69632.
reiserfs_block* trovreiserfs_block_alloc(reiserfs_fs* fs, uint64_t blk) {
    if (!fs || fs->blocksize == 0) return nullptr;
    auto* block = static_cast<reiserfs_block*>(lib_calloc(sizeof(reiserfs_block), 0));
    if (!block) return nullptr;
    block->data = static_cast<char*>(lib_calloc(fs->blocksize, 0));
    if (!block->data) {
        lib_free(block);
        return nullptr;
    }
    block->address = blk * (uint64_t)fs->blocksize;
    return block;
}

reiserfs_block* trovreiserfs_block_read(reiserfs_fs* fs, uint64_t blk) {
    // The guard keeps blk * blocksize from wrapping before the read.
    if (!fs || fs->fd < 0 || fs->blocksize == 0 || blk > UINT64_MAX / fs->blocksize) return nullptr;
    reiserfs_block* block = trovreiserfs_block_alloc(fs, blk);
    if (!block) return nullptr;
    if (!trovfs::ReadExact(fs->fd, block->data, fs->blocksize, block->address)) {
        trovreiserfs_block_free(block);
        return nullptr;
    }
    return block;
}

void trovreiserfs_block_free(reiserfs_block* block) {
    if (!block) return;
    lib_free(block->data);
    lib_free(block);
}

int trovreiserfs_superblock_open(reiserfs_fs* fs) {
    if (!fs) return 0;
    std::string why = SuperblockOpen(fs);
    if (!why.empty()) ZEL_LOG(3, "[%s]:\t%s\n", __func__, why.c_str());
    // Returns 1 on success and 0 otherwise; the reason appears only in the log.
    return why.empty();
}

void trovreiserfs_superblock_close(reiserfs_fs* fs) {
    if (!fs) return;
    lib_free(fs->super);
    fs->super = nullptr;
}

reiserfs_bitmap* trovreiserfs_bitmap_alloc(uint32_t count) {
    if (count == 0) return nullptr;
    auto* bm = static_cast<reiserfs_bitmap*>(lib_calloc(sizeof(reiserfs_bitmap), 0));
    if (!bm) return nullptr;
    bm->bm_blocks = count;
    // Rounds up to whole bytes, so 100001 blocks need 12501 bytes. Widening to 64 bits keeps count
    // + 7 from wrapping near UINT32_MAX.
    bm->bm_size = (size_t)(((uint64_t)count + 7) >> 3);
    bm->bm_map = static_cast<char*>(lib_calloc(bm->bm_size, 0));
    if (!bm->bm_map) {
        lib_free(bm);
        return nullptr;
    }
    return bm;
}

int trovreiserfs_bitmap_fetch(reiserfs_fs* fs, reiserfs_bitmap* bm) {
    // Fills only a whole-volume bitmap that starts at block 0 and is large enough for every group.
    if (!fs || !fs->super || !bm || !bm->bm_map || bm->bm_start != 0 || bm->bm_size < VolumeBitmapBytes(fs->geo)) {
        return 0;
    }
    std::string why = FillGroups(fs, 0, fs->geo.groups - 1, Bits(bm), bm->bm_size);
    if (!why.empty()) ZEL_LOG(3, "[%s]: %s\n", __func__, why.c_str());
    return why.empty();
}

// Needs an open superblock, because the geometry comes from it.
int trovreiserfs_bitmap_open(reiserfs_fs* fs) { return fs && fs->super && BitmapOpen(fs).empty(); }

// A null handle counts as opened.
int trovreiserfs_bitmap_opened(reiserfs_fs* fs) { return !fs || fs->bitmap; }

void trovreiserfs_bitmap_free(reiserfs_bitmap* bm) {
    if (!bm) return;
    lib_free(bm->bm_map);
    lib_free(bm);
}

int trovreiserfs_tools_clear_bit(uint64_t nr, void* addr) {
    auto* bits = static_cast<unsigned char*>(addr);
    // The bit's old value is returned after it is cleared.
    int old = trovfs::TestBit(bits, nr);
    trovfs::PutBit(bits, nr, false);
    return old;
}

reiserfs_fs* trovreiserfs_fs_open(const char* dev, size_t blocksize, int flags) {
    return trovreiserfs_open_volume(dev, blocksize, flags, true, nullptr);
}

reiserfs_fs* trovreiserfs_fs_open2(const char* dev, size_t blocksize, int flags) {
    return trovreiserfs_open_volume(dev, blocksize, flags, false, nullptr);
}

void trovreiserfs_fs_close(reiserfs_fs* fs) {
    if (!fs) return;
    if (fs->fd > 0) {
        close(fs->fd);
        fs->fd = -1;
    }
    trovreiserfs_bitmap_free(fs->bitmap);
    fs->bitmap = nullptr;
    // Freed last, after the bitmap, because nothing else depends on the superblock.
    trovreiserfs_superblock_close(fs);
    lib_free(fs);
}

int get_reiser_volume_uuid(const char* device, uint8_t uuid[16]) {
    static const char* const fn = "get_reiser_volume_uuid";
    if (!device || !uuid) return -1;
    int fd = open(device, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        ZEL_LOG(3, "[%s]: open device(%s) error! errno=%d, %s\n", fn, device, errno, strerror(errno));
        return -1;
    }
    reiserfs_fs fs = {};
    fs.fd = fd;
    // With 4096-byte reads, SuperblockOpen's block 16 is byte 65536. The handle lives on the
    // stack, and no bitmap is read.
    fs.blocksize = 4096;
    strncpy(fs.dev, device, sizeof fs.dev - 1);
    std::string why = SuperblockOpen(&fs);
    if (!why.empty()) {
        ZEL_LOG(3, "[%s]: open super block error! %s\n", fn, why.c_str());
        close(fd);
        return -1;
    }
    memcpy(uuid, fs.super->s_uuid, 16);
    // Only the superblock was allocated, so freeing it and closing fd releases everything this
    // call made.
    lib_free(fs.super);
    close(fd);
    return 0;
}

// Zero until a superblock is open. DeriveGeometry caps the block size at 32768, so it fits in
// uint16_t.
uint16_t trov_reiserfs_tool_get_blocksize(reiserfs_fs* fs) { return fs && fs->super ? (uint16_t)fs->blocksize : 0; }

uint32_t trov_reiserfs_tool_get_blockcount(reiserfs_fs* fs) {
    return fs && fs->super ? (uint32_t)fs->geo.block_count : 0;
}

int64_t trovreiserfs_get_usedblocks(reiserfs_fs* fs) {
    if (!fs || !fs->super) {
        ZEL_LOG(3, "[%s]:\t fs is null OR super is null!\n", __func__);
        return -1;
    }
    // DeriveGeometry has already refused free > count, so this subtraction cannot go below zero.
    return (int64_t)(fs->geo.block_count - fs->geo.free_blocks);
}

int trovreiserfs_bitmap_test_block(reiserfs_fs* fs, uint64_t block, int length) {
    if (!fs) return -1;
    if (!fs->bitmap) {
        ZEL_LOG(0, "[%s]: Bitmap isn't opened!\n", __func__);
        return -1;
    }
    const reiserfs_bitmap* bm = fs->bitmap;
    // Returns 0 for a non-positive length or a block outside the bitmap. Otherwise the block's bit
    // index relative to bm_start goes to CountRun.
    if (length <= 0 || block < bm->bm_start || block - bm->bm_start >= bm->bm_blocks) return 0;
    return (int)trovfs::CountRun(reinterpret_cast<const unsigned char*>(bm->bm_map), block - bm->bm_start,
                                 bm->bm_blocks, (uint64_t)length, true);
}

int trovreiserfs_map_block_range_to_block_group_range(reiserfs_fs* fs, extfs_blk_no_range* blk_range,
                                                      reiserfs_blk_group_range* grp_range) {
    if (!fs || !fs->super) {
        ZEL_LOG(3, "%s: fs super block not oppened.\n", __func__);
        return -1;
    }
    if (!blk_range || !grp_range) {
        ZEL_LOG(3, "%s: block range or group range not initialized.\n", __func__);
        return -1;
    }
    // Integer division: blocks 32768..98303 with 32768 blocks per group map to groups 1..2.
    grp_range->start = blk_range->start / fs->geo.blocks_per_group;
    grp_range->end = blk_range->end / fs->geo.blocks_per_group;
    return 0;
}

reiserfs_bitmap* trovreiserfs_blk_group_range_bitmap_alloc(reiserfs_fs* fs, reiserfs_blk_group_range* blk_grp_range) {
    if (!fs || !fs->super || !blk_grp_range) return nullptr;
    if (!ValidGroupRange(fs, blk_grp_range)) {
        LogRangeException(fs, blk_grp_range, __func__);
        return nullptr;
    }
    return AllocRange(fs, blk_grp_range->start, blk_grp_range->end);
}

reiserfs_bitmap* trovreiserfs_blk_group_range_bitmap_fetch(reiserfs_fs* fs, reiserfs_blk_group_range* grp_range) {
    return trovreiserfs_fetch_group_range(fs, grp_range, nullptr);
}

int trovreiserfs_blk_group_range_bitmap_free(reiserfs_bitmap* bm) {
    trovreiserfs_bitmap_free(bm);
    return 0;
}

int trovreiserfs_blk_group_range_bitmap_flip(reiserfs_bitmap* bm, uint64_t* blks, uint64_t blks_size, int val) {
    if (!bm || !bm->bm_map || (!blks && blks_size)) return -1;
    for (uint64_t i = 0; i < blks_size; ++i) {
        uint64_t block = blks[i];
        // Blocks the bitmap does not cover belong to other groups: not ours
        // to change.
        if (block < bm->bm_start || block - bm->bm_start >= bm->bm_blocks) continue;
        // A nonzero val sets the bit, and zero clears it.
        trovfs::PutBit(Bits(bm), block - bm->bm_start, val != 0);
    }
    return 0;
}

int trovreiserfs_merge_blk_group_range_bitmap(reiserfs_fs* fs, ...) {
    if (!fs || !fs->super || !fs->bitmap) return -1;
    va_list ap;
    va_start(ap, fs);
    int rc = 0;
    // The list must end with a null pointer. Merging stops at the first bitmap that does not fit,
    // and the bitmaps before it stay merged.
    while (reiserfs_bitmap* bm = va_arg(ap, reiserfs_bitmap*)) {
        if (MergeOne(fs, bm) != 0) {
            rc = -1;
            break;
        }
    }
    va_end(ap);
    return rc;
}

int trovreiserfs_refetch_changed_bitmap(reiserfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size) {
    static const char* const fn = "trovreiserfs_refetch_changed_bitmap";
    if (!fs || !fs->super || !fs->bitmap || !trov_bmp) return -1;
    // Each driver unit must cover at least one volume block, so that a bitmap block's byte offset
    // lands on a single bit of trov_bmp.
    if (trov_block_size < fs->blocksize) {
        ZEL_LOG(0, "%s: driver unit of %u bytes is smaller than the block size %zu.\n", fn, trov_block_size,
                fs->blocksize);
        return -1;
    }
    const reiserfs_geometry& geo = fs->geo;
    const uint64_t bs = fs->blocksize;
    for (uint64_t g = 0; g < geo.groups; ++g) {
        uint64_t block = BitmapBlock(geo, g);
        // The bit index is the bitmap block's byte offset in driver units. Block 17 of 4096 bytes
        // with 65536-byte units gives 69632 / 65536 = bit 1.
        if (!trovfs::TestBit(trov_bmp, block * bs / trov_block_size)) continue;
        ZEL_LOG(4, "%s: Group [%llu]'s bitmap changed.\n", fn, (unsigned long long)g);
        // Re-reads only this group into its slice of the whole-volume bitmap. The room left from
        // byte g * bs is passed on, so the last group's shorter copy stays inside it.
        std::string why = FillGroups(fs, g, g, Bits(fs->bitmap) + g * bs, fs->bitmap->bm_size - g * bs);
        if (!why.empty()) {
            ZEL_LOG(0, "%s: trovreiserfs_block_read failed, blk=%llu: %s\n", fn, (unsigned long long)block,
                    why.c_str());
            // Groups refreshed before the failing one stay refreshed.
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
