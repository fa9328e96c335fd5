// The xfs reader: the superblock, the whole-volume bitmap and its rebuild
// per allocation group from the free extents of the by-block tree.
// Everything a volume needs lives in its handle, so several volumes (of any
// block size or node format) can be open at once.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trovcpp/format.h"
#include "trovfs.h"
#include "trovfsbits.h"
#include "trovfsio.h"
#include "trovxfs_layout.h"
#include "zellog.h"

using namespace trovfs::xfs;
using trov::Format;

namespace {

// Views the bitmap bytes as unsigned bytes, the form the trovfs bit helpers take.
unsigned char* Bits(xfs_bitmap* bm) { return reinterpret_cast<unsigned char*>(bm->bmp); }

// A whole-volume bitmap with every block used, not yet attached; rc holds
// -2 or -3 when memory runs out.
xfs_bitmap* NewBitmap(const xfs_fs* fs, int* rc) {
    // This name appears in the log lines in place of the function's own.
    static const char* const fn = "alloc_xfs_bitmap";
    auto* bm = static_cast<xfs_bitmap*>(calloc(1, sizeof(xfs_bitmap)));
    if (!bm) {
        ZEL_LOG(0, "%s: calloc(%zu) failed: %s[%d].\n", fn, sizeof(xfs_bitmap), strerror(errno), errno);
        *rc = -2;
        return nullptr;
    }
    bm->start = 0;
    // Precondition: sb_dblocks is nonzero, or end wraps. Both callers check this first.
    bm->end = fs->super->sb_dblocks - 1;
    // Rounds the bit count up to whole bytes: for 10 blocks, end is 9 and (9 + 8) >> 3 gives 2
    // bytes.
    bm->bitmap_len = (bm->end - bm->start + 8) >> 3;
    // Comparing with SIZE_MAX keeps the cast to size_t from truncating the size on 32-bit builds.
    bm->bmp = bm->bitmap_len <= SIZE_MAX ? static_cast<char*>(malloc((size_t)bm->bitmap_len)) : nullptr;
    if (!bm->bmp) {
        ZEL_LOG(0, "%s: malloc(%llu) failed: %s[%d].\n", fn, (unsigned long long)bm->bitmap_len, strerror(ENOMEM),
                ENOMEM);
        free(bm);
        *rc = -3;
        return nullptr;
    }
    // Every block starts out used, including the padding bits past end. The walks then clear only
    // the free extents.
    memset(bm->bmp, 0xFF, (size_t)bm->bitmap_len);
    *rc = 0;
    return bm;
}

// The handle owns the new bitmap from here on; the previous one, if any, is freed.
void Attach(xfs_fs* fs, xfs_bitmap* bm) {
    free_xfs_bitmap(fs->bitmap);
    fs->bitmap = bm;
}

// Clears the free extents (clipped to the bitmap) in bm.
void ClearExtents(xfs_bitmap* bm, const std::vector<xfs_alloc_rec_abs>& free_blks) {
    for (const xfs_alloc_rec_abs& rec : free_blks) {
        // Bit index equals block number, because bitmaps from NewBitmap start at 0. Extents that
        // start past end are skipped, and the count is clipped: with end 99, an extent at 95 of 10
        // blocks clears 5.
        if (rec.ar_startblock > bm->end) continue;
        uint64_t count = std::min<uint64_t>(rec.ar_blockcount, bm->end - rec.ar_startblock + 1);
        trovfs::SetBits(Bits(bm), rec.ar_startblock, count, false);
    }
}

// Both ends are inclusive, and the last AG must be below sb_agcount.
bool ValidAgRange(const xfs_fs* fs, const xfs_alloc_group_range* range) {
    return range->start <= range->end && range->end < fs->super->sb_agcount;
}

}  // namespace

