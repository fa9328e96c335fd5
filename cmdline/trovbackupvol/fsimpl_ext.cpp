// Bitmap synchronisation of ext2/3/4: the block bitmaps are read from the
// snapshot batch by batch of groups (the cache file's groups first on the
// device that holds it), and the driver's view narrows after every batch.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fsimpl.h"
#include "fsimpl_groups.h"
#include "fsimpl_units.h"

namespace {

// These deleters free the reader handle and each fetched group-range bitmap on every return path.
struct ExtClose {
    void operator()(extfs_fs* fs) const { trovextfs_fs_close(fs); }
};
using ExtFsPtr = std::unique_ptr<extfs_fs, ExtClose>;
struct RangeFree {
    void operator()(extfs_bitmap* bm) const { trovextfs_blk_group_range_bitmap_free(bm); }
};
using RangePtr = std::unique_ptr<extfs_bitmap, RangeFree>;

int ExtTest(void* fs, uint64_t block, int limit) {
    return trovextfs_bitmap_test_block(static_cast<extfs_fs*>(fs), block, limit);
}

// Describes the reader's whole-fs bitmap to the unit converter. below_first_used makes blocks
// before the bitmap's start count as used, which is the ext rule for blocks before the first data
// block.
fsimpl::UsedBlocks WholeFs(const extfs_fs* fs) {
    fsimpl::UsedBlocks used;
    used.bits = reinterpret_cast<const uint8_t*>(fs->bitmap->bitmap);
    used.first = fs->bitmap->start;
    used.last = fs->bitmap->end;
    used.below_first_used = true;
    return used;
}

// The blocks of groups g0 ... g1: a range that starts with group 0 also
// takes the blocks before the first data block; one that ends with the last
// group reaches to the end of the device.
fsimpl::BlockRange GroupBlocks(const extfs_fs* fs, uint64_t g0, uint64_t g1) {
    const uint64_t per_group = fs->geo.blocks_per_group, first_data = fs->geo.first_data_block;
    const uint64_t last_block = fs->geo.blocks_count - 1;
    fsimpl::BlockRange range;
    // Group 0 starts at block 0 so that blocks before the first data block are included. With 8192
    // blocks per group and first data block 1, groups 1 to 2 give blocks 8193 to 24576.
    range.first = g0 == 0 ? 0 : g0 * per_group + first_data;
    range.last = (g1 + 1) * per_group + first_data - 1;
    // The last group may be short or may run past the device. It is clamped to the final block and
    // marked as reaching the device end.
    if (range.last >= last_block) {
        range.last = last_block;
        range.to_device_end = true;
    }
    return range;
}

// Fetches the group bitmaps of a batch into the whole-fs bitmap. With cache
// blocks, they are cleared first. 0, or -1 after logging.
int FetchAndMerge(const char* fn, extfs_fs* fs, extfs_blk_no_range* batch, const fibmap* cache) {
    RangePtr bm(trovextfs_blk_group_range_bitmap_fetch(fs, batch));
    if (!bm) {
        FSIMPL_LOG(0, "%s: fetch group(%llu, %llu) bitmap failed.", fn, static_cast<unsigned long long>(batch->start),
                   static_cast<unsigned long long>(batch->end));
        return -1;
    }
    FSIMPL_LOG(4, "%s: fetched group(%llu, %llu) bitmap(%llu, %llu), length: [%d].", fn,
               static_cast<unsigned long long>(batch->start), static_cast<unsigned long long>(batch->end),
               static_cast<unsigned long long>(bm->start), static_cast<unsigned long long>(bm->end),
               static_cast<int>(bm->bitmap_len));
    // When cache is given, the cache file's blocks are set free in the fetched bitmap before the
    // merge, so their units can be cleared. A failed flip returns -1 without a log line.
    if (cache && trovextfs_blk_group_range_bitmap_flip(bm.get(), cache->blks, cache->blk_cnt, 0) != 0) return -1;
    // Merges the group range into the reader's whole-fs bitmap, which
    // convert_group_range_bmp_to_trov reads afterwards.
    if (trovextfs_merge_blk_group_range_bitmap(fs, bm.get(), static_cast<extfs_bitmap*>(nullptr)) != 0) {
        FSIMPL_LOG(0, "%s: merge group(%llu, %llu) bitmap to fs failed.", fn,
                   static_cast<unsigned long long>(batch->start), static_cast<unsigned long long>(batch->end));
        return -1;
    }
    return 0;
}

}  // namespace

int convert_group_range_bmp_to_trov(extfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range, uint8_t* unit_bitmap,
                                    uint32_t unit_bitmap_len) {
    static const char* const fn = "convert_group_range_bmp_to_trov";
    // Needs a bitmap already filled by FetchAndMerge, and a group range that is ordered and inside
    // the file system.
    if (!fs || !fs->bitmap || !range || range->start > range->end || range->end >= fs->geo.groups) return -1;
    const uint64_t per_group = fs->geo.blocks_per_group, first_data = fs->geo.first_data_block;
    FSIMPL_LOG(4,
               "%s: convert group range(%llu, %llu) bitmap: group start[%llu], group end[%llu], fs start[%llu], "
               "fs end[%llu].",
               fn, static_cast<unsigned long long>(range->start), static_cast<unsigned long long>(range->end),
               static_cast<unsigned long long>(range->start * per_group + first_data),
               static_cast<unsigned long long>((range->end + 1) * per_group + first_data - 1),
               static_cast<unsigned long long>(fs->bitmap->start), static_cast<unsigned long long>(fs->bitmap->end));
    return fsimpl::ConvertGroups(fn, WholeFs(fs), static_cast<uint32_t>(fs->blocksize), size4bit,
                                 GroupBlocks(fs, range->start, range->end), unit_bitmap, unit_bitmap_len);
}

