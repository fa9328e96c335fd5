// The reiserfs 3 reader (3.5 and 3.6 formats): the used-block bitmap of a
// volume, read whole or by group ranges, and re-read where the snapshot
// driver saw changes. A group is the range of blocks that one bitmap block
// covers (block size x 8 blocks). Included by trovfs.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "trovfs.h"
#include "zel_export.h"

ZEL_BEGIN_C

#pragma pack(push, 1)
// The first 76 bytes of the on-disk superblock (little-endian), shared by
// both formats.
typedef struct reiserfs_super_v1 {
    uint32_t sb_block_count;           // 0
    uint32_t sb_free_blocks;           // 4
    uint32_t sb_root_block;            // 8
    char sb_journal_reserved[32];      // 12: journal parameters
    uint16_t sb_block_size;            // 44
    uint16_t sb_oid_maxsize;           // 46
    uint16_t sb_oid_cursize;           // 48
    uint16_t sb_umount_state;          // 50
    char sb_magic[10];                 // 52: "ReIsErFs", "ReIsEr2Fs" or "ReIsEr3Fs"
    uint16_t sb_fs_state;              // 62
    uint32_t sb_hash_function_code;    // 64
    uint16_t sb_tree_height;           // 68
    uint16_t sb_bmap_nr;               // 70
    uint16_t sb_format;                // 72
    uint16_t sb_reserved_for_journal;  // 74
} reiserfs_super_v1;

// The superblock, 204 bytes at byte 65,536 of the volume.
typedef struct reiserfs_super {
    reiserfs_super_v1 s_v1;            // 0
    uint32_t s_inode_generation;       // 76
    uint32_t s_flags;                  // 80
    uint8_t s_uuid[16];                // 84
    char s_label[16];                  // 100
    char s_unused[88];                 // 116
} reiserfs_super;
#pragma pack(pop)

// A used-block bitmap: of the whole volume (bm_start 0, bit i = block i) or
// of a group range (bm_start = first block of its first group, one
// block-size slice per group).
typedef struct reiserfs_bitmap {
    uint32_t bm_start;        // block of bit 0
    uint32_t bm_blocks;       // blocks covered that exist on the volume
    uint32_t bm_used_blocks;  // not maintained
    size_t bm_size;           // bytes of bm_map
    char* bm_map;
} reiserfs_bitmap;

// One block read into memory.
typedef struct reiserfs_block {
    char* data;        // one block of the handle's block size
    uint64_t address;  // byte offset: block number x block size
} reiserfs_block;

// Geometry of one open volume, derived from its superblock and checked.
typedef struct reiserfs_geometry {
    uint64_t block_count;
    uint64_t free_blocks;
    uint64_t blocks_per_group;  // block size x 8
    uint64_t groups;            // bitmap blocks
    uint64_t first_bitmap;      // block of group 0's bitmap, right after the superblock
} reiserfs_geometry;

// One open reiserfs volume. Everything it needs lives here, so several
// volumes can be open at once.
typedef struct reiserfs_fs {
    int fd;
    size_t blocksize;         // the volume's block size once the superblock is read
    char dev[128];
    reiserfs_super* super;    // one block; the first min(block size, 4,096) bytes
    reiserfs_bitmap* bitmap;  // the whole-volume bitmap, NULL until allocated
    uint32_t super_blk;       // block of the superblock: 65,536 / block size
    uint16_t flags;
    reiserfs_geometry geo;
} reiserfs_fs;

// Opens the volume and reads the whole bitmap (trovreiserfs_fs_open) or
// allocates it with every block used and reads nothing of it
// (trovreiserfs_fs_open2; the group-range fetch and merge fill it). The
// superblock is read as block 16 of blocksize, a power of two: 4,096 finds
// it at 64 KiB. NULL on failure.
reiserfs_fs* trovreiserfs_fs_open(const char* dev, size_t blocksize, int flags);
reiserfs_fs* trovreiserfs_fs_open2(const char* dev, size_t blocksize, int flags);
void trovreiserfs_fs_close(reiserfs_fs* fs);
int get_reiser_volume_uuid(const char* device, uint8_t uuid[16]);
uint16_t trov_reiserfs_tool_get_blocksize(reiserfs_fs* fs);
uint32_t trov_reiserfs_tool_get_blockcount(reiserfs_fs* fs);
// Block count - free blocks; -1 without a superblock.
int64_t trovreiserfs_get_usedblocks(reiserfs_fs* fs);
// Consecutive used blocks from block, at most length; 0 for a free block or
// one outside the volume; -1 without a bitmap.
int trovreiserfs_bitmap_test_block(reiserfs_fs* fs, uint64_t block, int length);

int trovreiserfs_map_block_range_to_block_group_range(reiserfs_fs* fs, extfs_blk_no_range* blk_range,
                                                      reiserfs_blk_group_range* grp_range);
reiserfs_bitmap* trovreiserfs_blk_group_range_bitmap_alloc(reiserfs_fs* fs,
                                                           reiserfs_blk_group_range* blk_grp_range);
reiserfs_bitmap* trovreiserfs_blk_group_range_bitmap_fetch(reiserfs_fs* fs,
                                                           reiserfs_blk_group_range* grp_range);
int trovreiserfs_blk_group_range_bitmap_free(reiserfs_bitmap* bm);
// Sets (val != 0) or clears the listed blocks; blocks the bitmap does not
// cover are left alone.
int trovreiserfs_blk_group_range_bitmap_flip(reiserfs_bitmap* bm, uint64_t* blks, uint64_t blks_size,
                                             int val);
// Copies each listed group-range bitmap (the list ends with NULL) into the
// whole-volume bitmap.
int trovreiserfs_merge_blk_group_range_bitmap(reiserfs_fs* fs, ...);
// Re-reads the groups whose bitmap block lies in a unit marked in trov_bmp
// (one bit per trov_block_size bytes of the volume).
int trovreiserfs_refetch_changed_bitmap(reiserfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size);

// Steps of the open, also callable.
int trovreiserfs_tools_any_signature(const char* signature);
reiserfs_block* trovreiserfs_block_alloc(reiserfs_fs* fs, uint64_t blk);
reiserfs_block* trovreiserfs_block_read(reiserfs_fs* fs, uint64_t blk);
void trovreiserfs_block_free(reiserfs_block* block);
int trovreiserfs_superblock_open(reiserfs_fs* fs);
void trovreiserfs_superblock_close(reiserfs_fs* fs);
// A zero-filled bitmap of count blocks; NULL for 0.
reiserfs_bitmap* trovreiserfs_bitmap_alloc(uint32_t count);
int trovreiserfs_bitmap_fetch(reiserfs_fs* fs, reiserfs_bitmap* bm);
int trovreiserfs_bitmap_open(reiserfs_fs* fs);
int trovreiserfs_bitmap_opened(reiserfs_fs* fs);
void trovreiserfs_bitmap_free(reiserfs_bitmap* bm);
// Clears bit nr of addr and returns its previous value.
int trovreiserfs_tools_clear_bit(uint64_t nr, void* addr);

ZEL_END_C

#ifdef __cplusplus
static_assert(sizeof(reiserfs_super_v1) == 76, "reiserfs superblock v1 is 76 bytes");
static_assert(sizeof(reiserfs_super) == 204, "reiserfs superblock is 204 bytes");
static_assert(offsetof(reiserfs_super_v1, sb_block_size) == 44, "reiserfs superblock layout");
static_assert(offsetof(reiserfs_super_v1, sb_magic) == 52, "reiserfs superblock layout");
static_assert(offsetof(reiserfs_super, s_uuid) == 84, "reiserfs superblock layout");
#endif
