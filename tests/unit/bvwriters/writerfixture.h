// Fixtures of the image-writer tests: file-system volumes in image files
// made at test time (populated, with deleted files whose blocks keep their
// data), their used-block bitmap as the product's reader gives it, the
// used set as dumpe2fs gives it independently, reference raw files, and the
// product's calls that open an image in the engine (zeltest.h drives the
// engine's connection and recovery points).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "libzel.h"
#include "trovimage.h"
#include "trovtest.h"
#include "usedblocks.h"
#include "zeltest.h"

namespace writertest {

using trovtest::BlockRun;

// A volume in an image file and its bitmap.
struct Volume {
    std::string image;
    uint32_t blockSize = 0;
    uint64_t blocks = 0;       // blocks of the file system
    uint64_t start = 0;        // block of the bitmap's bit 0
    std::vector<uint8_t> bitmap;
    uint64_t deviceSize = 0;   // bytes of the image file

    // The view the writers copy from (the bitmap stays owned here).
    UsedBlockMap Map() const;
    uint64_t UsedBlocks() const;
};

// Fills dir with files of mixed sizes (deterministic random contents,
// about totalBytes in all) and returns the names of some of them to delete
// once the volume is made.
std::vector<std::string> MakeTree(const std::string& dir, uint64_t totalBytes, uint32_t seed);

// mkfs (program and options, e.g. "mkfs.ext4 -b 1024") in a sparse file of
// bytes, populated from tree (mkfs -d) and with the files named in remove
// deleted again through debugfs.
Volume MakeExtVolume(const std::string& image, const std::string& mkfs, uint64_t bytes, const std::string& tree,
                     const std::vector<std::string>& remove);
// The bitmap of an ext image as the file-system reader gives it.
void ReadExtBitmap(Volume& volume);

// The used blocks of an ext image from dumpe2fs's free ranges (every block
// of the file system that no group lists as free), as runs.
std::vector<BlockRun> DumpeUsedRuns(const std::string& image);
// The runs of a bitmap (blocks below start count as used).
std::vector<BlockRun> BitmapRuns(const Volume& volume);

// Writes random data into the blocks of runs of an image (a change to the
// volume that its file system does not know of).
void Scribble(const std::string& image, const std::vector<BlockRun>& runs, uint32_t blockSize, uint32_t seed);

// A reference raw file: a copy of the image with every block outside runs
// zeroed.
std::string Reference(const std::string& image, const std::vector<BlockRun>& runs, uint32_t blockSize,
                      const std::string& out);

// qemu-img check clean.
inline bool QemuCheck(const std::string& qcow2, std::string* output = nullptr) {
    return zeltest::QemuCheckClean(qcow2, output);
}
// qemu-img compare of two images (qcow2 or raw, probed).
bool QemuSame(const std::string& a, const std::string& b, std::string* output = nullptr);
// The image through its backing chain as a raw file.
std::string ToRaw(const std::string& qcow2, const std::string& out);
// The byte ranges (start, length) that an image holds itself, not through
// its backing file (qemu-img map: depth 0).
std::vector<std::pair<uint64_t, uint64_t>> OwnExtents(const std::string& qcow2);
// The first block of runs where two raw files differ; kNoBlock when none does.
uint64_t FirstDifference(const std::string& a, const std::string& b, const std::vector<BlockRun>& runs,
                         uint32_t blockSize);

// Creates the image of disk volumeSeed (session GUID sessionSeed) in the
// engine's open recovery point with the product's calls and saves its index
// for volume (the index's bitmap: indexBitmap when given, else the
// volume's). 0 or the failing code.
int OpenImage(zeltest::Engine& engine, const Volume& volume, uint8_t volumeSeed, uint8_t sessionSeed, bool full,
              const std::vector<uint8_t>* indexBitmap = nullptr);

// Applies a debugfs script to an ext volume and reads it again: its bitmap
// (checked against dumpe2fs), its used runs and a reference of it at out.
struct Changed {
    Volume volume;
    std::vector<BlockRun> used;
    std::string reference;
};
Changed ChangeExtVolume(const Volume& volume, const std::string& script, const std::string& out);


}  // namespace writertest
