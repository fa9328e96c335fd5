// Bitmap synchronisation of btrfs, the whole device at once: the cache
// file's units are given up in a first push, then the device's used-sector
// bitmap decides every unit in a second.
#include <string>
#include <vector>

#include "fsimpl.h"
#include "fsimpl_readers.h"
#include "fsimpl_units.h"
#include "trovbtrfs.h"

// Adapters that let the kind table call the btrfs reader through void* handles.
int fsimpl_btrfs_read_uuid(const char* device, uint8_t uuid[16]) { return get_btrfs_volume_uuid(device, uuid); }
int fsimpl_btrfs_test(void* fs, uint64_t block, int limit) {
    return btrfs_test_bitmap_block(static_cast<btrfs_fs*>(fs), block, limit);
}
void fsimpl_btrfs_close(void* fs) { btrfs_fs_close(static_cast<btrfs_fs*>(fs)); }

namespace {

// Closes the handle on every early return, until HandOver takes it through release().
struct BtrfsClose {
    void operator()(btrfs_fs* fs) const { btrfs_fs_close(fs); }
};
using BtrfsPtr = std::unique_ptr<btrfs_fs, BtrfsClose>;

// Three cases: without RAID the snapshot device is opened by itself. With RAID, an existing shared
// parser is reused if there is one; otherwise one is built from the RAID info and device number.
btrfs_fs* Open(const snapshot_ctl* ssctl) {
    if (!ssctl->raid_info) return btrfs_fs_open(ssctl->snap_devname);
    if (ssctl->shared_fs) return btrfs_fs_open_raid(ssctl->shared_fs, ssctl->snap_devname);
    return btrfs_fs_open_raid(ssctl->raid_info, ssctl->raid_devnum, ssctl->snap_devname);
}

// Clears the units that lie wholly inside the cache file's extents. The
// extents carry btrfs addresses: each goes through the chunk map to its
// copies on this device; one that cannot be mapped clears nothing.
void ClearCacheUnits(snapshot_ctl* ssctl, const btrfs_fs* fs) {
    const struct fiemap* map = ssctl->cow_fiemap;
    // The chunk map comes from the shared RAID parser when one is set, and from this device's own
    // handle otherwise.
    const btrfs_fs* parser = ssctl->shared_fs ? static_cast<const btrfs_fs*>(ssctl->shared_fs) : fs;
    const uint64_t unit = ssctl->snap_size4bit;
    const uint64_t units = ssctl->snap_bitmap_len * 8;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        const struct fiemap_extent& e = map->fm_extents[i];
        std::vector<btrfs_stripe_io> ranges;
        std::string why;
        // An extent that cannot be mapped is logged and skipped, so its units stay set.
        if (!trovbtrfs_map_to_member(parser, ssctl->snap_devname, e.fe_physical, e.fe_length, ranges, &why)) {
            FSIMPL_LOG(0, "COW extent %llu %llu cannot be mapped: %s", static_cast<unsigned long long>(e.fe_physical),
                       static_cast<unsigned long long>(e.fe_length), why.c_str());
            continue;
        }
        for (const btrfs_stripe_io& r : ranges) {
            // Only units wholly inside a copy are cleared: the start is rounded up and the end
            // rounded down. With a unit of 65536, physical 100000 and size 300000, first becomes
            // 2, end becomes 6, and units 2 to 5 are cleared.
            uint64_t first = r.physical / unit;
            if (r.physical % unit != 0) {
                FSIMPL_LOG(4, "COW mod=%d", static_cast<int>(r.physical % unit));
                ++first;
            }
            uint64_t end = (r.physical + r.size) / unit;
            // Clamped so that a copy running past the bitmap clears only bits that exist.
            if (end > units) end = units;
            uint64_t count = end > first ? end - first : 0;
            FSIMPL_LOG(4, "COW extent list: %llu %llu -> block: %lld %lld", static_cast<unsigned long long>(r.physical),
                       static_cast<unsigned long long>(r.size), static_cast<long long>(first),
                       static_cast<long long>(count));
            // Points at the byte that holds unit first, and passes the unit's bit within that
            // byte.
            if (count) clear_nr_bits_u8(static_cast<unsigned>(first % 8), ssctl->snap_bitmap + first / 8, count);
        }
    }
}

}  // namespace

int btrfs_sync_snapshot_bitmap(snapshot_ctl* ssctl) {
    static const char* const fn = "btrfs_sync_snapshot_bitmap";
    // A zero unit size is rejected before ClearCacheUnits divides by it.
    if (!ssctl || !ssctl->snap_bitmap || ssctl->snap_size4bit == 0) return -1;
    BtrfsPtr fs(Open(ssctl));
    if (!fs) {
        FSIMPL_LOG(0, "%s: btrfs_fs_open(%s) failed.", fn, ssctl->snap_devname);
        return -1;
    }
    if (is_cow_host_device(ssctl) && ssctl->cow_fiemap) ClearCacheUnits(ssctl, fs.get());
    // The first push gives up the cache file's units before the whole-device bitmap is read. If a
    // later step fails, this push stays with the driver.
    if (fsimpl::PushUnits(ssctl) != 0) return -1;
    if (btrfs_fs_get_bitmap(fs.get()) != 0) return -1;
    // The device's used-block bitmap is folded into the record's unit bitmap at snap_size4bit
    // bytes per unit.
    if (convert_and_merge_bitmap(fs->bitmap_ptr, fs->bitmap_len, static_cast<uint32_t>(fs->blocksize),
                                 ssctl->snap_bitmap, ssctl->snap_bitmap_len, ssctl->snap_size4bit) != 0)
        return -1;
    if (fsimpl::PushUnits(ssctl) != 0) return -1;
    const btrfs_fs* handle = fs.get();
    // The used-block bitmap handed over lives inside the handle, so both pass together to the
    // record. After release, this function no longer closes the handle.
    fsimpl::HandOver(ssctl,
                     {static_cast<uint32_t>(handle->blocksize), handle->bitmap_start, handle->bitmap_end,
                      handle->bitmap_len, handle->bitmap_ptr, fsimpl_btrfs_test},
                     fs.release());
    return 0;
}

// btrfs has no re-read step: it always returns 0 and leaves unit_bitmap untouched.
int btrfs_refetch_changed_bitmap(snapshot_ctl*, uint8_t*) { return 0; }

int btrfs_reserved_bitmap_for_backup(snapshot_ctl* ssctl, uint8_t* unit_bitmap, uint32_t length) {
    if (!ssctl || !unit_bitmap || ssctl->snap_size4bit == 0) return -1;
    // Any nonzero result from the superblock marking comes back as -1.
    return btrfs_fs_set_superblock_bitmap(unit_bitmap, length, ssctl->snap_size4bit) == 0 ? 0 : -1;
}
