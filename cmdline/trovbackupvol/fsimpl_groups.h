// The synchronisation by batches of groups that ext and reiserfs share. On
// the device that holds the copy-on-write cache file, the cache file's
// groups come first (their bitmaps without the cache file's blocks),
// converted and pushed; then the groups after them and the groups before
// them, batch by batch. Elsewhere every group from 0, batch by batch. Each
// batch is read into the whole-fs bitmap, converted into units and pushed
// with the whole unit bitmap.
#pragma once

#include <stdint.h>

#include <functional>

#include "snapshot.h"
#include "trovfs.h"

namespace fsimpl {

// What one kind of file system does with a range of groups.
struct GroupSync {
    const char* fn = nullptr;          // the callback's name, first %s of its lines
    uint32_t groups = 0;               // the file system's group count
    bool narrow_numbers = false;       // the batch lines print their numbers with %d (reiserfs)
    const char* cache_line = nullptr;  // level 4 line before the cache groups
    const char* plain_line = nullptr;  // level 4 line on any other device
    // Line of a failed conversion of the cache groups; none when null.
    const char* cache_convert_failure = nullptr;
    // The cache file's group range into cache->grps_range: 0, or -1 after
    // its line.
    std::function<int(fibmap* cache)> map_cache;
    // Reads the group bitmaps of range into the whole-fs bitmap, the cache
    // file's blocks cleared when cache is given: 0, or -1 after its line.
    std::function<int(extfs_blk_no_range* range, const fibmap* cache)> fetch;
    // Rebuilds the units of range: 0 or -1.
    std::function<int(extfs_blk_no_range* range)> convert;
};

// Runs the batches on the record's unit bitmap, pushing after each: 0, or
// -1 at the first failure (pushes already made stay with the driver).
int SyncGroupBatches(snapshot_ctl* ssctl, const GroupSync& sync);

}  // namespace fsimpl
