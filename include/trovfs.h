// File-system block maps: the readers that turn a volume's on-disk
// allocation structures into a used-block bitmap, the helpers they share and
// the block maps of single files.
//
// Used-block bitmap convention of every reader: one bit per file-system
// block, bit i (block `start` + i) in byte i >> 3 under mask 1 << (i & 7);
// a set bit is a used block. Blocks below `start` are treated as used by the
// callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fiemap.h"
#include "zel_export.h"

ZEL_BEGIN_C

typedef uint32_t blk_t;
typedef uint64_t blk64_t;
typedef uint32_t dgrp_t;

// Selects the signature test of trovfs_tools_check_signature.
typedef enum trov_fs_type { extfs = 0, reiserfs = 1 } trov_fs_type;

// An inclusive range of blocks, or of groups.
typedef struct extfs_blk_no_range {
    uint64_t start;
    uint64_t end;
} extfs_blk_no_range;
typedef extfs_blk_no_range xfs_blk_no_range;
typedef extfs_blk_no_range extfs_blk_group_range;
typedef extfs_blk_no_range reiserfs_blk_group_range;
typedef extfs_blk_no_range xfs_alloc_group_range;

// One file-system block read into memory.
typedef struct trov_fs_block {
    char* data;        // exactly one block
    uint64_t address;  // byte offset on the device: block number x block size
} trov_fs_block;

// The physical blocks of one file, as FIBMAP reports them. Holes and
// unwritten (preallocated) blocks have no physical block and are left out, so
// `blks` lists only real block numbers, in logical order.
typedef struct fibmap {
    extfs_blk_no_range blks_range;  // smallest and largest entry of blks ({0, 0} when empty)
    extfs_blk_no_range grps_range;  // zero here; filled by the caller's group mapping
    uint64_t* blks;
    uint64_t blk_cnt;
} fibmap;

// ---- shared helpers ----

// 1 when the magic (ext) or the signature text (reiserfs) belongs to the
// family, else 0.
int trovfs_tools_check_signature(trov_fs_type type, uint16_t sig_num, const char* signature);
void* lib_malloc(size_t size);
void* lib_calloc(size_t size, char c);
void lib_free(void* ptr);
// 1 when value is a power of two (0 counts as one), else 0.
int power_of_two(unsigned long value);
trov_fs_block* trov_fs_block_alloc(size_t blocksize, uint64_t blk, char c);
// Reads block blk whole; NULL on failure or when the device ends inside it.
trov_fs_block* trov_fs_block_read(int fd, int64_t blocksize, uint64_t blk);
void trov_fs_block_free(trov_fs_block* block);

// Device number of the file system that holds path (on btrfs: st_rdev of the
// device mounted at the btrfs mount point above the path); all ones on
// failure.
uint64_t get_path_devno(const char* path);

// ---- block maps of one file ----

int trovextfs_fetch_file_blocks(const char* path, extfs_blk_no_range* blk_range, uint64_t** blks,
                                uint64_t* blks_size);
int trovextfs_fetch_file_block_range(const char* path, extfs_blk_no_range* blk_range);
fibmap* get_file_fibmap(const char* file);
void put_file_fibmap(fibmap* map);
// All extents of the file that have a known, block-aligned place on the
// device (the file is synced first). The first fm_mapped_extents records are
// valid.
struct fiemap* get_file_fiemap(const char* file);
void put_file_fiemap(struct fiemap* map);

// ---- btrfs command probes ----

// 1 when "btrfs subvolume list" succeeds on the path, else 0.
int btrfs_is_path_on_btrfs_filesystem(const char* path);
// 1 when "btrfs fi show" succeeds on the path (a btrfs mount point), else 0.
int btrfs_is_mount_point(const char* subvolume);

// ---- btrfs volumes ----

