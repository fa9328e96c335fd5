// Bitmap synchronisation of reiserfs: as ext's, by batches of groups, where a
// group is the blocks of one bitmap block (block size x 8 blocks); the
// cache file's groups first on the device that holds it.
#include <algorithm>
#include <memory>

#include "fsimpl.h"
#include "fsimpl_groups.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"

int fsimpl_reiser_read_uuid(const char* device, uint8_t uuid[16]) { return get_reiser_volume_uuid(device, uuid); }
int fsimpl_reiser_test(void* fs, uint64_t block, int limit) {
    return trovreiserfs_bitmap_test_block(static_cast<reiserfs_fs*>(fs), block, limit);
}
void fsimpl_reiser_close(void* fs) { trovreiserfs_fs_close(static_cast<reiserfs_fs*>(fs)); }

namespace {

struct ReiserClose {
    void operator()(reiserfs_fs* fs) const { trovreiserfs_fs_close(fs); }
};
using ReiserFsPtr = std::unique_ptr<reiserfs_fs, ReiserClose>;
struct RangeFree {
    void operator()(reiserfs_bitmap* bm) const { trovreiserfs_blk_group_range_bitmap_free(bm); }
};
using RangePtr = std::unique_ptr<reiserfs_bitmap, RangeFree>;

// Reads the bitmap blocks of a batch into the whole-fs bitmap, the cache
// file's blocks cleared first when given. 0, or -1 after logging.
int FetchAndMerge(const char* fn, reiserfs_fs* fs, extfs_blk_no_range* batch, const fibmap* cache) {
    const int g0 = static_cast<int>(batch->start), g1 = static_cast<int>(batch->end);
    RangePtr bm(trovreiserfs_blk_group_range_bitmap_fetch(fs, batch));
    if (!bm) {
        FSIMPL_LOG(0, "%s: fetch group(%d, %d) bitmap failed.", fn, g0, g1);
        return -1;
    }
    FSIMPL_LOG(4, "%s: fetched group(%d, %d) bitmap(%d, %d), length: [%d].", fn, g0, g1, static_cast<int>(bm->bm_start),
               static_cast<int>(bm->bm_start + bm->bm_blocks - 1), static_cast<int>(bm->bm_size));
    if (cache && trovreiserfs_blk_group_range_bitmap_flip(bm.get(), cache->blks, cache->blk_cnt, 0) != 0) return -1;
    if (trovreiserfs_merge_blk_group_range_bitmap(fs, bm.get(), static_cast<reiserfs_bitmap*>(nullptr)) != 0) {
        FSIMPL_LOG(0, "%s: merge group(%d, %d) bitmap to fs failed.", fn, g0, g1);
        return -1;
    }
    return 0;
}

}  // namespace

int convert_group_range_bmp_to_trov_reiser(reiserfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range,
                                           uint8_t* unit_bitmap, uint32_t unit_bitmap_len) {
    static const char* const fn = "convert_group_range_bmp_to_trov_reiser";
    if (!fs || !fs->bitmap || !range || range->start > range->end || range->end >= fs->geo.groups ||
        fs->geo.block_count == 0)
        return -1;
    const uint64_t per_group = fs->geo.blocks_per_group, last_block = fs->geo.block_count - 1;
    FSIMPL_LOG(4, "%s: convert group range(%d, %d) bitmap: group start[%d], group end[%d], fs start[%d], fs end[%d].",
               fn, static_cast<int>(range->start), static_cast<int>(range->end),
               static_cast<int>(range->start * per_group), static_cast<int>((range->end + 1) * per_group - 1), 0,
               static_cast<int>(last_block));
    fsimpl::UsedBlocks used;
    used.bits = reinterpret_cast<const uint8_t*>(fs->bitmap->bm_map);
    used.first = 0;
    used.last = last_block;
    fsimpl::BlockRange blocks;
    blocks.first = range->start * per_group;
    blocks.last = std::min((range->end + 1) * per_group - 1, last_block);
    blocks.to_device_end = range->end + 1 == fs->geo.groups;
    return fsimpl::ConvertGroups(fn, used, static_cast<uint32_t>(fs->blocksize), size4bit, blocks, unit_bitmap,
                                 unit_bitmap_len);
}

int reiser_sync_snapshot_bitmap(snapshot_ctl* ssctl) {
    static const char* const fn = "reiser_sync_snapshot_bitmap";
    if (!ssctl || !ssctl->snap_bitmap) return -1;
    ReiserFsPtr fs(trovreiserfs_fs_open2(ssctl->snap_devname, 4096, 0));
    if (!fs) {
        FSIMPL_LOG(0, "%s: trovreiserfs_fs_open2(%s) failed.", fn, ssctl->snap_devname);
        return -1;
    }
    reiserfs_fs* handle = fs.get();
    fsimpl::GroupSync sync;
    sync.fn = fn;
    sync.groups = static_cast<uint32_t>(fs->geo.groups);
    sync.narrow_numbers = true;
    sync.cache_line = "fetch cache bitmap arranged by group for cache device.";
    sync.plain_line = "fetch bitmap for not cow hosted device.";
    sync.cache_convert_failure = "convert_group_range_bmp_to_trov_reiser failed.";
    sync.map_cache = [handle](fibmap* cache) {
        if (trovreiserfs_map_block_range_to_block_group_range(handle, &cache->blks_range, &cache->grps_range) == 0)
            return 0;
        FSIMPL_LOG(0, "%s: trovreiserfs_map_block_range_to_block_group_range failed.", fn);
        return -1;
    };
    sync.fetch = [handle](extfs_blk_no_range* range, const fibmap* cache) {
        return FetchAndMerge(fn, handle, range, cache);
    };
    sync.convert = [handle, ssctl](extfs_blk_no_range* range) {
        return convert_group_range_bmp_to_trov_reiser(handle, ssctl->snap_size4bit, range, ssctl->snap_bitmap,
                                                      static_cast<uint32_t>(ssctl->snap_bitmap_len));
    };
    if (fsimpl::SyncGroupBatches(ssctl, sync) != 0) return -1;

    fsimpl::HandOver(ssctl,
                     {trov_reiserfs_tool_get_blocksize(handle), 0,
                      static_cast<uint64_t>(trov_reiserfs_tool_get_blockcount(handle)) - 1, handle->bitmap->bm_size,
                      reinterpret_cast<uint8_t*>(handle->bitmap->bm_map), fsimpl_reiser_test},
                     fs.release());
    return 0;
}

int reiser_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap) {
    if (!ssctl || !ssctl->fs) return -1;
    auto* fs = static_cast<reiserfs_fs*>(ssctl->fs);
    return fsimpl::RefetchWritten(
        "reiser_refetch_changed_bitmap", "reiserfs_refetch_changed_bitmap", ssctl,
        [&] { return trovreiserfs_refetch_changed_bitmap(fs, unit_bitmap, ssctl->snap_size4bit); },
        [&](fibmap& cache) { trovreiserfs_blk_group_range_bitmap_flip(fs->bitmap, cache.blks, cache.blk_cnt, 0); });
}
