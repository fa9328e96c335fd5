// The file-system glue of the snapshot client: per kind of file system, the
// bitmap synchronisation that reads the allocation bitmaps from the
// snapshot device, narrows the driver's needed-unit bitmap to the units that
// hold used blocks (pushing it after every batch of groups) and leaves the
// open reader handle and its used-block bitmap in the control record; and the
// re-read of the bitmap where the snapshot was written.
//
// A unit is cleared only when every block in it is free and belongs to the
// groups being converted; a unit shared by two groups (or two allocation
// groups) stays set, so no batch ever gives up a unit that holds used data.
#pragma once

#include <stdint.h>

#include <vector>

#include "snapshot.h"
#include "trovfs.h"

struct btrfs_fs;
struct reiserfs_fs;
struct xfs_fs;

// What the snapshot client does by kind of file system.
struct snapshot_fs_kind {
    int type;          // snapshot_fs_type
    const char* name;  // "ext", "reiserfs", "xfs", "btrfs"
    int (*read_uuid)(const char* device, uint8_t uuid[16]);
    sync_snapshot_bitmap_fn sync_snapshot_bitmap;
    refetch_changed_bitmap_fn refetch_changed_bitmap;
    fs_bitmap_test_block_fn test_block;
    void (*close_fs)(void* fs);
};

// The kind of a file-system type name (case ignored): a name beginning with
// "ext" is ext, "xfs" xfs, "btrfs" btrfs, any other name reiserfs.
const snapshot_fs_kind& snapshot_fs_kind_by_name(const char* fstype);
// The kind of a snapshot_fs_type value (reiserfs for an unknown value).
const snapshot_fs_kind& snapshot_fs_kind_by_type(int type);

// ---- the callbacks ----

int ext_sync_snapshot_bitmap(snapshot_ctl* ssctl);
int reiser_sync_snapshot_bitmap(snapshot_ctl* ssctl);
int xfs_sync_snapshot_bitmap(snapshot_ctl* ssctl);
int btrfs_sync_snapshot_bitmap(snapshot_ctl* ssctl);

int ext_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap);
int reiser_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap);
// The xfs value of refetch_changed_bitmap_cb (the reader's
// xfs_refetch_changed_bitmap works on the handle).
int xfs_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap);
int btrfs_refetch_changed_bitmap(snapshot_ctl* ssctl, uint8_t* unit_bitmap);

// ---- the pieces ----

// Appends the batches of groups first ... last to batches (groups of a file
// system of group_count groups): 100 groups each, 500 above 2,000 groups,
// 1,000 above 10,000; TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES (1 ... 1000)
// gives the number of batches over the whole file system instead. 0.
int cut_group_range_to_batchs(uint32_t first, uint32_t last, uint32_t group_count,
                              std::vector<extfs_blk_no_range>& batches);

// Rebuilds the units of one group range from the reader's whole-fs bitmap:
// a unit wholly inside the range is set when one of its blocks is used (ext:
// or lies before the first data block) and cleared otherwise; a unit shared
// with a neighbouring range stays as it is. 0; -1 (no bitmap, a range beyond
// the file system, a unit size below the block size).
int convert_group_range_bmp_to_trov(extfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range,
                                    uint8_t* unit_bitmap, uint32_t unit_bitmap_len);
int convert_group_range_bmp_to_trov_reiser(reiserfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range,
                                           uint8_t* unit_bitmap, uint32_t unit_bitmap_len);
// As above; the unit holding the range's last block is never cleared.
int convert_group_range_bmp_to_trov_xfs(xfs_fs* fs, uint32_t size4bit, extfs_blk_no_range* range,
                                        uint8_t* unit_bitmap, uint32_t unit_bitmap_len);

// 1 when the record's device holds the copy-on-write cache file and its map
// was read, else 0.
int is_cow_host_device(const snapshot_ctl* ssctl);
// Clears count consecutive bits from bit first (0 ... 7) of *byte on,
// least significant bit first, moving on to the next byte after bit 7.
void clear_nr_bits_u8(unsigned first, uint8_t* byte, uint64_t count);
// The unit bitmap (length bytes, size4bit bytes per unit) of the ext volume
// at path in one pass, as a new buffer (free() it) with the open handle in
// *out_fs; null on failure.
uint8_t* get_volbitmap_ext2(const char* path, uint64_t length, uint32_t size4bit, extfs_fs** out_fs);
// Sets the units of the device's first 64 KiB in unit_bitmap (length
// bytes): 0, or -1 when the bitmap cannot hold them.
int btrfs_reserved_bitmap_for_backup(snapshot_ctl* ssctl, uint8_t* unit_bitmap, uint32_t length);
