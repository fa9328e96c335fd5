// xfs fixtures made at test time without mounting (mkfs.xfs with a
// protofile; files freed with xfs_db and xfs_repair to fragment the free
// space), and the independent views of them: xfs_db and partclone.xfs.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "trovfs.h"
#include "trovimage.h"

namespace xfsfixture {

struct FsFree {
    void operator()(xfs_fs* fs) const { free_xfs_fs(fs); }
};
using FsPtr = std::unique_ptr<xfs_fs, FsFree>;

// One kind of volume.
struct XfsCase {
    const char* name;
    const char* mkfs;     // options of mkfs.xfs, e.g. "-m crc=0 -b size=1024"
    uint64_t bytes;       // image size
    int files;            // files made through the protofile, in one directory
    bool freeEveryOther;  // then every other file is freed again
};

inline void PrintTo(const XfsCase& c, std::ostream* os) { *os << c.name; }

// Makes image (a sparse file); work is a scratch directory. Throws when a
// tool fails.
void MakeImage(const XfsCase& c, const std::string& image, const std::string& work);

// Runs xfs_db read-only with the commands and returns its output.
std::string XfsDb(const std::string& image, const std::vector<std::string>& commands);

// A numeric field "name = value" of xfs_db's print of an object.
uint64_t Field(const std::string& image, const std::vector<std::string>& select, const std::string& name);
uint64_t SbField(const std::string& image, const std::string& name);
uint64_t AgfField(const std::string& image, uint64_t ag, const std::string& name);

// Levels of the deepest by-block free-space tree of the volume.
uint64_t MaxTreeLevels(const std::string& image);
// An AG whose by-block tree has at least two levels; throws when none has.
uint64_t MultiLevelAg(const std::string& image);

// The blocks on the AG free lists (linear numbers).
std::vector<uint64_t> AgflBlocks(const std::string& image);

// Used blocks as xfs_db sees them: everything outside the free extents of
// "freesp -d", with the AG free-list blocks (which freesp counts as free)
// counted as used.
std::vector<trovtest::BlockRun> XfsDbUsedRuns(const std::string& image);

// partclone.xfs -D's used runs, AG free-list blocks added.
std::vector<trovtest::BlockRun> PartcloneUsedRuns(const std::string& image, const std::string& work);

// Opens the volume and builds its bitmap one AG at a time; null on failure.
FsPtr OpenPerAg(const std::string& image);

// The bitmap's bytes; its used runs.
std::string BitmapBytes(const xfs_fs* fs);
std::vector<trovtest::BlockRun> Runs(const xfs_fs* fs);

// Writes big-endian values into a file.
void PatchBe16(const std::string& path, uint64_t offset, uint16_t value);
void PatchBe32(const std::string& path, uint64_t offset, uint32_t value);
void PatchBe64(const std::string& path, uint64_t offset, uint64_t value);

}  // namespace xfsfixture