// One open member device of a btrfs volume and its used-sector bitmap: bit
// k stands for bytes k x blocksize to (k + 1) x blocksize - 1 of the device.
// The bitmap spans the file system's total_bytes (all members together), so
// for a member of a multi-device volume the bits past the device stay clear.
typedef struct btrfs_fs {
    uint64_t bitmap_start;  // always 0
    uint64_t bitmap_end;    // last sector covered
    uint64_t bitmap_len;    // bytes
    uint8_t* bitmap_ptr;    // NULL until btrfs_fs_get_bitmap succeeds
    char dev_name[128];     // the member the handle stands for
    size_t blocksize;       // the sector size
    void* priv;             // the parser
} btrfs_fs;

// One member device of a multi-device volume.
typedef struct btrfs_dev_info {
    int devid;
    char path[128];
} btrfs_dev_info;

// Parses the volume on the one device; NULL after a logged error.
btrfs_fs* btrfs_fs_open(const char* devname);
// Parses the volume made of the devnum listed members, for member
// target_dev; NULL after a logged error (or without message for a NULL
// list or devnum < 1).
btrfs_fs* btrfs_fs_open_raid(btrfs_dev_info* raid_info, int devnum, const char* target_dev);
// Frees bitmap, parser and handle; NULL accepted; 0.
int btrfs_fs_close(btrfs_fs* fs);
// Builds the handle's used-sector bitmap; 0, or -1 after a logged error
// (the handle is then unchanged).
int btrfs_fs_get_bitmap(btrfs_fs* fs);
// Consecutive used sectors from blkno, at most length; -1 without bitmap.
int btrfs_test_bitmap_block(btrfs_fs* fs, uint64_t blkno, int length);
// Re-grains a bitmap of src_bitmap_blocksize bytes per bit into the unit
// bitmap des_bitmap (des_bitmap_blocksize bytes per bit) in place: a unit
// stays set only where one of its sectors is used, and is set where one is.
// Units the fine bitmap does not wholly cover keep their bits unless a
// covered sector is used. 0, or -1 when a size is 0 or the unit size is no
// multiple of the fine size.
int convert_and_merge_bitmap(const uint8_t* src_bitmap, uint64_t src_bitmap_len, uint32_t src_bitmap_blocksize,
                             uint8_t* des_bitmap, uint64_t des_bitmap_len, uint32_t des_bitmap_blocksize);
// Sets the bits of the first 64 KiB (rounded up to whole bits); 0, or -1
// for a block size of 0 or a bitmap of bitmap_len bytes too short for them.
int btrfs_fs_set_superblock_bitmap(uint8_t* bitmap, uint32_t bitmap_len, uint32_t blocksize);
// Fields of a device's first superblock (magic and bytenr checked): the
// file-system id, the member count (-1 when unreadable), the volume's size
// (all ones when unreadable).
int get_btrfs_volume_uuid(const char* device, uint8_t* uuid);
int get_btrfs_volume_devs_num(const char* device);
uint64_t get_btrfs_volume_total_bytes(const char* device);
// The members of the volume on devname as "btrfs filesystem show" lists
// them: 0 with exactly buf_cnt entries filled, -12 when there are more, -1
// when the tool fails, a member is missing, fewer are listed or a path does
// not fit.
int get_btrfs_raid_device_info(const char* devname, btrfs_dev_info* buf, int buf_cnt);
// 0 when the volume may be backed up (one member, or no RAID10, RAID5 or
// RAID6 chunk); the type bits of the first such chunk; -1 when the check
// failed, which refuses the volume as well.
int btrfs_is_supported_raid_type(const char* devname);

// ---- ext2/3/4 reader ----

