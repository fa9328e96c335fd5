// The layout rules of ext2/3/4 volumes that the reader needs: checking a
// superblock, where descriptor blocks lie, which groups carry superblock
// copies and how many blocks at a group's start belong to them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trovfs.h"

namespace trovfs::ext {

// Feature bits consulted by the reader.
constexpr uint32_t kCompatHasJournal = 0x0004;
constexpr uint32_t kCompatSparseSuper2 = 0x0200;
constexpr uint32_t kIncompatJournalDev = 0x0008;
constexpr uint32_t kIncompatMetaBg = 0x0010;
constexpr uint32_t kIncompat64Bit = 0x0080;
constexpr uint32_t kIncompatCsumSeed = 0x2000;
constexpr uint32_t kRoCompatSparseSuper = 0x0001;
constexpr uint32_t kRoCompatGdtCsum = 0x0010;
constexpr uint32_t kRoCompatBigalloc = 0x0200;
constexpr uint32_t kRoCompatMetadataCsum = 0x0400;

// Checks the superblock of a device of deviceBytes bytes and derives the
// volume's block size and geometry. Returns "" when the volume can be read,
// else why not.
std::string DeriveGeometry(const extfs_super_block& sb, uint64_t deviceBytes, size_t* blocksize,
                           extfs_geometry* geo);

// True when group g holds a copy of the superblock.
bool HasSuper(const extfs_geometry& geo, uint64_t g);

// Block that holds descriptor block i of the primary descriptor table.
uint64_t DescBlockLocation(const extfs_geometry& geo, uint64_t i);

// Number of blocks at the start of group g taken by the superblock copy and
// the descriptor blocks (with the blocks reserved for descriptor growth).
uint64_t BaseMetaBlocks(const extfs_geometry& geo, uint64_t g);

inline uint64_t GroupFirstBlock(const extfs_geometry& geo, uint64_t g) {
    return geo.first_data_block + g * geo.blocks_per_group;
}

// Blocks of group g that exist on the volume (fewer than blocks per group in
// the last group only).
inline uint64_t GroupBlockCount(const extfs_geometry& geo, uint64_t g) {
    uint64_t first = GroupFirstBlock(geo, g);
    uint64_t left = geo.blocks_count - first;
    return left < geo.blocks_per_group ? left : geo.blocks_per_group;
}

}  // namespace trovfs::ext

// trovextfs_fs_open (readBitmap true) or trovextfs_fs_open2 (false), telling
// why when it returns NULL.
extfs_fs* trovextfs_open_volume(const char* dev, size_t blocksize, int flags, bool readBitmap,
                                std::string* why);
