// The ext2/3/4 reader: opens a volume read-only and builds its used-block
// bitmap from the superblock, the group descriptors and the block bitmaps.
// Everything a volume needs lives in its handle, so several volumes can be
// open at once.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trovextfs_geometry.h"
#include "trovextfs_groups.h"
#include "trovfs.h"
#include "trovfsbits.h"
#include "trovfsio.h"
#include "zellog.h"

using namespace trovfs::ext;

namespace {

// Reads and checks the superblock, filling the handle's geometry.
std::string SuperblockOpen(extfs_fs* fs) {
    static const char* const fn = "trovextfs_superblock_open";
    uint64_t deviceBytes = 0;
    // The device size is needed by DeriveGeometry to reject a file system larger than its device.
    if (!trovfs::DeviceBytes(fs->fd, &deviceBytes)) {
        return std::string("cannot tell the size of the device: ") + strerror(errno);
    }
    extfs_super_block sb;
    // The superblock sits at byte 1024 for every block size, so it can be read before the block
    // size is known.
    if (!trovfs::ReadExact(fs->fd, &sb, sizeof sb, 1024)) {
        int err = errno;
        ZEL_LOG(3, "[%s]:\tRead Super block failed(read)!ret=%d errno=%d %s\n", fn, -1, err,
                err ? strerror(err) : "end of device");
        return std::string("cannot read the superblock: ") +
               (err ? strerror(err) : "the device ends before it");
    }
    size_t blocksize = 0;
    std::string why = DeriveGeometry(sb, deviceBytes, &blocksize, &fs->geo);
    if (!why.empty()) return why;
    // The buffer is one block of the volume's block size, and the checked superblock is copied
    // into its front.
    auto* super = static_cast<extfs_super_block*>(lib_calloc(blocksize, 0));
    if (!super) return "out of memory";
    memcpy(super, &sb, sizeof sb);
    fs->super = super;
    // This replaces the block size the caller passed to trovextfs_open_volume with the one the
    // superblock gives.
    fs->blocksize = blocksize;
    // DeriveGroups has already limited the group count to 32 bits.
    fs->group_count = (dgrp_t)fs->geo.groups;
    fs->super_blk = fs->geo.first_data_block;
    return {};
}

std::string GroupOpen(extfs_fs* fs) {
    const extfs_geometry& geo = fs->geo;
    // Requires SuperblockOpen to have run, because the geometry and block size come from it.
    if (!fs->super) return "superblock not read";
    // Guards the multiplication in the allocation below against overflow.
    if (geo.desc_blocks > SIZE_MAX / fs->blocksize) return "descriptor table too large";
    fs->group = static_cast<unsigned char*>(lib_calloc(geo.desc_blocks * fs->blocksize, 0));
    if (!fs->group) return "out of memory for the descriptor table";
    // desc_blocks is at least 1, because the geometry always has at least one group.
    std::string why = ReadDescriptorBlocks(fs, 0, geo.desc_blocks - 1);
    if (!why.empty()) {
        ZEL_LOG(0, "[%s]:\tRead group block failed!\n", "trovextfs_group_open");
        return "cannot read the group descriptors: " + why;
    }
    return {};
}

// A bitmap covering groups g1..g2, zero-filled.
extfs_bitmap* AllocRange(const extfs_fs* fs, uint64_t g1, uint64_t g2, const char* fn) {
    const extfs_geometry& geo = fs->geo;
    auto* bm = static_cast<extfs_bitmap*>(lib_calloc(sizeof(extfs_bitmap), 0));
    if (!bm) {
        ZEL_LOG(3, "%s: lib_calloc(extfs_blk_group_range_bitmap) failed.\n", fn);
        return nullptr;
    }
    // For example, with first_data_block 1, 8192 blocks per group and 12000 blocks in total,
    // groups 0..1 give start 1, real_end 16384 and end 11999, and bitmap_len is 1024 * 2 = 2048
    // bytes.
    bm->start = GroupFirstBlock(geo, g1);
    bm->real_end = GroupFirstBlock(geo, g2 + 1) - 1;
    bm->end = g2 + 1 == geo.groups ? geo.blocks_count - 1 : bm->real_end;
    bm->bitmap_len = (uint64_t)(geo.blocks_per_group / 8) * (g2 - g1 + 1);
    bm->bitmap = static_cast<char*>(lib_calloc((size_t)bm->bitmap_len, 0));
    if (!bm->bitmap) {
        ZEL_LOG(3, "%s: lib_calloc(extfs_blk_group_range_bitmap->bitmap) failed.\n", fn);
        lib_free(bm);
        return nullptr;
    }
    return bm;
}

// The range is inclusive at both ends, and its end must name an existing group.
bool ValidGroupRange(const extfs_fs* fs, const extfs_blk_group_range* range) {
    return range->start <= range->end && range->end < fs->geo.groups;
}

unsigned char* Bits(extfs_bitmap* bm) { return reinterpret_cast<unsigned char*>(bm->bitmap); }

// Copies one group-range bitmap into the whole-volume bitmap.
int MergeOne(extfs_fs* fs, const extfs_bitmap* bm) {
    static const char* const fn = "trovextfs_merge_blk_group_range_bitmap";
    const extfs_geometry& geo = fs->geo;
    const uint64_t bits = geo.blocks_per_group;
    const uint64_t bytes = bits / 8;
    const uint64_t first = geo.first_data_block;
    // The bitmap must start and stop on group boundaries, or its bytes would land at a shifted
    // offset in the volume bitmap.
    if (bm->start < first || bm->end < bm->start || bm->real_end < bm->end ||
        (bm->start - first) % bits != 0 || (bm->real_end + 1 - first) % bits != 0) {
        ZEL_LOG(3, "%s: bitmap (%llu, %llu, %llu) does not cover whole groups\n", fn,
                (unsigned long long)bm->start, (unsigned long long)bm->end, (unsigned long long)bm->real_end);
        return -1;
    }
    uint64_t gf = (bm->start - first) / bits;
    uint64_t gl = (bm->real_end + 1 - first) / bits - 1;
    // A range ending in the last group copies only the bytes up to end. For example, start 1 and
    // end 11999 give (11998 >> 3) + 1 = 1500 bytes. Other ranges copy whole groups.
    uint64_t length = gl + 1 == geo.groups ? ((bm->end - bm->start) >> 3) + 1 : (gl - gf + 1) * bytes;
    uint64_t offset = gf * bytes;
    // Both the destination and the source must hold length bytes.
    if (offset + length > fs->bitmap->bitmap_len || length > bm->bitmap_len) {
        ZEL_LOG(3, "%s: out of range, group(%llu %llu) bitmap used(%llu, %llu) more than fs bitmap length(%llu)\n",
                fn, (unsigned long long)gf, (unsigned long long)gl, (unsigned long long)offset,
                (unsigned long long)length, (unsigned long long)fs->bitmap->bitmap_len);
        return -1;
    }
    memcpy(fs->bitmap->bitmap + offset, bm->bitmap, (size_t)length);
    return 0;
}

// True when the driver's unit that holds block b changed. A block outside
// the volume (a damaged descriptor) counts as changed, so that reading it
// fails instead of looking past the unit bitmap.
bool UnitChanged(const extfs_fs* fs, const uint8_t* units, unsigned unitBytes, uint64_t block) {
    if (block >= fs->geo.blocks_count) return true;
    // The unit index is the block's byte offset divided by the unit size. For example, block 33 of
    // 4096 bytes with 65536-byte units falls in unit 135168 / 65536 = 2.
    uint64_t unit = block * fs->blocksize / unitBytes;
    return trovfs::TestBit(units, unit);
}

// Re-reads the descriptor blocks that lie in changed units.
int RefetchDescriptors(extfs_fs* fs, const uint8_t* units, unsigned unitBytes, const char* fn) {
    // Descriptor blocks are read one at a time, and only those whose unit changed.
    for (uint64_t i = 0; i < fs->geo.desc_blocks; ++i) {
        if (!UnitChanged(fs, units, unitBytes, DescBlockLocation(fs->geo, i))) continue;
        std::string why = ReadDescriptorBlocks(fs, i, i);
        if (!why.empty()) {
            ZEL_LOG(0, "%s: %s\n", fn, why.c_str());
            return -1;
        }
    }
    return 0;
}

// Allocates and reads the whole-volume bitmap.
std::string BitmapOpen(extfs_fs* fs) {
    static const char* const fn = "trovextfs_bitmap_open";
    // An existing bitmap is never overwritten here, so the call cannot leak it.
    if (fs->bitmap) {
        ZEL_LOG(3, "[%s]:\tBitmap already opened.\n", fn);
        return "bitmap already read";
    }
    std::string why;
    if (trovextfs_bitmap_alloc(fs) != 0) {
        ZEL_LOG(3, "[%s]:\ttrovextfs_bitmap_alloc failed!\n", fn);
        why = "out of memory for the bitmap";
    } else if (!(why = FillGroups(fs, 0, fs->geo.groups - 1, Bits(fs->bitmap))).empty()) {
        ZEL_LOG(3, "[%s]:\t%s\n", "trovextfs_bitmap_fetch", why.c_str());
        ZEL_LOG(3, "[%s]:\textfs_bitmap_fetch failed!\n", fn);
        // A bitmap whose groups could not all be filled is released, so the handle never keeps a
        // half-read one.
        trovextfs_bitmap_free(fs);
    } else {
        return {};
    }
    ZEL_LOG(3, "[%s]:\tCouldn't open bitmap!\n", fn);
    return why;
}

}  // namespace