#pragma pack(push, 1)
// The on-disk superblock (1,024 bytes at byte 1,024 of the volume).
typedef struct extfs_super_block {
    uint32_t s_inodes_count;             // 0
    uint32_t s_blocks_count;             // 4
    uint32_t s_r_blocks_count;           // 8
    uint32_t s_free_blocks_count;        // 12
    uint32_t s_free_inodes_count;        // 16
    uint32_t s_first_data_block;         // 20
    uint32_t s_log_block_size;           // 24
    uint32_t s_log_cluster_size;         // 28
    uint32_t s_blocks_per_group;         // 32
    uint32_t s_clusters_per_group;       // 36
    uint32_t s_inodes_per_group;         // 40
    uint32_t s_mtime;                    // 44
    uint32_t s_wtime;                    // 48
    uint16_t s_mnt_count;                // 52
    uint16_t s_max_mnt_count;            // 54
    uint16_t s_magic;                    // 56
    uint16_t s_state;                    // 58
    uint16_t s_errors;                   // 60
    uint16_t s_minor_rev_level;          // 62
    uint32_t s_lastcheck;                // 64
    uint32_t s_checkinterval;            // 68
    uint32_t s_creator_os;               // 72
    uint32_t s_rev_level;                // 76
    uint16_t s_def_resuid;               // 80
    uint16_t s_def_resgid;               // 82
    uint32_t s_first_ino;                // 84
    uint16_t s_inode_size;               // 88
    uint16_t s_block_group_nr;           // 90
    uint32_t s_feature_compat;           // 92
    uint32_t s_feature_incompat;         // 96
    uint32_t s_feature_ro_compat;        // 100
    uint8_t s_uuid[16];                  // 104
    char s_volume_name[16];              // 120
    char s_last_mounted[64];             // 136
    uint32_t s_algorithm_usage_bitmap;   // 200
    uint8_t s_prealloc_blocks;           // 204
    uint8_t s_prealloc_dir_blocks;       // 205
    uint16_t s_reserved_gdt_blocks;      // 206
    uint8_t s_journal_uuid[16];          // 208
    uint32_t s_journal_inum;             // 224
    uint32_t s_journal_dev;              // 228
    uint32_t s_last_orphan;              // 232
    uint32_t s_hash_seed[4];             // 236
    uint8_t s_def_hash_version;          // 252
    uint8_t s_jnl_backup_type;           // 253
    uint16_t s_desc_size;                // 254
    uint32_t s_default_mount_opts;       // 256
    uint32_t s_first_meta_bg;            // 260
    uint32_t s_mkfs_time;                // 264
    uint32_t s_jnl_blocks[17];           // 268
    uint32_t s_blocks_count_hi;          // 336
    uint32_t s_r_blocks_count_hi;        // 340
    uint32_t s_free_blocks_hi;           // 344
    uint16_t s_min_extra_isize;          // 348
    uint16_t s_want_extra_isize;         // 350
    uint32_t s_flags;                    // 352
    uint16_t s_raid_stride;              // 356
    uint16_t s_mmp_interval;             // 358
    uint64_t s_mmp_block;                // 360
    uint32_t s_raid_stripe_width;        // 368
    uint8_t s_log_groups_per_flex;       // 372
    uint8_t s_checksum_type;             // 373
    uint16_t s_reserved_pad;             // 374
    uint8_t s_other[212];                // 376: accounting, error records, mount options
    uint32_t s_backup_bgs[2];            // 588: the two backup groups of sparse_super2
    uint8_t s_rest[428];                 // 596
} extfs_super_block;

// A 32-byte block-group descriptor.
typedef struct extfs_group {
    uint32_t bg_block_bitmap;        // 0
    uint32_t bg_inode_bitmap;        // 4
    uint32_t bg_inode_table;         // 8
    uint16_t bg_free_blocks_count;   // 12
    uint16_t bg_free_inodes_count;   // 14
    uint16_t bg_used_dirs_count;     // 16
    uint16_t bg_flags;               // 18
    uint8_t bg_reserved1[12];        // 20
} extfs_group;

