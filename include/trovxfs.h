// The xfs reader (v4 and v5 volumes): the used-block bitmap of a volume,
// built per allocation group (AG) from the free-space tree ordered by block
// number. Every block outside that tree's free extents counts as used (the
// AG free list included). Included by trovfs.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "trovfs.h"
#include "zel_export.h"

ZEL_BEGIN_C

#pragma pack(push, 1)
// The first 208 bytes of the superblock (big-endian on disk). The reader
// turns magicnum, blocksize, dblocks, agblocks, agcount, versionnum,
// sectsize and fdblocks into host order; every other field stays as stored.
typedef struct xfs_super_block {
    uint32_t sb_magicnum;      // 0: "XFSB"
    uint32_t sb_blocksize;     // 4
    uint64_t sb_dblocks;       // 8
    uint64_t sb_rblocks;       // 16
    uint64_t sb_rextents;      // 24
    uint8_t sb_uuid[16];       // 32
    uint64_t sb_logstart;      // 48
    uint64_t sb_rootino;       // 56
    uint64_t sb_rbmino;        // 64
    uint64_t sb_rsumino;       // 72
    uint32_t sb_rextsize;      // 80
    uint32_t sb_agblocks;      // 84
    uint32_t sb_agcount;       // 88
    uint32_t sb_rbmblocks;     // 92
    uint32_t sb_logblocks;     // 96
    uint16_t sb_versionnum;    // 100
    uint16_t sb_sectsize;      // 102
    uint16_t sb_inodesize;     // 104
    uint16_t sb_inopblock;     // 106
    char sb_fname[12];         // 108
    uint8_t sb_blocklog;       // 120
    uint8_t sb_sectlog;        // 121
    uint8_t sb_inodelog;       // 122
    uint8_t sb_inopblog;       // 123
    uint8_t sb_agblklog;       // 124
    uint8_t sb_rextslog;       // 125
    uint8_t sb_inprogress;     // 126
    uint8_t sb_imax_pct;       // 127
    uint64_t sb_icount;        // 128
    uint64_t sb_ifree;         // 136
    uint64_t sb_fdblocks;      // 144
    uint64_t sb_frextents;     // 152
    uint64_t sb_uquotino;      // 160
    uint64_t sb_gquotino;      // 168
    uint16_t sb_qflags;        // 176
    uint8_t sb_flags;          // 178
    uint8_t sb_shared_vn;      // 179
    uint32_t sb_inoalignmt;    // 180
    uint32_t sb_unit;          // 184
    uint32_t sb_width;         // 188
    uint8_t sb_dirblklog;      // 192
    uint8_t sb_logsectlog;     // 193
    uint16_t sb_logsectsize;   // 194
    uint32_t sb_logsunit;      // 196
    uint32_t sb_features2;     // 200
    uint32_t sb_bad_features2; // 204
} xfs_super_block;

// The AG free-space header: 64 bytes at byte sb_sectsize of its AG. Every
// field but the two spare words is turned into host order.
typedef struct xfs_agf {
    uint32_t agf_magicnum;     // 0: "XAGF"
    uint32_t agf_versionnum;   // 4
    uint32_t agf_seqno;        // 8: the AG's number
    uint32_t agf_length;       // 12: blocks of the AG
    uint32_t agf_roots[2];     // 16: [0] root of the by-block tree (AG-relative)
    uint32_t agf_spare0;       // 24
    uint32_t agf_levels[2];    // 28: [0] levels of the by-block tree
    uint32_t agf_spare1;       // 36
    uint32_t agf_flfirst;      // 40
    uint32_t agf_fllast;       // 44
    uint32_t agf_flcount;      // 48
    uint32_t agf_freeblks;     // 52
    uint32_t agf_longest;      // 56
    uint32_t agf_btreeblks;    // 60
} xfs_agf;

// Header of a free-space tree node; the checksummed format ("AB3B") has 40
// more bytes of header before the records.
typedef struct xfs_ABTB_btree_block {
    uint32_t bb_magic;         // 0: "ABTB" or "AB3B"
    uint16_t bb_level;         // 4: 0 = leaf
    uint16_t bb_numrecs;       // 6
    uint32_t bb_leftsib;       // 8
    uint32_t bb_rightsib;      // 12
} xfs_ABTB_btree_block;
#pragma pack(pop)

#define XFS_SB_MAGIC 0x58465342u
#define XFS_AGF_MAGIC 0x58414746u
#define XFS_ABTB_MAGIC 0x41425442u
#define XFS_ABTB_CRC_MAGIC 0x41423342u

typedef uint32_t xfs_alloc_ptr_t;      // AG-relative block
typedef uint64_t xfs_alloc_ptr_t_abs;  // linear block

// A free extent in linear blocks.
typedef struct xfs_alloc_rec_abs {
    uint64_t ar_startblock;
    uint32_t ar_blockcount;
} xfs_alloc_rec_abs;

// The used-block bitmap of the whole volume; bit i stands for block i.
typedef struct xfs_bitmap {
    uint64_t start;       // 0
    uint64_t end;         // sb_dblocks - 1
    uint64_t bitmap_len;  // bytes: (end - start + 8) >> 3
    char* bmp;
} xfs_bitmap;