int ext_sync_snapshot_bitmap(snapshot_ctl* ssctl) {
    static const char* const fn = "ext_sync_snapshot_bitmap";
    if (!ssctl || !ssctl->snap_bitmap) return -1;
    ExtFsPtr fs(trovextfs_fs_open2(ssctl->snap_devname, 1024, 0));
    if (!fs) {
        FSIMPL_LOG(0, "%s: trovextfs_fs_open2(%s) failed.", fn, ssctl->snap_devname);
        return -1;
    }
    fsimpl::GroupSync sync;
    sync.fn = fn;
    sync.groups = static_cast<uint32_t>(fs->geo.groups);
    sync.cache_line = "fetch cache bitmap arranged by group for cache device.";
    sync.plain_line = "fetch bitmap on non-cache device.";
    extfs_fs* handle = fs.get();
    // The lambdas keep raw handle pointers. These stay valid because fs owns the handle until the
    // release after SyncGroupBatches.
    sync.map_cache = [handle](fibmap* cache) {
        if (trovextfs_map_block_range_to_block_group_range(handle, &cache->blks_range, &cache->grps_range) == 0)
            return 0;
        FSIMPL_LOG(0, "%s: trovextfs_map_block_range_to_block_group_range failed.", fn);
        return -1;
    };
    sync.fetch = [handle](extfs_blk_no_range* range, const fibmap* cache) {
        return FetchAndMerge(fn, handle, range, cache);
    };
    // Each conversion writes into the record's own unit bitmap, which SyncGroupBatches pushes
    // after every batch.
    sync.convert = [handle, ssctl](extfs_blk_no_range* range) {
        return convert_group_range_bmp_to_trov(handle, ssctl->snap_size4bit, range, ssctl->snap_bitmap,
                                               static_cast<uint32_t>(ssctl->snap_bitmap_len));
    };
    // On failure the deleter closes the handle, but pushes already made stay with the driver.
    if (fsimpl::SyncGroupBatches(ssctl, sync) != 0) return -1;

    // The handle passes to the record along with its block range, bitmap and test callback.
    // ext_refetch_changed_bitmap later finds it in ssctl->fs.
    fsimpl::HandOver(ssctl,
                     {static_cast<uint32_t>(handle->blocksize), trovextfs_bitmap_get_block_start(handle),
                      trovextfs_bitmap_get_block_end(handle), handle->bitmap->bitmap_len,
                      reinterpret_cast<uint8_t*>(handle->bitmap->bitmap), ExtTest},
                     fs.release());
    return 0;
}

int ext_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap) {
    // Needs the handle that an earlier ext_sync_snapshot_bitmap left in the record.
    if (!ssctl || !ssctl->fs) return -1;
    auto* fs = static_cast<extfs_fs*>(ssctl->fs);
    // RefetchWritten is given two steps: re-reading the changed bitmap into unit_bitmap, and
    // freeing the cache file's blocks in the whole-fs bitmap.
    return fsimpl::RefetchWritten(
        "ext_refetch_changed_bitmap", "trovextfs_refetch_changed_bitmap", ssctl,
        [&] { return trovextfs_refetch_changed_bitmap(fs, unit_bitmap, ssctl->snap_size4bit); },
        [&](fibmap& cache) { trovextfs_blk_group_range_bitmap_flip(fs->bitmap, cache.blks, cache.blk_cnt, 0); });
}

uint8_t* get_volbitmap_ext2(const char* path, uint64_t length, uint32_t size4bit, extfs_fs** out_fs) {
    static const char* const fn = "get_volbitmap_ext2";
    if (!path || !out_fs) return nullptr;
    ExtFsPtr fs(trovextfs_fs_open(path, 1024, 0));
    if (!fs) return nullptr;
    // A zero length still gets a one-byte buffer, so a null return means failure. On failure the
    // handle is closed by its deleter.
    auto* units = static_cast<uint8_t*>(calloc(length ? length : 1, 1));
    if (!units) return nullptr;
    // The used-block count is only logged and does not affect the result.
    const uint64_t used_blocks = trovextfs_get_usedblocks(fs.get());
    FSIMPL_LOG(4, "%s: Fs_blockSize=%u, Fs_usedBlocks=%llu, Fs_usedDataSize=%llu", fn,
               static_cast<unsigned>(fs->blocksize), static_cast<unsigned long long>(used_blocks),
               static_cast<unsigned long long>(used_blocks * fs->blocksize));
    fsimpl::BlockRange whole;
    whole.first = 0;
    whole.last = fs->geo.blocks_count - 1;
    whole.to_device_end = true;
    uint64_t set = 0;
    // Converts the whole device in one range and counts in set the units that end up set.
    if (fsimpl::ConvertRange(WholeFs(fs.get()), static_cast<uint32_t>(fs->blocksize), size4bit, whole, units, length,
                             &set) != 0) {
        FSIMPL_LOG(0, "%s: Test block %llu valid or not error.", fn, 0ULL);
        free(units);
        return nullptr;
    }
    FSIMPL_LOG(4, "%s: Trov_blockSize=%u, Trov_bitmapLen=%u, Trov_usedBlocks=%llu, Trov_usedDataSize=%llu", fn,
               size4bit, static_cast<unsigned>(length), static_cast<unsigned long long>(set),
               static_cast<unsigned long long>(set * size4bit));
    *out_fs = fs.release();
    return units;
}
