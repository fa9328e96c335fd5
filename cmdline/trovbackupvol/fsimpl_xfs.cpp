// Bitmap synchronisation of xfs: one allocation group (AG) at a time, each
// rebuilt in the whole-fs bitmap from its free-space tree, converted and
// pushed; on the device that holds the cache file, the cache file's AGs
// first (without its blocks), then every other AG from AG 0.
#include <algorithm>
#include <memory>

#include "fsimpl.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"

int fsimpl_xfs_read_uuid(const char* device, uint8_t uuid[16]) { return get_xfs_volume_uuid(device, uuid); }
int fsimpl_xfs_test(void* fs, uint64_t block, int limit) {
    return xfs_test_bitmap_block(static_cast<xfs_fs*>(fs), block, limit);
}
void fsimpl_xfs_close(void* fs) { free_xfs_fs(static_cast<xfs_fs*>(fs)); }

namespace {

struct XfsFree {
    void operator()(xfs_fs* fs) const { free_xfs_fs(fs); }
};
using XfsFsPtr = std::unique_ptr<xfs_fs, XfsFree>;

int Convert(snapshot_ctl* ssctl, xfs_fs* fs, extfs_blk_no_range* range) {
    return convert_group_range_bmp_to_trov_xfs(fs, ssctl->snap_size4bit, range, ssctl->snap_bitmap,
                                               static_cast<uint32_t>(ssctl->snap_bitmap_len));
}

// The cache file's AGs: rebuilt, the cache file's blocks cleared, converted,
// pushed. Their range goes to the cache map's grps_range. 0 or -1.
int SyncCacheAgs(const char* fn, snapshot_ctl* ssctl, xfs_fs* fs) {
    FSIMPL_LOG(4, "%s: fetch cache bitmap alignment by group for cache device.", fn);
    fibmap* cache = ssctl->cow_fibmap;
    int rc = xfs_map_block_range2alloc_group_range(fs, &cache->blks_range, &cache->grps_range);
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: xfs_map_block_range2alloc_group_range failed, rc=%d.", fn, rc);
        return -1;
    }
    rc = xfs_group_range_bitmap_fetch(fs, &cache->grps_range);
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: xfs_group_range_bitmap_fetch failed, rc=%d.", fn, rc);
        return -1;
    }
    if (xfs_flip_exception_from_bitmap(fs->bitmap, cache->blks, cache->blk_cnt, 0) != 0) return -1;
    rc = Convert(ssctl, fs, &cache->grps_range);
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: convert_group_range_bmp_to_trov_xfs failed, rc=%d.", fn, rc);
        return -1;
    }
    return fsimpl::PushUnits(ssctl) < 0 ? -1 : 0;
}

// One AG: rebuilt, converted, pushed. 0, or -1 after logging.
int SyncAg(const char* fn, snapshot_ctl* ssctl, xfs_fs* fs, uint32_t ag) {
    const long long begin = fsimpl::NowMicros();
    const int a = static_cast<int>(ag);
    extfs_blk_no_range range{ag, ag};
    int rc = xfs_group_range_bitmap_fetch(fs, &range);
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: fetch group(%d, %d) bitmap failed, rc=%d.", fn, a, a, rc);
        return -1;
    }
    FSIMPL_LOG(4, "%s: fetch group(%d, %d) bitmap successfully.", fn, a, a);
    rc = Convert(ssctl, fs, &range);
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: convert group(%d, %d) bitmap to trov bitmap failed, rc=%d.", fn, a, a, rc);
        return -1;
    }
    FSIMPL_LOG(4, "%s: set exception bitmap for group(%d, %d), total length: [%d].", fn, a, a,
               static_cast<int>(ssctl->snap_bitmap_len));
    rc = fsimpl::PushUnits(ssctl);
    if (rc < 0) {
        FSIMPL_LOG(0, "%s: set exception bitmap for group(%d, %d) failed, rc=%d.", fn, a, a, rc);
        return -1;
    }
    FSIMPL_LOG(4, "||time usecs: %d||", static_cast<int>(fsimpl::NowMicros() - begin));
    return 0;
}

}  // namespace

