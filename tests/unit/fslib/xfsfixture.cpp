/*
 * Builds xfs test images and the reference views the reader is checked against. MakeImage writes
 * repeatable pseudo-random files, packs them into a mkfs.xfs protofile, and can then free every
 * other file with xfs_db and xfs_repair. Field parses xfs_db's "name = value" output and underlies
 * every superblock and AGF query. AgflBlocks feeds both XfsDbUsedRuns and PartcloneUsedRuns, so
 * free-list blocks count as used in both. OpenPerAg and the bitmap accessors wrap the library
 * calls the tests compare.
 */
#include "xfsfixture.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "extfixture.h"
#include "trovtest.h"

using trovtest::BlockRun;
using trovtest::Quote;

namespace xfsfixture {
namespace {

// Files of 1 to about 3 KiB-blocks, contents from a simple generator.
void WriteSourceFiles(const std::string& dir, int files) {
    if (trovtest::Sh("mkdir -p " + Quote(dir)) != 0) throw std::runtime_error("mkdir " + dir);
    // Fixed seed: every run produces the same file contents.
    uint32_t seed = 4711;
    for (int i = 0; i < files; ++i) {
        // Sizes run from 100 to 9099 bytes: i=0 gives 100, i=1 gives 2849, i=4 gives 10996 % 9000
        // + 100 = 2096.
        std::string data((size_t)(100 + (i * 2749) % 9000), '\0');
        for (char& ch : data) {
            // Linear congruential step; each byte takes the low 8 bits of seed >> 16.
            seed = seed * 1103515245 + 12345;
            ch = (char)(seed >> 16);
        }
        trovtest::WriteFile(dir + "/f" + std::to_string(i), data);
    }
}

std::string Protofile(const std::string& src, int files) {
    // Protofile header: /dev/null as boot image, block and inode counts 0, root directory 755
    // owned by 0:0, then directory d. Each file line copies src/f<i> with mode 644, and each "$"
    // closes a directory (d, then root).
    std::string proto = "/dev/null\n0 0\nd--755 0 0\nd d--755 0 0\n";
    for (int i = 0; i < files; ++i) {
        proto += "f" + std::to_string(i) + " ---644 0 0 " + src + "/f" + std::to_string(i) + "\n";
    }
    return proto + "$\n$\n";
}

// Frees every other file of /d: xfs_db clears the inodes, xfs_repair
// releases their blocks and rebuilds the free-space trees.
void FreeEveryOther(const std::string& image, const std::string& work) {
    std::string commands;
    int n = 0;
    for (const std::string& line : trovtest::SplitLines(XfsDb(image, {"ls /d"}))) {
        std::istringstream in(line);
        std::string offset, inode, type;
        // Skips lines that do not parse as offset, inode and type, and anything that is not a
        // regular file.
        if (!(in >> offset >> inode >> type) || type != "regular") continue;
        // n++ % 2 selects the 2nd, 4th and so on regular file; a zero mode marks the inode free
        // for xfs_repair to reclaim.
        if (n++ % 2) commands += "inode " + inode + "\nwrite core.mode 0\n";
    }
    trovtest::WriteFile(work + "/free.cmds", commands);
    // -x enables xfs_db's write command; a failure of either tool throws.
    if (trovtest::Sh("xfs_db -x -f " + Quote(image) + " <" + Quote(work + "/free.cmds") + " >/dev/null 2>&1") != 0 ||
        trovtest::Sh("xfs_repair " + Quote(image) + " >/dev/null 2>&1") != 0) {
        throw std::runtime_error("cannot free files of " + image);
    }
}

void PatchBytes(const std::string& path, uint64_t offset, const void* bytes, size_t len) {
    extfixture::Patch(path, offset, bytes, len);
}

}  // namespace

void MakeImage(const XfsCase& c, const std::string& image, const std::string& work) {
    // The sparse file is created first, so mkfs.xfs sizes the volume to c.bytes.
    trovtest::MakeSparseFile(image, c.bytes);
    std::string src = work + "/src";
    WriteSourceFiles(src, c.files);
    trovtest::WriteFile(work + "/proto", Protofile(src, c.files));
    std::string cmd = std::string("mkfs.xfs -q -f ") + c.mkfs + " -p " + Quote(work + "/proto") + " " + Quote(image) +
                      " >/dev/null 2>&1";
    if (trovtest::Sh(cmd) != 0) throw std::runtime_error("failed: " + cmd);
    if (c.freeEveryOther) FreeEveryOther(image, work);
}

std::string XfsDb(const std::string& image, const std::vector<std::string>& commands) {
    std::string cmd = "xfs_db -r";
    // Each command gets its own -c and runs in order; -r opens the image read-only, and stderr is
    // dropped.
    for (const std::string& c : commands) cmd += " -c " + Quote(c);
    return trovtest::ShOutput(cmd + " " + Quote(image) + " 2>/dev/null");
}

uint64_t Field(const std::string& image, const std::vector<std::string>& select, const std::string& name) {
    std::vector<std::string> commands = select;
    commands.push_back("p " + name);
    for (const std::string& line : trovtest::SplitLines(XfsDb(image, commands))) {
        // rfind(..., 0) == 0 tests for a prefix; base 0 lets stoull read both decimal and 0x hex
        // values.
        if (line.rfind(name + " = ", 0) == 0) return std::stoull(line.substr(name.size() + 3), nullptr, 0);
    }
    throw std::runtime_error("xfs_db has no " + name + " for " + image);
}

uint64_t SbField(const std::string& image, const std::string& name) { return Field(image, {"sb 0"}, name); }

uint64_t AgfField(const std::string& image, uint64_t ag, const std::string& name) {
    return Field(image, {"agf " + std::to_string(ag)}, name);
}

uint64_t MaxTreeLevels(const std::string& image) {
    uint64_t levels = 0;
    // bnolevel is the height of the AG's by-block free-space tree; the maximum over all AGs is
    // returned.
    for (uint64_t ag = 0; ag < SbField(image, "agcount"); ++ag)
        levels = std::max(levels, AgfField(image, ag, "bnolevel"));
    return levels;
}

uint64_t MultiLevelAg(const std::string& image) {
    for (uint64_t ag = 0; ag < SbField(image, "agcount"); ++ag) {
        if (AgfField(image, ag, "bnolevel") >= 2) return ag;
    }
    throw std::runtime_error("no multi-level free-space tree in " + image);
}

std::vector<uint64_t> AgflBlocks(const std::string& image) {
    const uint64_t agblocks = SbField(image, "agblocks");
    std::vector<uint64_t> blocks;
    for (uint64_t ag = 0; ag < SbField(image, "agcount"); ++ag) {
        uint64_t first = AgfField(image, ag, "flfirst");
        uint64_t count = AgfField(image, ag, "flcount");
        std::string text = XfsDb(image, {"agfl " + std::to_string(ag), "p bno"});
        size_t at = text.find("bno[");
        unsigned long long lo, hi;
        // Reads the index range from xfs_db's "bno[lo-hi]" header, then the "index:value" entries
        // after '='.
        if (at == std::string::npos || sscanf(text.c_str() + at, "bno[%llu-%llu]", &lo, &hi) != 2) {
            throw std::runtime_error("xfs_db agfl: " + text);
        }
        std::vector<std::string> slots(hi - lo + 1);
        std::istringstream in(text.substr(text.find('=', at) + 1));
        for (std::string entry; in >> entry;) {
            size_t colon = entry.find(':');
            uint64_t index = std::stoull(entry.substr(0, colon));
            // Entries with an index outside the slots are ignored.
            if (index < slots.size()) slots[index] = entry.substr(colon + 1);
        }
        // The free list is circular: with 8 slots, flfirst 6 and flcount 4, slots 6, 7, 0 and 1
        // are read; a null slot among them throws.
        for (uint64_t i = 0; i < count; ++i) {
            const std::string& slot = slots[(first + i) % slots.size()];
            if (slot == "null") throw std::runtime_error("AG free list entry missing");
            // AG-relative block number turned into a linear one.
            blocks.push_back(ag * agblocks + std::stoull(slot));
        }
    }
    return blocks;
}

std::vector<BlockRun> XfsDbUsedRuns(const std::string& image) {
    const uint64_t agblocks = SbField(image, "agblocks");
    const uint64_t dblocks = SbField(image, "dblocks");
    std::vector<uint64_t> agfl = AgflBlocks(image);
    std::sort(agfl.begin(), agfl.end());
    std::vector<BlockRun> free;
    for (uint64_t ag = 0; ag < SbField(image, "agcount"); ++ag) {
        for (const std::string& line : trovtest::SplitLines(XfsDb(image, {"freesp -d -a " + std::to_string(ag)}))) {
            unsigned long long agno, agbno, len;
            char extra;
            // Only lines of exactly three numbers for this AG count as extents; a fourth token
            // fills extra and the line is skipped.
            if (sscanf(line.c_str(), "%llu %llu %llu %c", &agno, &agbno, &len, &extra) != 3 || agno != ag) continue;
            uint64_t first = ag * agblocks + agbno;
            // Single-block free extents that are free-list blocks are dropped, so those blocks
            // count as used.
            if (len == 1 && std::binary_search(agfl.begin(), agfl.end(), first)) continue;
            free.push_back({first, len});
        }
    }
    std::sort(free.begin(), free.end(), [](const BlockRun& a, const BlockRun& b) { return a.first < b.first; });
    std::vector<BlockRun> used;
    uint64_t pos = 0;
    // Used runs are the gaps between sorted free extents. With dblocks 100 and free {10,5} and
    // {20,80}, the used runs are {0,10} and {15,5}; max keeps pos from moving back on overlaps.
    for (const BlockRun& f : free) {
        if (f.first > pos) used.push_back({pos, f.first - pos});
        pos = std::max(pos, f.first + f.count);
    }
    // Whatever lies after the last free extent up to dblocks is used.
    if (pos < dblocks) used.push_back({pos, dblocks - pos});
    return used;
}

std::vector<BlockRun> PartcloneUsedRuns(const std::string& image, const std::string& work) {
    return trovtest::AddBlocks(trovtest::PartcloneUsedRuns(image, SbField(image, "blocksize"), work, "partclone.xfs"),
                               AgflBlocks(image));
}

FsPtr OpenPerAg(const std::string& image) {
    FsPtr fs(open_xfs_super_block(image.c_str()));
    // Allocation failure or any AG fetch failure returns null; the FsPtr frees the volume.
    if (!fs || alloc_xfs_bitmap(fs.get()) != 0) return nullptr;
    for (uint64_t ag = 0; ag < fs->super->sb_agcount; ++ag) {
        xfs_alloc_group_range range{ag, ag};
        if (xfs_group_range_bitmap_fetch(fs.get(), &range) != 0) return nullptr;
    }
    return fs;
}

std::string BitmapBytes(const xfs_fs* fs) { return std::string(fs->bitmap->bmp, fs->bitmap->bitmap_len); }

std::vector<BlockRun> Runs(const xfs_fs* fs) {
    // Counts only end+1 bits, so the unused bits of the last byte never appear as runs.
    return trovtest::NaiveBitRuns(reinterpret_cast<const unsigned char*>(fs->bitmap->bmp), fs->bitmap->end + 1);
}

void PatchBe16(const std::string& path, uint64_t offset, uint16_t value) {
    // xfs stores on-disk fields big-endian, so values are converted from host order before
    // writing.
    uint16_t be = htobe16(value);
    PatchBytes(path, offset, &be, sizeof be);
}

void PatchBe32(const std::string& path, uint64_t offset, uint32_t value) {
    uint32_t be = htobe32(value);
    PatchBytes(path, offset, &be, sizeof be);
}

void PatchBe64(const std::string& path, uint64_t offset, uint64_t value) {
    uint64_t be = htobe64(value);
    PatchBytes(path, offset, &be, sizeof be);
}

}  // namespace xfsfixture