// A 64-byte block-group descriptor of a 64-bit volume.
typedef struct ext4fs_group {
    uint32_t bg_block_bitmap;        // 0
    uint32_t bg_inode_bitmap;        // 4
    uint32_t bg_inode_table;         // 8
    uint16_t bg_free_blocks_count;   // 12
    uint16_t bg_free_inodes_count;   // 14
    uint16_t bg_used_dirs_count;     // 16
    uint16_t bg_flags;               // 18
    uint8_t bg_reserved1[12];        // 20
    uint32_t bg_block_bitmap_hi;     // 32
    uint32_t bg_inode_bitmap_hi;     // 36
    uint32_t bg_inode_table_hi;      // 40
    uint8_t bg_reserved2[20];        // 44
} ext4fs_group;
#pragma pack(pop)

#define EXTFS_SUPER_MAGIC 0xEF53
#define EXTFS_BG_BLOCK_UNINIT 0x0002

// The used-block bitmap of the whole volume, or of a range of groups.
typedef struct extfs_bitmap {
    uint64_t start;       // block of bit 0
    uint64_t end;         // last block of the range that exists on the volume
    uint64_t real_end;    // last block of the range's last whole group
    uint64_t bitmap_len;  // bytes
    char* bitmap;
} extfs_bitmap;

// Geometry of one open volume, derived from its superblock and checked.
typedef struct extfs_geometry {
    uint64_t blocks_count;
    uint64_t free_blocks_count;
    uint64_t groups;
    uint32_t first_data_block;
    uint32_t blocks_per_group;
    uint32_t desc_size;           // 32 or s_desc_size
    uint32_t desc_per_block;
    uint64_t desc_blocks;         // blocks of the descriptor table
    uint32_t first_meta_bg;       // descriptor blocks laid out before meta_bg applies
    uint32_t inode_table_blocks;  // per group
    uint32_t reserved_gdt_blocks;
    uint32_t backup_bgs[2];
    uint8_t meta_bg;
    uint8_t sparse_super;
    uint8_t sparse_super2;
    uint8_t group_csum;  // BLOCK_UNINIT is honoured only with descriptor checksums
    uint8_t metadata_csum;  // descriptor checksums are crc32c (else crc16)
    uint32_t csum_seed;     // crc32c seed of the metadata checksums
} extfs_geometry;

// One open ext2/3/4 volume.
typedef struct extfs_fs {
    int fd;
    size_t blocksize;  // the volume's block size
    char dev[128];
    extfs_super_block* super;  // one block; the first 1,024 bytes used
    extfs_bitmap* bitmap;      // the whole-volume bitmap, NULL until allocated
    dgrp_t group_count;
    unsigned char* group;  // the descriptor table, descriptor g at byte g x desc_size
    blk_t super_blk;       // s_first_data_block
    uint16_t flags;
    extfs_geometry geo;
} extfs_fs;

extfs_fs* trovextfs_fs_open(const char* dev, size_t blocksize, int flags);
extfs_fs* trovextfs_fs_open2(const char* dev, size_t blocksize, int flags);
void trovextfs_fs_close(extfs_fs* fs);
int get_ext_volume_uuid(const char* device, uint8_t uuid[16]);
uint64_t trovextfs_get_usedblocks(extfs_fs* fs);
uint64_t trovextfs_bitmap_get_block_start(extfs_fs* fs);
uint64_t trovextfs_bitmap_get_block_end(extfs_fs* fs);
int trovextfs_bitmap_test_block(extfs_fs* fs, uint64_t block, int length);

int trovextfs_map_block_range_to_block_group_range(extfs_fs* fs, extfs_blk_no_range* blk_range,
                                                   extfs_blk_group_range* grp_range);
extfs_bitmap* trovextfs_blk_group_range_bitmap_alloc(extfs_fs* fs, extfs_blk_group_range* grp_range);
extfs_bitmap* trovextfs_blk_group_range_bitmap_fetch(extfs_fs* fs, extfs_blk_group_range* grp_range);
int trovextfs_blk_group_range_bitmap_free(extfs_bitmap* bm);
int trovextfs_blk_group_range_bitmap_flip(extfs_bitmap* bm, uint64_t* blks, uint64_t blks_size,
                                          int val);