// One open xfs volume.
typedef struct xfs_fs {
    xfs_super_block* super;  // the superblock, fields in use in host order
    int fd;                  // -1 when closed
    size_t blocksize;        // sb_blocksize
    xfs_bitmap* bitmap;      // NULL until alloc_xfs_bitmap
} xfs_fs;

// Opens the device read-only and reads and checks its superblock; NULL on
// failure.
xfs_fs* open_xfs_super_block(const char* device);
xfs_fs* alloc_xfs_fs(void);
void free_xfs_fs(xfs_fs* fs);
// The whole-volume bitmap with every block used: 0; -1 without a
// superblock; -2 or -3 when memory runs out.
int alloc_xfs_bitmap(xfs_fs* fs);
int free_xfs_bitmap(xfs_bitmap* bitmap);
// The AGF of an AG, in host order and checked against the superblock;
// free it with free(). NULL on failure.
xfs_agf* fetch_xfs_agf(xfs_fs* fs, int ag_no);
// Rebuilds the bits of the AGs of grp_range: every block used, then the
// free extents cleared. Bits change only when every AG of the range was
// walked without fault. 0; -1 no bitmap; -2 no range; -3 range out of
// bounds; else the walk's code (-1 AGF, -2 read, -3 damaged tree).
int xfs_group_range_bitmap_fetch(xfs_fs* fs, xfs_alloc_group_range* grp_range);
// The whole-volume bitmap in one call.
int fetch_xfs_bitmap(xfs_fs* fs);
int xfs_map_block_range2alloc_group_range(xfs_fs* fs, xfs_blk_no_range* blk_range,
                                          xfs_alloc_group_range* grp_range);
// Sets (val != 0) or clears the listed blocks; blocks outside the bitmap are
// left alone.
int xfs_flip_exception_from_bitmap(xfs_bitmap* bitmap, uint64_t* blks, uint64_t blks_size, int val);
// Rebuilds every AG that holds a unit marked in trov_bmp (one bit per
// trov_block_size bytes of the volume, at least one block).
int xfs_refetch_changed_bitmap(xfs_fs* fs, uint8_t* trov_bmp, unsigned trov_block_size);
// Consecutive used blocks from blkno, at most length; 0 for a free block or
// one outside the volume; -1 without a bitmap.
int xfs_test_bitmap_block(xfs_fs* fs, uint64_t blkno, int length);
int get_xfs_volume_uuid(const char* device, uint8_t uuid[16]);
// Writes the formatted text (cut at 1,023 characters) to the debug log.
void debug_print4xfs(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies the used blocks of the volume into path at their offsets, a sparse
// file of the volume's size (created 0600; a symbolic link is refused).
void dump_xfs_to_file(xfs_fs* fs, const char* path);

ZEL_END_C

#ifdef __cplusplus
#include <vector>

// One parsed node of the by-block tree: the free extents of a leaf, or the
// child blocks of an interior node, in linear block numbers.
class xfs_ABTB_block_content {
public:
    std::vector<xfs_alloc_rec_abs> records;
    std::vector<uint64_t> pointers;
    int level = 0;
};

// Parses the node at linear block block_no of the AG that starts at
// ag_offset. 0; -2 read failure; -3 not a valid node (magic, record count).
int analyse_abtb_node(xfs_fs* fs, uint64_t block_no, uint64_t ag_offset, xfs_ABTB_block_content& content);
// Appends the free extents of AG ag_no to free_blks, ascending. 0; -1 AGF
// missing or damaged; -2 read failure; -3 damaged tree.
int travel_abtb_tree(xfs_fs* fs, int ag_no, std::vector<xfs_alloc_rec_abs>& free_blks);
// Marks the AGs of grp_range used (when given), then clears free_blks.
int gen_bitmap_by_freeblocks(xfs_fs* fs, const std::vector<xfs_alloc_rec_abs>& free_blks,
                             const xfs_alloc_group_range* grp_range);

static_assert(sizeof(xfs_super_block) == 208, "xfs superblock copy is 208 bytes");
static_assert(offsetof(xfs_super_block, sb_uuid) == 32, "xfs superblock layout");
static_assert(offsetof(xfs_super_block, sb_agblocks) == 84, "xfs superblock layout");
static_assert(offsetof(xfs_super_block, sb_versionnum) == 100, "xfs superblock layout");
static_assert(offsetof(xfs_super_block, sb_fdblocks) == 144, "xfs superblock layout");
static_assert(offsetof(xfs_super_block, sb_features2) == 200, "xfs superblock layout");
static_assert(sizeof(xfs_agf) == 64, "AGF is 64 bytes");
static_assert(offsetof(xfs_agf, agf_roots) == 16, "AGF layout");
static_assert(offsetof(xfs_agf, agf_levels) == 28, "AGF layout");
static_assert(offsetof(xfs_agf, agf_btreeblks) == 60, "AGF layout");
static_assert(sizeof(xfs_ABTB_btree_block) == 16, "short-form btree header is 16 bytes");
#endif
