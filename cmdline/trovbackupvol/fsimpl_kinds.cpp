// The kinds of file system the snapshot client knows, and the pieces of the
// bitmap synchronisation they share: batches of groups, the cache-host test
// and bit clearing.
#include <stdlib.h>
#include <strings.h>

#include <string>

#include "fsimpl.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"

namespace {

// Adapters that let the kind table call the ext reader through void* handles.
int ExtTest(void* fs, uint64_t block, int limit) {
    return trovextfs_bitmap_test_block(static_cast<extfs_fs*>(fs), block, limit);
}
void ExtClose(void* fs) { trovextfs_fs_close(static_cast<extfs_fs*>(fs)); }

}  // namespace


namespace {

// Each entry pairs a snapshot_fs_type with its reader callbacks. snapshot_fs_kind_by_type searches
// this table.
const snapshot_fs_kind kKinds[] = {
    {SNAPSHOT_FS_EXT, "ext", get_ext_volume_uuid, ext_sync_snapshot_bitmap, ext_refetch_changed_bitmap, ExtTest,
     ExtClose},
    {SNAPSHOT_FS_REISER, "reiserfs", fsimpl_reiser_read_uuid, reiser_sync_snapshot_bitmap,
     reiser_refetch_changed_bitmap, fsimpl_reiser_test, fsimpl_reiser_close},
    {SNAPSHOT_FS_XFS, "xfs", fsimpl_xfs_read_uuid, xfs_sync_snapshot_bitmap,
     static_cast<refetch_changed_bitmap_fn>(xfs_refetch_changed_bitmap), fsimpl_xfs_test, fsimpl_xfs_close},
    {SNAPSHOT_FS_BTRFS, "btrfs", fsimpl_btrfs_read_uuid, btrfs_sync_snapshot_bitmap, btrfs_refetch_changed_bitmap,
     fsimpl_btrfs_test, fsimpl_btrfs_close},
};

}  // namespace

const snapshot_fs_kind& snapshot_fs_kind_by_type(int type) {
    for (const snapshot_fs_kind& kind : kKinds)
        if (kind.type == type) return kind;
    // An unknown type falls back to the entry at index SNAPSHOT_FS_REISER.
    return kKinds[SNAPSHOT_FS_REISER];
}

const snapshot_fs_kind& snapshot_fs_kind_by_name(const char* fstype) {
    // Matches on the prefix, ignoring case, so "ext2", "ext4" and "EXT3" all select ext. "xfs" and
    // "btrfs" must match whole, and a null name falls through to reiserfs.
    if (fstype && strncasecmp(fstype, "ext", 3) == 0) return snapshot_fs_kind_by_type(SNAPSHOT_FS_EXT);
    if (fstype && strcasecmp(fstype, "xfs") == 0) return snapshot_fs_kind_by_type(SNAPSHOT_FS_XFS);
    if (fstype && strcasecmp(fstype, "btrfs") == 0) return snapshot_fs_kind_by_type(SNAPSHOT_FS_BTRFS);
    return snapshot_fs_kind_by_type(SNAPSHOT_FS_REISER);
}

int is_cow_host_device(const snapshot_ctl* ssctl) {
    // A device counts as the cache host when cow_flag is set and a block map (ext, reiserfs) or an
    // extent map (btrfs) is present.
    return ssctl && ssctl->cow_flag && (ssctl->cow_fibmap || ssctl->cow_fiemap) ? 1 : 0;
}

void clear_nr_bits_u8(unsigned first, uint8_t* byte, uint64_t count) {
    if (!byte) return;
    for (uint64_t i = 0; i < count; ++i) {
        // The bit index runs on across bytes: first 6 with count 4 clears bits 6 and 7 of byte[0],
        // then bits 0 and 1 of byte[1].
        uint64_t bit = first + i;
        byte[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    }
}

int cut_group_range_to_batchs(uint32_t first, uint32_t last, uint32_t group_count,
                              std::vector<extfs_blk_no_range>& batches) {
    static const char* const fn = "cut_group_range_to_batchs";
    uint64_t size = 0;
    if (const char* env = getenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES")) {
        FSIMPL_LOG(3, "%s: env:TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES enabled: %s.", fn, env);
        char* end = nullptr;
        // Only a whole decimal number from 1 to 1000 is accepted. Anything else is logged and the
        // defaults apply.
        long times = strtol(env, &end, 10);
        if (end == env || *end != '\0' || times < 1 || times > 1000) {
            FSIMPL_LOG(3, "%s: env:TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES invalid: %s.", fn, env);
        } else {
            // The batch size is the group count divided by times, rounded up: 2500 groups with
            // times 7 gives 358. Zero groups gives 0, which falls back to the defaults.
            size = (static_cast<uint64_t>(times) + group_count - 1) / static_cast<uint64_t>(times);
        }
    }
    // The default batch size depends on the whole file system's group count: 5000 groups gives
    // 500, and 20000 gives 1000.
    if (size == 0) size = group_count > 10000 ? 1000 : group_count > 2000 ? 500 : 100;
    FSIMPL_LOG(4, "%s: every group size is %d.", fn, static_cast<int>(size));
    // The last batch may be shorter. For 0 to 249 with size 100, the batches are 0–99, 100–199 and
    // 200–249. A range with first above last adds nothing.
    for (uint64_t g = first; g <= last;) {
        uint64_t n = g + size <= last ? size : last - g + 1;
        batches.push_back({g, g + n - 1});
        g += n;
    }
    // Always 0. The batches are appended to whatever is already in batches.
    return 0;
}
