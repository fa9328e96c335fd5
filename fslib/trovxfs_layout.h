// xfs on-disk rules the reader needs: checking the superblock and an AGF,
// and the shape of free-space tree nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "trovfs.h"

namespace trovfs::xfs {

// Bytes read from the start of the device for the superblock.
constexpr size_t kSuperReadBytes = 4096;
// Deepest free-space tree the reader accepts.
constexpr uint32_t kMaxTreeLevels = 9;
// Header bytes of a tree node without and with checksums.
constexpr size_t kShortHeader = 16;
constexpr size_t kCrcHeader = 56;

// Turns the superblock fields in use into host order.
void SuperToHost(xfs_super_block* sb);
// Turns the AGF fields into host order (the spare words stay as stored).
void AgfToHost(xfs_agf* agf);

// Checks a superblock (host order) of a device of deviceBytes bytes.
// Returns "" when the volume can be read, else why not.
std::string CheckSuper(const xfs_super_block& sb, uint64_t deviceBytes);

// Blocks of AG ag: sb_agblocks, fewer in the last AG.
uint64_t AgBlocks(const xfs_super_block& sb, uint64_t ag);

// Checks the AGF of AG ag (host order) against the superblock. Returns ""
// or what is wrong with it.
std::string CheckAgf(const xfs_super_block& sb, uint64_t ag, const xfs_agf& agf);

// Header size of a node with this magic, or 0 for any other magic.
inline size_t NodeHeaderBytes(uint32_t magic) {
    return magic == XFS_ABTB_MAGIC ? kShortHeader : magic == XFS_ABTB_CRC_MAGIC ? kCrcHeader : 0;
}

// Records a node of blocksize bytes with this header can hold: leaf
// records of 8 bytes, or key and pointer pairs of 12 bytes.
inline size_t NodeCapacity(size_t blocksize, size_t header, bool leaf) {
    return (blocksize - header) / (leaf ? 8 : 12);
}

}  // namespace trovfs::xfs

// open_xfs_super_block, telling why when it returns NULL.
xfs_fs* xfs_open_volume(const char* device, std::string* why);

// xfs_group_range_bitmap_fetch, telling why when it fails.
int xfs_rebuild_ag_range(xfs_fs* fs, const xfs_alloc_group_range* grp_range, std::string* why);

// travel_abtb_tree, telling why when it fails.
int xfs_walk_ag(xfs_fs* fs, uint64_t ag, std::vector<xfs_alloc_rec_abs>& free_blks, std::string* why);

// fetch_xfs_agf, telling why when it returns false.
bool xfs_read_agf(xfs_fs* fs, uint64_t ag, xfs_agf* agf, std::string* why);
