// Batches of groups, in the order the driver's view should narrow: the cache
// file's groups, the groups after them, the groups before them.
#include "fsimpl_groups.h"

#include <vector>

#include "fsimpl.h"
#include "fsimpl_units.h"

namespace fsimpl {

namespace {

using ull = unsigned long long;

// The cache file's groups: read without its blocks, converted, pushed. Their
// range goes to cache_groups. 0 or -1.
int SyncCacheGroups(snapshot_ctl* ssctl, const GroupSync& sync, extfs_blk_no_range* cache_groups) {
    FSIMPL_LOG(4, "%s: %s", sync.fn, sync.cache_line);
    // Assumes the record holds cow_fibmap; SyncGroupBatches calls this only when it does.
    fibmap* cache = ssctl->cow_fibmap;
    if (sync.map_cache(cache) != 0) return -1;
    *cache_groups = cache->grps_range;
    // The cache map is passed, so these groups are read with the cache file's blocks already
    // freed.
    if (sync.fetch(cache_groups, cache) != 0) return -1;
    if (sync.convert(cache_groups) != 0) {
        if (sync.cache_convert_failure) FSIMPL_LOG(0, "%s: %s", sync.fn, sync.cache_convert_failure);
        return -1;
    }
    return PushUnits(ssctl) < 0 ? -1 : 0;
}

void LogConvertFailure(const GroupSync& sync, const extfs_blk_no_range& batch) {
    // reiserfs sets narrow_numbers and gets %d; the others get %llu.
    if (sync.narrow_numbers)
        FSIMPL_LOG(0, "%s: convert group(%d, %d) bitmap to trov bitmap failed.", sync.fn, static_cast<int>(batch.start),
                   static_cast<int>(batch.end));
    else
        FSIMPL_LOG(0, "%s: convert group(%llu, %llu) bitmap to trov bitmap failed.", sync.fn,
                   static_cast<ull>(batch.start), static_cast<ull>(batch.end));
}

void LogPush(const GroupSync& sync, const extfs_blk_no_range& batch, uint64_t length) {
    if (sync.narrow_numbers)
        FSIMPL_LOG(4, "%s: set exception bitmap for group(%d, %d), total length: [%d].", sync.fn,
                   static_cast<int>(batch.start), static_cast<int>(batch.end), static_cast<int>(length));
    else
        FSIMPL_LOG(4, "%s: set exception bitmap for group(%llu, %llu), total length: [%llu].", sync.fn,
                   static_cast<ull>(batch.start), static_cast<ull>(batch.end), static_cast<ull>(length));
}

// One batch: read, convert, push. 0, or -1 after logging.
int SyncBatch(snapshot_ctl* ssctl, const GroupSync& sync, extfs_blk_no_range batch) {
    const long long begin = NowMicros();
    // No cache map is passed here, so the bitmaps of later batches are read as they are.
    if (sync.fetch(&batch, nullptr) != 0) return -1;
    if (sync.convert(&batch) != 0) {
        LogConvertFailure(sync, batch);
        return -1;
    }
    LogPush(sync, batch, ssctl->snap_bitmap_len);
    // The whole unit bitmap is pushed after each batch, so the driver's view narrows step by step.
    if (PushUnits(ssctl) < 0) {
        FSIMPL_LOG(0, "%s: set exception bitmap for group(%d, %d) failed.", sync.fn, static_cast<int>(batch.start),
                   static_cast<int>(batch.end));
        return -1;
    }
    // Logs how long the batch took, in microseconds.
    FSIMPL_LOG(4, "||time usecs: %d||", static_cast<int>(NowMicros() - begin));
    return 0;
}

}  // namespace

// With 100 groups and cache groups 40 to 45, the order is 40 to 45 first, then 46 to 99, then 0 to
// 39.
int SyncGroupBatches(snapshot_ctl* ssctl, const GroupSync& sync) {
    const uint32_t groups = sync.groups;
    std::vector<extfs_blk_no_range> batches;
    if (is_cow_host_device(ssctl) && ssctl->cow_fibmap) {
        extfs_blk_no_range cache{};
        if (SyncCacheGroups(ssctl, sync, &cache) != 0) return -1;
        // These guards stop an empty range from becoming a huge unsigned one. The first skips the
        // tail when the cache groups reach the last group.
        if (cache.end + 1 < groups)
            cut_group_range_to_batchs(static_cast<uint32_t>(cache.end + 1), groups - 1, groups, batches);
        // This guard skips the head when the cache groups start at group 0.
        if (cache.start > 0) cut_group_range_to_batchs(0, static_cast<uint32_t>(cache.start - 1), groups, batches);
    } else {
        FSIMPL_LOG(4, "%s: %s", sync.fn, sync.plain_line);
        // A file system with no groups gets no batches, and groups - 1 is never formed.
        if (groups > 0) cut_group_range_to_batchs(0, groups - 1, groups, batches);
    }
    // Stops at the first batch that fails and leaves the rest unread.
    for (const extfs_blk_no_range& batch : batches)
        if (SyncBatch(ssctl, sync, batch) != 0) return -1;
    return 0;
}

}  // namespace fsimpl
