// Reading the block bitmaps of ext2/3/4 groups into memory.
#pragma once

#include <stdint.h>

#include <string>

#include "trovfs.h"

namespace trovfs::ext {

// Field readers of the descriptor of group g in the handle's table.
uint64_t DescBlockBitmap(const extfs_fs* fs, uint64_t g);
uint64_t DescInodeBitmap(const extfs_fs* fs, uint64_t g);
uint64_t DescInodeTable(const extfs_fs* fs, uint64_t g);
uint16_t DescFlags(const extfs_fs* fs, uint64_t g);

// True when the checksum field of group g's descriptor matches its
// contents (crc32c or crc16, as the volume's features say).
bool DescChecksumMatches(const extfs_fs* fs, uint64_t g);

// True when group g's block bitmap was never written: BLOCK_UNINIT under
// descriptor checksums, in a descriptor whose checksum matches (without
// checksums the flag means nothing).
bool GroupUninit(const extfs_fs* fs, uint64_t g);

// Fills the bits of groups first..last into dst, blocks per group / 8 bytes
// per group: read from each group's bitmap block, or, for a group whose
// bitmap was never written, built from what the group is known to hold
// (superblock copy, descriptor blocks, its own bitmaps and inode table).
// Returns "" or what went wrong.
std::string FillGroups(const extfs_fs* fs, uint64_t first, uint64_t last, unsigned char* dst);

// Reads descriptor blocks first..last of the primary table into the
// handle's table. Returns "" or what went wrong.
std::string ReadDescriptorBlocks(extfs_fs* fs, uint64_t first, uint64_t last);

}  // namespace trovfs::ext
