// ext2/3/4 fixtures made at test time, and independent views of them.
#pragma once

#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "trovfs.h"
#include "trovimage.h"

namespace extfixture {

// Handles and group-range bitmaps that close themselves.
struct FsCloser {
    void operator()(extfs_fs* fs) const { trovextfs_fs_close(fs); }
};
using FsPtr = std::unique_ptr<extfs_fs, FsCloser>;
struct BitmapFree {
    void operator()(extfs_bitmap* bm) const { trovextfs_blk_group_range_bitmap_free(bm); }
};
using BitmapPtr = std::unique_ptr<extfs_bitmap, BitmapFree>;

// One kind of volume: mkfs program and options, image size.
struct ExtCase {
    const char* name;
    const char* mkfs;  // e.g. "mkfs.ext4 -b 1024 -O ^64bit"
    uint64_t bytes;
};

inline void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.name; }

// The volumes the fixture tests cover.
const std::vector<ExtCase>& Cases();

// Fills dir with a small tree of files (deterministic contents).
void MakeSourceTree(const std::string& dir);

// Makes image with the case's mkfs; with source, the tree is copied in
// (mkfs -d). Throws when mkfs fails.
void MakeImage(const ExtCase& c, const std::string& image, const std::string& source = "");

// A field of dumpe2fs -h ("Block count", "Block size", ...); "" when missing.
std::string DumpeField(const std::string& image, const std::string& field);

// Blocks that hold the backup superblocks, as dumpe2fs lists them.
std::vector<uint64_t> BackupSuperblocks(const std::string& image);

// Runs of set bits of a handle's whole-volume bitmap, bit by bit, counting
// the blocks below the bitmap's start as used.
std::vector<trovtest::BlockRun> NaiveRuns(const extfs_fs* fs);

// The bits of a bitmap for blocks start..end, as a string of '0'/'1'.
std::string BitText(const extfs_bitmap* bm);

// Runs trovfsmap with the arguments (already quoted); fills out and err.
int RunFsMap(const std::string& args, std::string* out, std::string* err);

// Writes bytes at offset of a file.
void Patch(const std::string& path, uint64_t offset, const void* bytes, size_t len);

template <typename T>
void PatchValue(const std::string& path, uint64_t offset, T value) {
    Patch(path, offset, &value, sizeof value);
}

}  // namespace extfixture