// Steps are open, size, read the first kSuperReadBytes, copy and convert the superblock, then
// CheckSuper. On any failure, why gets the reason and the handle is freed, which closes the
// descriptor. A successful handle has no bitmap yet; alloc_xfs_bitmap or fetch_xfs_bitmap must
// build one before a range rebuild.
xfs_fs* xfs_open_volume(const char* device, std::string* why) {
    static const char* const fn = "open_xfs_super_block";
    if (!device || !*device) {
        trovfs::SetWhy(why, "no device given");
        return nullptr;
    }
    xfs_fs* fs = alloc_xfs_fs();
    if (!fs) {
        trovfs::SetWhy(why, "out of memory");
        return nullptr;
    }
    std::string failure;
    fs->fd = open(device, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    std::vector<char> first(kSuperReadBytes);
    uint64_t deviceBytes = 0;
    if (fs->fd < 0) {
        int err = errno;
        ZEL_LOG(0, "%s: open(%s) failed: %s[%d].\n", fn, device, strerror(err), err);
        failure = std::string("cannot open: ") + strerror(err);
    } else if (!trovfs::DeviceBytes(fs->fd, &deviceBytes)) {
        failure = std::string("cannot tell the size of the device: ") + strerror(errno);
    } else if (!trovfs::ReadExact(fs->fd, first.data(), first.size(), 0)) {
        int err = errno;
        ZEL_LOG(0, "%s: read(%s) result is not expected: %d, expected: %d.\n", fn, device, -1, (int)kSuperReadBytes);
        // A zero errno is reported as the device ending before the superblock.
        failure = std::string("cannot read the superblock: ") + (err ? strerror(err) : "the device ends before it");
    } else {
        memcpy(fs->super, first.data(), sizeof(xfs_super_block));
        SuperToHost(fs->super);
        fs->blocksize = fs->super->sb_blocksize;
        // A wrong magic is only logged here; CheckSuper rejects it just below.
        if (fs->super->sb_magicnum != XFS_SB_MAGIC) {
            ZEL_LOG(0, "%s: super block's magic number is not matched: (0x%x -- 0x%x).\n", fn, fs->super->sb_magicnum,
                    XFS_SB_MAGIC);
        }
        failure = CheckSuper(*fs->super, deviceBytes);
        if (!failure.empty()) ZEL_LOG(0, "%s: %s: %s.\n", fn, device, failure.c_str());
    }
    if (!failure.empty()) {
        trovfs::SetWhy(why, failure);
        free_xfs_fs(fs);
        return nullptr;
    }
    return fs;
}

// Returns -1 when there is no bitmap, -2 when there is no range, and -3 for a range outside the
// AGs. Otherwise it returns the first nonzero code from xfs_walk_ag, or gen_bitmap_by_freeblocks'
// result. Extents of every AG collect in one vector.
int xfs_rebuild_ag_range(xfs_fs* fs, const xfs_alloc_group_range* grp_range, std::string* why) {
    static const char* const fn = "xfs_group_range_bitmap_fetch";
    if (!fs || !fs->super || !fs->bitmap) {
        ZEL_LOG(0, "%s: fs bitmap not initialized.\n", fn);
        trovfs::SetWhy(why, "no bitmap");
        return -1;
    }
    if (!grp_range) {
        ZEL_LOG(0, "%s: group range not initialized.\n", fn);
        trovfs::SetWhy(why, "no AG range");
        return -2;
    }
    if (!ValidAgRange(fs, grp_range)) {
        ZEL_LOG(0, "[%s]: group range exception: [%llu, %llu], vgroups: %u\n", fn, (unsigned long long)grp_range->start,
                (unsigned long long)grp_range->end, fs->super->sb_agcount);
        trovfs::SetWhy(why, Format("AG range [%llu, %llu] outside the %u AGs", (unsigned long long)grp_range->start,
                                   (unsigned long long)grp_range->end, fs->super->sb_agcount));
        return -3;
    }
    // Walk every AG first: a damaged one leaves all bits of the range as
    // they were.
    std::vector<xfs_alloc_rec_abs> free_blks;
    for (uint64_t ag = grp_range->start; ag <= grp_range->end; ++ag) {
        int rc = xfs_walk_ag(fs, ag, free_blks, why);
        if (rc != 0) {
            ZEL_LOG(0, "%s: travel_abtb_tree failed: ag_no=%llu, rc=%d.\n", fn, (unsigned long long)ag, rc);
            return rc;
        }
    }
    return gen_bitmap_by_freeblocks(fs, free_blks, grp_range);
}

// Marks the range's blocks used, then clears the free extents. For AGs of 1000 blocks, range [2,3]
// and end 3499, first is 2000 and last is min(3999, 3499), so 1500 bits are set. Without a range,
// it only clears.
int gen_bitmap_by_freeblocks(xfs_fs* fs, const std::vector<xfs_alloc_rec_abs>& free_blks,
                             const xfs_alloc_group_range* grp_range) {
    if (!fs || !fs->super || !fs->bitmap) return -1;
    xfs_bitmap* bm = fs->bitmap;
    if (grp_range) {
        uint64_t agblocks = fs->super->sb_agblocks;
        uint64_t first = grp_range->start * agblocks;
        uint64_t last = std::min((grp_range->end + 1) * agblocks - 1, bm->end);
        if (first <= last) trovfs::SetBits(Bits(bm), first, last - first + 1, true);
    }
    ClearExtents(bm, free_blks);
    return 0;
}

extern "C" {

xfs_fs* open_xfs_super_block(const char* device) { return xfs_open_volume(device, nullptr); }

// fd -1 means no descriptor, so free_xfs_fs skips close(). calloc leaves bitmap null.
xfs_fs* alloc_xfs_fs(void) {
    auto* fs = static_cast<xfs_fs*>(calloc(1, sizeof(xfs_fs)));
    if (!fs) {
        ZEL_LOG(0, "%s: calloc(%zu) failed: %s[%d].\n", __func__, sizeof(xfs_fs), strerror(errno), errno);
        return nullptr;
    }
    fs->super = static_cast<xfs_super_block*>(calloc(1, sizeof(xfs_super_block)));
    if (!fs->super) {
        ZEL_LOG(0, "%s: calloc(%zu) failed: %s[%d].\n", __func__, sizeof(xfs_super_block), strerror(errno), errno);
        free(fs);
        return nullptr;
    }
    fs->fd = -1;
    return fs;
}

// Accepts null and partly built handles; it frees the superblock, the bitmap and the handle, and
// closes the descriptor.
void free_xfs_fs(xfs_fs* fs) {
    if (!fs) return;
    free(fs->super);
    free_xfs_bitmap(fs->bitmap);
    if (fs->fd != -1) close(fs->fd);
    free(fs);
}

// Replaces any bitmap with one that marks every block used. Returns -1 without a superblock or
// blocks, or -2 or -3 when memory runs out.
int alloc_xfs_bitmap(xfs_fs* fs) {
    if (!fs || !fs->super || fs->super->sb_dblocks == 0) {
        ZEL_LOG(0, "%s: fs super block not oppened.\n", __func__);
        return -1;
    }
    int rc = 0;
    xfs_bitmap* bm = NewBitmap(fs, &rc);
    if (!bm) return rc;
    Attach(fs, bm);
    return 0;
}

int free_xfs_bitmap(xfs_bitmap* bitmap) {
    if (!bitmap) return 0;
    free(bitmap->bmp);
    free(bitmap);
    return 0;
}

int xfs_group_range_bitmap_fetch(xfs_fs* fs, xfs_alloc_group_range* grp_range) {
    return xfs_rebuild_ag_range(fs, grp_range, nullptr);
}

// Builds a new bitmap for the whole volume. If any AG walk fails, the new bitmap is freed, the
// walker's code is returned and the old bitmap stays attached.
int fetch_xfs_bitmap(xfs_fs* fs) {
    static const char* const fn = "fetch_xfs_bitmap";
    if (!fs || !fs->super || fs->super->sb_dblocks == 0) return -1;
    int rc = 0;
    xfs_bitmap* bm = NewBitmap(fs, &rc);
    if (!bm) {
        ZEL_LOG(0, "%s: alloc_xfs_bitmap failed: rc=%d.\n", fn, rc);
        return rc;
    }
    // One AG's extents at a time; the handle's bitmap changes only when all
    // AGs were walked.
    std::vector<xfs_alloc_rec_abs> free_blks;
    for (uint64_t ag = 0; ag < fs->super->sb_agcount; ++ag) {
        // Clearing the vector keeps it to one AG's extents, so none is cleared twice.
        free_blks.clear();
        rc = xfs_walk_ag(fs, ag, free_blks, nullptr);
        if (rc != 0) {
            ZEL_LOG(0, "%s: travel_abtb_tree failed: ag_no=%llu, rc=%d.\n", fn, (unsigned long long)ag, rc);
            free_xfs_bitmap(bm);
            return rc;
        }
        ClearExtents(bm, free_blks);
    }
    Attach(fs, bm);
    return 0;
}

// Maps blocks to AGs by dividing by sb_agblocks: with AGs of 1000 blocks, blocks 2500..3999 map to
// AGs 2..3.
int xfs_map_block_range2alloc_group_range(xfs_fs* fs, xfs_blk_no_range* blk_range, xfs_alloc_group_range* grp_range) {
    if (!fs || !fs->super || fs->super->sb_agblocks == 0) {
        ZEL_LOG(0, "%s: fs super block not oppened.\n", __func__);
        return -1;
    }
    if (!blk_range || !grp_range) {
        ZEL_LOG(0, "%s: block range or group range not initialized.\n", __func__);
        return -2;
    }
    grp_range->start = blk_range->start / fs->super->sb_agblocks;
    grp_range->end = blk_range->end / fs->super->sb_agblocks;
    return 0;
}

int xfs_flip_exception_from_bitmap(xfs_bitmap* bitmap, uint64_t* blks, uint64_t blks_size, int val) {
    if (!bitmap || !bitmap->bmp || (!blks && blks_size)) return -1;
    for (uint64_t i = 0; i < blks_size; ++i) {
        uint64_t block = blks[i];
        if (block < bitmap->start || block > bitmap->end) continue;
        trovfs::PutBit(Bits(bitmap), block - bitmap->start, val != 0);
    }
    return 0;
}

// trov_bmp holds one bit per unit of trov_block_size bytes. Each AG's block range becomes a unit
// range, and the AG is rebuilt only if one of those units is set. With 4096-byte blocks,
// 65536-byte units and AGs of 1000 blocks, AG 1 covers units 62..124.
int xfs_refetch_changed_bitmap(xfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size) {
    static const char* const fn = "xfs_refetch_changed_bitmap";
    if (!fs || !fs->super) {
        ZEL_LOG(0, "%s: fs super block not oppened.\n", fn);
        return -1;
    }
    if (!fs->bitmap || !trov_bmp) {
        ZEL_LOG(0, "%s: fs bitmap not initialized.\n", fn);
        return -1;
    }
    // A unit smaller than a block is rejected.
    if (trov_block_size < fs->blocksize) {
        ZEL_LOG(0, "%s: driver unit of %u bytes is smaller than the block size %zu.\n", fn, trov_block_size,
                fs->blocksize);
        return -1;
    }
    const uint64_t agblocks = fs->super->sb_agblocks;
    const uint64_t bs = fs->blocksize;
    for (uint64_t ag = 0; ag < fs->super->sb_agcount; ++ag) {
        uint64_t first = ag * agblocks;
        uint64_t last = std::min(first + agblocks - 1, fs->bitmap->end);
        uint64_t firstUnit = first * bs / trov_block_size;
        uint64_t lastUnit = ((last + 1) * bs - 1) / trov_block_size;
        // If no set unit is found in firstUnit..lastUnit, the AG is skipped.
        if (trovfs::FindBit(trov_bmp, firstUnit, lastUnit + 1, true) > lastUnit) continue;
        xfs_alloc_group_range range{ag, ag};
        // The first failure is returned, and AGs rebuilt before it keep their new bits.
        int rc = xfs_group_range_bitmap_fetch(fs, &range);
        if (rc != 0) {
            ZEL_LOG(0, "%s: xfs_group_range_bitmap_fetch(group=%llu) failed: rc=%d.\n", fn, (unsigned long long)ag, rc);
            return rc;
        }
        ZEL_LOG(3, "%s: xfs_group_range_bitmap_fetch(group=%llu) successfully.\n", fn, (unsigned long long)ag);
    }
    return 0;
}

// Returns -1 without a bitmap, and 0 for a nonpositive length or a block outside the bitmap.
// Otherwise it returns CountRun's result from blkno, asked for at most length used bits within the
// bitmap's bit count.
int xfs_test_bitmap_block(xfs_fs* fs, uint64_t blkno, int length) {
    if (!fs || !fs->bitmap) {
        ZEL_LOG(0, "%s: fs bitmap not initialized.\n", __func__);
        return -1;
    }
    const xfs_bitmap* bm = fs->bitmap;
    if (length <= 0 || blkno < bm->start || blkno > bm->end) return 0;
    return (int)trovfs::CountRun(reinterpret_cast<const unsigned char*>(bm->bmp), blkno - bm->start,
                                 bm->end - bm->start + 1, (uint64_t)length, true);
}

// Opens and checks the volume only to copy sb_uuid; its 16 bytes are copied as stored, and the
// handle is then freed.
int get_xfs_volume_uuid(const char* device, uint8_t uuid[16]) {
    if (!uuid) return -1;
    xfs_fs* fs = open_xfs_super_block(device);
    if (!fs) return -1;
    memcpy(uuid, fs->super->sb_uuid, 16);
    free_xfs_fs(fs);
    return 0;
}

}  // extern "C"