// Steps run in order: open the device, check the block size, allocate the handle, then superblock,
// descriptors and bitmap. Each step needs the previous ones. On any failure after the handle
// exists, trovextfs_fs_close releases everything, the descriptor included.
extfs_fs* trovextfs_open_volume(const char* dev, size_t blocksize, int flags, bool readBitmap,
                                std::string* why) {
    const char* const fn = readBitmap ? "trovextfs_fs_open" : "trovextfs_fs_open2";
    if (!dev) {
        trovfs::SetWhy(why, "no device given");
        return nullptr;
    }
    int fd = open(dev, flags | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        ZEL_LOG(3, "[%s]:\tOpen dev(%s) file error!errno=%d,%s\n", fn, dev, err, strerror(err));
        trovfs::SetWhy(why, std::string("cannot open: ") + strerror(err));
        return nullptr;
    }
    if (!power_of_two(blocksize)) {
        ZEL_LOG(3, "[%s]:\tBlock size isn't power of two.\n", fn);
        close(fd);
        trovfs::SetWhy(why, "block size is not a power of two");
        return nullptr;
    }
    auto* fs = static_cast<extfs_fs*>(lib_calloc(sizeof(extfs_fs), 0));
    if (!fs) {
        ZEL_LOG(3, "[%s]:\tlib_calloc error!\n", fn);
        close(fd);
        trovfs::SetWhy(why, "out of memory");
        return nullptr;
    }
    fs->fd = fd;
    // With sizeof - 1 as the limit, the last byte keeps its zero from the zero-filled handle, so
    // dev stays terminated.
    strncpy(fs->dev, dev, sizeof fs->dev - 1);
    fs->blocksize = blocksize;

    std::string failure = SuperblockOpen(fs);
    if (!failure.empty()) {
        ZEL_LOG(3, "[%s]:\tOpen SuperBlock error! %s\n", fn, failure.c_str());
    } else if (!(failure = GroupOpen(fs)).empty()) {
        ZEL_LOG(3, "[%s]:\tOpen Group error! %s\n", fn, failure.c_str());
    } else if (readBitmap) {
        failure = BitmapOpen(fs);
        if (!failure.empty()) ZEL_LOG(3, "[%s]:\tOpen Bitmap Error! \n", fn);
    } else if (trovextfs_bitmap_alloc(fs) != 0) {
        failure = "out of memory for the bitmap";
        ZEL_LOG(3, "[%s]: trovextfs_bitmap_alloc failed!\n", fn);
    } else {
        // Without reading the bitmaps, every block is marked used.
        memset(fs->bitmap->bitmap, 0xFF, (size_t)fs->bitmap->bitmap_len);
    }
    if (!failure.empty()) {
        trovfs::SetWhy(why, failure);
        trovextfs_fs_close(fs);
        return nullptr;
    }
    return fs;
}