int convert_group_range_bmp_to_trov_xfs(xfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range, uint8_t* unit_bitmap,
                                        uint32_t unit_bitmap_len) {
    static const char* const fn = "convert_group_range_bmp_to_trov_xfs";
    if (!fs || !fs->super || !fs->bitmap || !range || range->start > range->end ||
        range->end >= fs->super->sb_agcount || fs->blocksize == 0)
        return -1;
    const xfs_bitmap* bm = fs->bitmap;
    const uint64_t per_group = fs->super->sb_agblocks;
    FSIMPL_LOG(4, "%s: size4bit=%d, blocksize=%d, block4bit=%d, bitmap_len(trov)=%d", fn, static_cast<int>(size4bit),
               static_cast<int>(fs->blocksize), static_cast<int>(size4bit / fs->blocksize),
               static_cast<int>(unit_bitmap_len));
    FSIMPL_LOG(4,
               "%s: convert group range(%llu, %llu) bitmap: group start[%llu], group end[%llu], fs start[%llu], "
               "fs end[%llu].",
               fn, static_cast<unsigned long long>(range->start), static_cast<unsigned long long>(range->end),
               static_cast<unsigned long long>(range->start * per_group),
               static_cast<unsigned long long>((range->end + 1) * per_group - 1),
               static_cast<unsigned long long>(bm->start), static_cast<unsigned long long>(bm->end));
    fsimpl::UsedBlocks used;
    used.bits = reinterpret_cast<const uint8_t*>(bm->bmp);
    used.first = bm->start;
    used.last = bm->end;
    fsimpl::BlockRange blocks;
    blocks.first = range->start * per_group;
    blocks.last = std::min((range->end + 1) * per_group - 1, bm->end);
    blocks.to_device_end = range->end + 1 == fs->super->sb_agcount;
    blocks.keep_last_unit = true;
    if (blocks.first > blocks.last) return -1;
    return fsimpl::ConvertGroups(fn, used, static_cast<uint32_t>(fs->blocksize), size4bit, blocks, unit_bitmap,
                                 unit_bitmap_len);
}

int xfs_sync_snapshot_bitmap(snapshot_ctl* ssctl) {
    static const char* const fn = "xfs_sync_snapshot_bitmap";
    if (!ssctl || !ssctl->snap_bitmap) return -1;
    XfsFsPtr fs(open_xfs_super_block(ssctl->snap_devname));
    if (!fs) {
        FSIMPL_LOG(0, "%s: open_xfs_super_block(%s) failed.", fn, ssctl->snap_devname);
        return -1;
    }
    int rc = alloc_xfs_bitmap(fs.get());
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: alloc_xfs_bitmap failed, rc=%d.", fn, rc);
        return -1;
    }
    const bool cache_host = is_cow_host_device(ssctl) && ssctl->cow_fibmap;
    if (cache_host && SyncCacheAgs(fn, ssctl, fs.get()) != 0) return -1;
    for (uint32_t ag = 0; ag < fs->super->sb_agcount; ++ag) {
        if (cache_host && ag >= ssctl->cow_fibmap->grps_range.start && ag <= ssctl->cow_fibmap->grps_range.end)
            continue;
        if (SyncAg(fn, ssctl, fs.get(), ag) != 0) return -1;
    }

    const xfs_fs* handle = fs.get();
    fsimpl::HandOver(ssctl,
                     {static_cast<uint32_t>(handle->blocksize), handle->bitmap->start, handle->bitmap->end,
                      handle->bitmap->bitmap_len, reinterpret_cast<uint8_t*>(handle->bitmap->bmp), fsimpl_xfs_test},
                     fs.release());
    return 0;
}

// The value of refetch_changed_bitmap_cb for xfs; the reader's
// xfs_refetch_changed_bitmap (same name, the handle's overload) does the
// re-read.
int xfs_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap) {
    if (!ssctl || !ssctl->fs) return -1;
    auto* fs = static_cast<xfs_fs*>(ssctl->fs);
    return fsimpl::RefetchWritten(
        "xfs_refetch_changed_bitmap", "xfs_refetch_changed_bitmap", ssctl,
        [&] { return xfs_refetch_changed_bitmap(fs, unit_bitmap, ssctl->snap_size4bit); },
        [&](fibmap& cache) { xfs_flip_exception_from_bitmap(fs->bitmap, cache.blks, cache.blk_cnt, 0); });
}
