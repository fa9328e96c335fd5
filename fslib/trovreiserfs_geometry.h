// The layout rules of reiserfs volumes that the reader needs: checking a
// superblock and where each group's bitmap block lies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trovfs.h"

namespace trovfs::reiser {

// Byte offset of the superblock on every volume the reader supports.
constexpr uint64_t kSuperOffset = 65536;

// Checks the superblock of a device of deviceBytes bytes and derives the
// volume's geometry. Returns "" when the volume can be read, else why not.
std::string DeriveGeometry(const reiserfs_super& sb, uint64_t deviceBytes, reiserfs_geometry* geo);

// Block that holds the bitmap of group g.
inline uint64_t BitmapBlock(const reiserfs_geometry& geo, uint64_t g) {
    return g == 0 ? geo.first_bitmap : g * geo.blocks_per_group;
}

// Bytes of the whole-volume bitmap: one bit per block.
inline uint64_t VolumeBitmapBytes(const reiserfs_geometry& geo) { return (geo.block_count + 7) / 8; }

}  // namespace trovfs::reiser

// trovreiserfs_fs_open (readBitmap true) or trovreiserfs_fs_open2 (false),
// telling why when it returns NULL.
reiserfs_fs* trovreiserfs_open_volume(const char* dev, size_t blocksize, int flags, bool readBitmap, std::string* why);

// trovreiserfs_blk_group_range_bitmap_fetch, telling why when it returns
// NULL.
reiserfs_bitmap* trovreiserfs_fetch_group_range(reiserfs_fs* fs, const reiserfs_blk_group_range* range,
                                                std::string* why);