extern "C" {

// Returns 1 on success and 0 on failure, including a null handle.
int trovextfs_superblock_open(extfs_fs* fs) {
    if (!fs) return 0;
    std::string why = SuperblockOpen(fs);
    if (!why.empty()) ZEL_LOG(3, "[%s]:\t%s\n", __func__, why.c_str());
    return why.empty();
}

void trovextfs_superblock_close(extfs_fs* fs) {
    if (!fs) return;
    lib_free(fs->super);
    fs->super = nullptr;
}

int trovextfs_group_open(extfs_fs* fs) {
    if (!fs) return 0;
    std::string why = GroupOpen(fs);
    if (!why.empty()) ZEL_LOG(3, "[%s]:\t%s\n", __func__, why.c_str());
    return why.empty();
}

void trovextfs_group_free(extfs_fs* fs) {
    if (!fs) return;
    lib_free(fs->group);
    fs->group = nullptr;
}

// Returns -1 without a handle or superblock, or when the header allocation fails, and -2 when the
// bit buffer fails. Bit 0 stands for first_data_block.
int trovextfs_bitmap_alloc(extfs_fs* fs) {
    if (!fs || !fs->super) return -1;
    const extfs_geometry& geo = fs->geo;
    auto* bm = static_cast<extfs_bitmap*>(lib_calloc(sizeof(extfs_bitmap), 0));
    if (!bm) return -1;
    bm->start = geo.first_data_block;
    bm->end = geo.blocks_count - 1;
    bm->real_end = GroupFirstBlock(geo, geo.groups) - 1;
    // The bitmap covers whole groups up to real_end. For example, 4 groups of 32768 blocks from
    // block 0 give real_end 131071 and (131071 >> 3) + 1 = 16384 bytes, which is 4096 per group.
    bm->bitmap_len = ((bm->real_end - bm->start) >> 3) + 1;
    bm->bitmap = static_cast<char*>(lib_calloc((size_t)bm->bitmap_len, 0));
    if (!bm->bitmap) {
        lib_free(bm);
        return -2;
    }
    fs->bitmap = bm;
    return 0;
}

int trovextfs_bitmap_fetch(extfs_fs* fs) {
    // Needs the allocated bitmap and the descriptor table, because FillGroups reads bitmap
    // locations and flags from the descriptors.
    if (!fs || !fs->bitmap || !fs->group) return -1;
    std::string why = FillGroups(fs, 0, fs->geo.groups - 1, Bits(fs->bitmap));
    if (!why.empty()) {
        ZEL_LOG(3, "[%s]:\t%s\n", __func__, why.c_str());
        return -1;
    }
    return 0;
}

// Returns 1 only when BitmapOpen succeeds on a non-null handle.
int trovextfs_bitmap_open(extfs_fs* fs) { return fs && BitmapOpen(fs).empty(); }

int trovextfs_bitmap_opened(extfs_fs* fs) { return !fs || fs->bitmap; }

void trovextfs_bitmap_free(extfs_fs* fs) {
    if (!fs || !fs->bitmap) return;
    lib_free(fs->bitmap->bitmap);
    lib_free(fs->bitmap);
    fs->bitmap = nullptr;
}

extfs_fs* trovextfs_fs_open(const char* dev, size_t blocksize, int flags) {
    return trovextfs_open_volume(dev, blocksize, flags, true, nullptr);
}

extfs_fs* trovextfs_fs_open2(const char* dev, size_t blocksize, int flags) {
    return trovextfs_open_volume(dev, blocksize, flags, false, nullptr);
}

// Each free step checks its pointer and resets it, so a handle left half-open by a failed open
// closes without trouble.
void trovextfs_fs_close(extfs_fs* fs) {
    if (!fs) return;
    if (fs->fd > 0) {
        close(fs->fd);
        fs->fd = -1;
    }
    trovextfs_bitmap_free(fs);
    trovextfs_group_free(fs);
    trovextfs_superblock_close(fs);
    lib_free(fs);
}

// Uses a handle on the stack with only the superblock read, so there is no descriptor table or
// bitmap to free. The 1024 here is replaced by the derived block size.
int get_ext_volume_uuid(const char* device, uint8_t uuid[16]) {
    static const char* const fn = "get_ext_volume_uuid";
    if (!device || !uuid) return -1;
    int fd = open(device, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        ZEL_LOG(3, "[%s]: open device(%s) error! errno=%d, %s\n", fn, device, errno, strerror(errno));
        return -1;
    }
    extfs_fs fs = {};
    fs.fd = fd;
    fs.blocksize = 1024;
    strncpy(fs.dev, device, sizeof fs.dev - 1);
    std::string why = SuperblockOpen(&fs);
    if (!why.empty()) {
        ZEL_LOG(3, "[%s]: open super block error! %s\n", fn, why.c_str());
        close(fd);
        return -1;
    }
    memcpy(uuid, fs.super->s_uuid, 16);
    lib_free(fs.super);
    close(fd);
    return 0;
}

// Counts come from the superblock, not from the bitmap. A free count at or above the total gives
// 0, and ~0 signals a missing handle.
uint64_t trovextfs_get_usedblocks(extfs_fs* fs) {
    if (!fs || !fs->super) {
        ZEL_LOG(3, "[%s]:\t fs is null OR super is null!\n", __func__);
        return ~0ULL;
    }
    const extfs_geometry& geo = fs->geo;
    return geo.free_blocks_count < geo.blocks_count ? geo.blocks_count - geo.free_blocks_count : 0;
}

uint64_t trovextfs_bitmap_get_block_start(extfs_fs* fs) {
    if (!fs || !fs->bitmap) {
        ZEL_LOG(3, "[%s]:\t fs is null!\n", __func__);
        return ~0ULL;
    }
    return fs->bitmap->start;
}

uint64_t trovextfs_bitmap_get_block_end(extfs_fs* fs) {
    if (!fs || !fs->bitmap) {
        ZEL_LOG(3, "[%s]:\t fs is null!\n", __func__);
        return ~0ULL;
    }
    return fs->bitmap->end;
}

int trovextfs_bitmap_test_block(extfs_fs* fs, uint64_t block, int length) {
    if (!fs || !fs->bitmap) {
        ZEL_LOG(0, "[%s]: fs pointer is null!\n", __func__);
        return -1;
    }
    const extfs_bitmap* bm = fs->bitmap;
    // A non-positive length or a block outside start..end gives 0; -1 is kept for a missing
    // bitmap.
    if (length <= 0 || block < bm->start || block > bm->end) return 0;
    uint64_t from = block - bm->start;
    // limit is the number of bits up to end, so padding bits of the last group are never counted.
    uint64_t limit = bm->end - bm->start + 1;
    return (int)trovfs::CountRun(reinterpret_cast<const unsigned char*>(bm->bitmap), from, limit,
                                 (uint64_t)length, true);
}

// Blocks before first_data_block map to group 0. For example, with first block 1 and 8192 blocks
// per group, block 8193 falls in group (8193 - 1) / 8192 = 1.
int trovextfs_map_block_range_to_block_group_range(extfs_fs* fs, extfs_blk_no_range* blk_range,
                                                   extfs_blk_group_range* grp_range) {
    if (!fs || !fs->super) {
        ZEL_LOG(3, "%s: fs super block not oppened.\n", __func__);
        return -1;
    }
    if (!blk_range || !grp_range) {
        ZEL_LOG(3, "%s: block range or group range not initialized.\n", __func__);
        return -1;
    }
    const extfs_geometry& geo = fs->geo;
    auto group = [&](uint64_t block) {
        return block < geo.first_data_block ? 0 : (block - geo.first_data_block) / geo.blocks_per_group;
    };
    grp_range->start = group(blk_range->start);
    grp_range->end = group(blk_range->end);
    return 0;
}

extfs_bitmap* trovextfs_blk_group_range_bitmap_alloc(extfs_fs* fs, extfs_blk_group_range* grp_range) {
    if (!fs || !fs->super || !grp_range || !ValidGroupRange(fs, grp_range)) {
        ZEL_LOG(3, "%s: block group range desc not initialized.\n", __func__);
        return nullptr;
    }
    return AllocRange(fs, grp_range->start, grp_range->end, __func__);
}

// Allocates a bitmap for the range and fills it from the descriptors. On failure it frees that
// bitmap and returns null.
extfs_bitmap* trovextfs_blk_group_range_bitmap_fetch(extfs_fs* fs, extfs_blk_group_range* grp_range) {
    static const char* const fn = "trovextfs_blk_group_range_bitmap_fetch";
    if (!fs || !fs->super || !fs->group || !grp_range) {
        ZEL_LOG(3, "%s: block group range desc not initialized.\n", fn);
        return nullptr;
    }
    if (!ValidGroupRange(fs, grp_range)) {
        ZEL_LOG(3, "%s: out of range, groups (%llu, %llu) of %llu\n", fn,
                (unsigned long long)grp_range->start, (unsigned long long)grp_range->end,
                (unsigned long long)fs->geo.groups);
        return nullptr;
    }
    extfs_bitmap* bm = AllocRange(fs, grp_range->start, grp_range->end, fn);
    if (!bm) {
        ZEL_LOG(3, "%s: block group range bitmap alloc failed.\n", fn);
        return nullptr;
    }
    ZEL_LOG(4, "%s: fetch group bitmap(%llu, %llu).\n", fn, (unsigned long long)grp_range->start,
            (unsigned long long)grp_range->end);
    std::string why = FillGroups(fs, grp_range->start, grp_range->end, Bits(bm));
    if (!why.empty()) {
        ZEL_LOG(3, "%s: %s\n", fn, why.c_str());
        trovextfs_blk_group_range_bitmap_free(bm);
        return nullptr;
    }
    return bm;
}

int trovextfs_blk_group_range_bitmap_free(extfs_bitmap* bm) {
    if (!bm) return 0;
    lib_free(bm->bitmap);
    lib_free(bm);
    return 0;
}

int trovextfs_blk_group_range_bitmap_flip(extfs_bitmap* bm, uint64_t* blks, uint64_t blks_size, int val) {
    // A null blks is accepted only together with a count of 0.
    if (!bm || !bm->bitmap || (!blks && blks_size)) return -1;
    for (uint64_t i = 0; i < blks_size; ++i) {
        uint64_t block = blks[i];
        // Blocks outside the bitmap belong to other groups: not ours to change.
        if (block < bm->start || block > bm->real_end) continue;
        // The bit index is relative to the range's start, and any non-zero val sets the bit.
        trovfs::PutBit(Bits(bm), block - bm->start, val != 0);
    }
    return 0;
}

// The variable arguments are range bitmaps ending with a null pointer. The loop stops at the first
// failure, and bitmaps merged before it stay merged.
int trovextfs_merge_blk_group_range_bitmap(extfs_fs* fs, ...) {
    if (!fs || !fs->super || !fs->bitmap) return -1;
    va_list ap;
    va_start(ap, fs);
    int rc = 0;
    while (extfs_bitmap* bm = va_arg(ap, extfs_bitmap*)) {
        if (!bm->bitmap || MergeOne(fs, bm) != 0) {
            rc = -1;
            break;
        }
    }
    va_end(ap);
    return rc;
}

int trovextfs_refetch_changed_bitmap(extfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size) {
    static const char* const fn = "trovextfs_refetch_changed_bitmap";
    if (!fs || !fs->bitmap || !fs->group || !trov_bmp) return -1;
    // trov_bmp has one bit per driver unit. A unit smaller than a block would leave a block's
    // changes spread over several bits.
    if (trov_block_size < fs->blocksize) {
        ZEL_LOG(0, "%s: driver unit of %u bytes is smaller than the block size %zu.\n", fn,
                trov_block_size, fs->blocksize);
        return -1;
    }
    // A group's bitmap may have become initialised during the snapshot: its
    // descriptor then changed too, and the flags as they now stand decide.
    if (RefetchDescriptors(fs, trov_bmp, trov_block_size, fn) != 0) return -1;
    const extfs_geometry& geo = fs->geo;
    const uint64_t groupBytes = geo.blocks_per_group / 8;
    for (uint64_t g = 0; g < geo.groups; ++g) {
        // g / desc_per_block is the descriptor block that holds group g's descriptor. A change
        // there can move or re-flag the group's bitmap.
        uint64_t descBlock = DescBlockLocation(geo, g / geo.desc_per_block);
        if (!UnitChanged(fs, trov_bmp, trov_block_size, DescBlockBitmap(fs, g)) &&
            !UnitChanged(fs, trov_bmp, trov_block_size, descBlock)) {
            continue;
        }
        ZEL_LOG(4, "%s: Group [%llu]'s bitmap changed.\n", fn, (unsigned long long)g);
        // Refills only group g's slice of the whole-volume bitmap, at g times the group's byte
        // count.
        std::string why = FillGroups(fs, g, g, Bits(fs->bitmap) + g * groupBytes);
        if (!why.empty()) {
            ZEL_LOG(0, "%s: %s\n", fn, why.c_str());
            return -1;
        }
    }
    return 0;
}

int trovextfs_fetch_unalloc_group_start(extfs_fs* fs, uint32_t* unalloc_start) {
    if (!fs || !fs->group || !unalloc_start) return -1;
    *unalloc_start = ~0u;
    for (uint64_t g = 0; g < fs->geo.groups; ++g) {
        if (GroupUninit(fs, g)) {
            *unalloc_start = (uint32_t)g;
            break;
        }
    }
    ZEL_LOG(4, "%s: unalloc group start is: [%u].\n", __func__, *unalloc_start);
    return 0;
}

extfs_group* trovextfs_get_group_desc(extfs_fs* fs, dgrp_t group) {
    if (!fs || !fs->group || group >= fs->geo.groups) return nullptr;
    // Steps by the volume's descriptor size, so 64-byte descriptors are found correctly even
    // through the shorter struct.
    return reinterpret_cast<extfs_group*>(fs->group + (uint64_t)group * fs->geo.desc_size);
}

ext4fs_group* trovext4fs_get_group_desc(extfs_fs* fs, dgrp_t group) {
    // The ext4 view needs 64-byte descriptors; with 32-byte ones its high fields would lie in the
    // next descriptor.
    if (!fs || !fs->group || group >= fs->geo.groups || fs->geo.desc_size < 64) return nullptr;
    return reinterpret_cast<ext4fs_group*>(fs->group + (uint64_t)group * fs->geo.desc_size);
}

uint64_t trovextfs_get_block_bitmap(extfs_fs* fs, dgrp_t group) {
    // Returns 0 for a missing table or a group past the last one.
    return fs && fs->group && group < fs->geo.groups ? DescBlockBitmap(fs, group) : 0;
}

uint64_t trovextfs_get_inode_bitmap(extfs_fs* fs, dgrp_t group) {
    return fs && fs->group && group < fs->geo.groups ? DescInodeBitmap(fs, group) : 0;
}

uint64_t trovextfs_get_inode_table(extfs_fs* fs, dgrp_t group) {
    return fs && fs->group && group < fs->geo.groups ? DescInodeTable(fs, group) : 0;
}

uint16_t trovextfs_get_bg_flags(extfs_fs* fs, dgrp_t group) {
    return fs && fs->group && group < fs->geo.groups ? DescFlags(fs, group) : 0;
}

}  // extern "C"