// Copies each listed group-range bitmap (the list ends with NULL) into the
// whole-volume bitmap.
int trovextfs_merge_blk_group_range_bitmap(extfs_fs* fs, ...);
// Re-reads the groups whose bitmap block or descriptor block lies in a unit
// marked in trov_bmp (one bit per trov_block_size bytes of the volume).
int trovextfs_refetch_changed_bitmap(extfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size);
int trovextfs_fetch_unalloc_group_start(extfs_fs* fs, uint32_t* unalloc_start);

// Steps of the open, also callable.
int trovextfs_superblock_open(extfs_fs* fs);
void trovextfs_superblock_close(extfs_fs* fs);
int trovextfs_group_open(extfs_fs* fs);
void trovextfs_group_free(extfs_fs* fs);
int trovextfs_bitmap_alloc(extfs_fs* fs);
int trovextfs_bitmap_fetch(extfs_fs* fs);
int trovextfs_bitmap_open(extfs_fs* fs);
int trovextfs_bitmap_opened(extfs_fs* fs);
void trovextfs_bitmap_free(extfs_fs* fs);
extfs_group* trovextfs_get_group_desc(extfs_fs* fs, dgrp_t group);
ext4fs_group* trovext4fs_get_group_desc(extfs_fs* fs, dgrp_t group);
uint64_t trovextfs_get_block_bitmap(extfs_fs* fs, dgrp_t group);
uint64_t trovextfs_get_inode_bitmap(extfs_fs* fs, dgrp_t group);
uint64_t trovextfs_get_inode_table(extfs_fs* fs, dgrp_t group);
uint16_t trovextfs_get_bg_flags(extfs_fs* fs, dgrp_t group);

ZEL_END_C

#ifdef __cplusplus
#include <string>

// Member target_dev of the volume whose first member's handle `share` has
// its bitmap built: a copy of that parser, no device read. NULL after a
// logged error.
btrfs_fs* btrfs_fs_open_raid(void* share, const char* target_dev);
// The device UUID (dev_item.uuid) of the device's first superblock; 0 or -1.
int get_btrfs_device_uuid(const char* devname, uint8_t (&uuid)[16]);

// The directory part of a path: "" without a slash, "/" for a slash at the
// start only, else the text before the last slash.
std::string get_base_dir(const std::string& path);

static_assert(sizeof(extfs_blk_no_range) == 16, "block range is 16 bytes");
static_assert(sizeof(btrfs_dev_info) == 132, "btrfs member record is 132 bytes");
static_assert(offsetof(btrfs_dev_info, path) == 4, "btrfs member record layout");
static_assert(sizeof(extfs_super_block) == 1024, "ext superblock is 1,024 bytes");
static_assert(offsetof(extfs_super_block, s_magic) == 56, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_feature_incompat) == 96, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_uuid) == 104, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_reserved_gdt_blocks) == 206, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_desc_size) == 254, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_first_meta_bg) == 260, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_blocks_count_hi) == 336, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_free_blocks_hi) == 344, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_log_groups_per_flex) == 372, "ext superblock layout");
static_assert(offsetof(extfs_super_block, s_backup_bgs) == 588, "ext superblock layout");
static_assert(sizeof(extfs_group) == 32, "group descriptor is 32 bytes");
static_assert(sizeof(ext4fs_group) == 64, "64-bit group descriptor is 64 bytes");
static_assert(offsetof(ext4fs_group, bg_flags) == 18, "group descriptor layout");
static_assert(offsetof(ext4fs_group, bg_block_bitmap_hi) == 32, "group descriptor layout");
static_assert(offsetof(ext4fs_group, bg_inode_table_hi) == 40, "group descriptor layout");
#endif

// One header per further reader.
#include "trovreiserfs.h"
#include "trovxfs.h"
