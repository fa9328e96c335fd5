// reiserfs fixtures made at test time (never mounted: this kernel has no
// reiserfs), and debugreiserfs's independent view of them.
#pragma once

#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "trovfs.h"
#include "trovimage.h"

namespace reiserfixture {

struct FsCloser {
    void operator()(reiserfs_fs* fs) const { trovreiserfs_fs_close(fs); }
};
using FsPtr = std::unique_ptr<reiserfs_fs, FsCloser>;
struct BitmapFree {
    void operator()(reiserfs_bitmap* bm) const { trovreiserfs_blk_group_range_bitmap_free(bm); }
};
using BitmapPtr = std::unique_ptr<reiserfs_bitmap, BitmapFree>;

// One kind of volume: mkreiserfs options and image size.
struct ReiserCase {
    const char* name;
    const char* options;  // e.g. "-b 1024" or "--format 3.5"
    uint64_t bytes;
};

inline void PrintTo(const ReiserCase& c, std::ostream* os) { *os << c.name; }

// Makes image (a sparse file) with mkreiserfs. Throws when it fails.
void MakeImage(const ReiserCase& c, const std::string& image);

// A field of debugreiserfs's superblock report ("Blocksize", "UUID", ...).
std::string DebugField(const std::string& image, const std::string& field);

// The "Busy" ranges of debugreiserfs -m, cut at the volume's block count,
// as maximal runs.
std::vector<trovtest::BlockRun> DebugBusyRuns(const std::string& image);

// Block that holds the bitmap of group g, by the on-disk rule.
inline uint64_t BitmapBlock(uint64_t blockSize, uint64_t g) {
    return g == 0 ? 65536 / blockSize + 1 : g * blockSize * 8;
}

// Overwrites group g's bitmap block from byte `from` on with alternating
// bytes (0xA5, 0x5A, ...) mixed with seed.
void PlantPattern(const std::string& image, uint64_t blockSize, uint64_t g, size_t from, uint8_t seed);

// The used runs of a whole-volume bitmap, bit by bit.
std::vector<trovtest::BlockRun> Runs(const reiserfs_fs* fs);

// The whole-volume bitmap's bytes.
std::string BitmapBytes(const reiserfs_fs* fs);

// Opens with trovreiserfs_fs_open2 and fills the bitmap in batches of
// batchGroups groups (fetch, merge, free).
FsPtr OpenInBatches(const std::string& image, uint64_t batchGroups);

}  // namespace reiserfixture
