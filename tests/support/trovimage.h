// File-system images for tests: sparse files, loop devices, used-block maps
// as trovfsmap and partclone print them, and copies of chosen blocks.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace trovtest {

// The text between single quotes for a shell line (test set-up only).
std::string Quote(const std::string& text);

// Creates (or truncates) path as a sparse file of bytes bytes.
void MakeSparseFile(const std::string& path, uint64_t bytes);

// A run of used blocks.
struct BlockRun {
    uint64_t first = 0;
    uint64_t count = 0;
    bool operator==(const BlockRun& o) const { return first == o.first && count == o.count; }
};

// One section of trovfsmap's output.
struct FsMapSection {
    std::string device;  // empty for a single-path map
    std::string type;
    uint64_t blockSize = 0;
    uint64_t blocks = 0;
    std::vector<BlockRun> runs;
};

// Parses trovfsmap's output; an empty vector when it does not follow the
// format.
std::vector<FsMapSection> ParseFsMap(const std::string& text);

// The used blocks of image as partclone.extfs -D (or the partclone program
// tool) maps them, as maximal runs of blockSize blocks; work is a scratch
// directory.
std::vector<BlockRun> PartcloneUsedRuns(const std::string& image, uint64_t blockSize,
                                        const std::string& work,
                                        const std::string& tool = "partclone.extfs");

// Maximal runs of set bits among the first nbits of a bitmap (bit i in byte
// i >> 3 under mask 1 << (i & 7)), bit by bit.
std::vector<BlockRun> NaiveBitRuns(const unsigned char* bits, uint64_t nbits);

// The runs with the listed blocks added, merged into maximal runs.
std::vector<BlockRun> AddBlocks(std::vector<BlockRun> runs, const std::vector<uint64_t>& blocks);

// Compares two bitmaps (or any bytes), naming the first byte that differs
// instead of printing them.
::testing::AssertionResult SameBytes(const std::string& a, const std::string& b);

// One bit per unit of unitBytes bytes whose contents differ between two
// files of the same size (holes read as zeros); *changed counts them.
std::vector<uint8_t> ChangedUnits(const std::string& before, const std::string& after, uint64_t unitBytes,
                                  size_t* changed);

// Copies the runs of blockSize blocks of src into dst, a new sparse file of
// src's size, leaving everything else zero.
void CopyRuns(const std::string& src, const std::string& dst, const std::vector<BlockRun>& runs,
              uint64_t blockSize);

// Runs a shell line and returns its exit status and its standard output and
// error together.
struct ShResult {
    int status = -1;
    std::string output;
};
ShResult ShCapture(const std::string& command);

// The start of a read-only btrfs check, to which the first member's device
// (quoted) and any options are added. The checker finds a volume's other
// members by probing every block device; BLKID_FILE=/dev/null keeps it from
// the shared blkid cache, which other tests' loop devices of the same
// numbers can leave stale.
inline const std::string kBtrfsCheck = "BLKID_FILE=/dev/null btrfs check --readonly ";

// The loop devices whose backing file lies on the file system mounted at
// /tmp (a test's own tmpfs there: a test running beside it can have files
// of the same names elsewhere) and, when wanted is given, passes it (the
// backing file's path).
std::vector<std::string> LoopsOverTmp(const std::function<bool(const std::string&)>& wanted = nullptr);

// A loop device for an image file (from byte offset on), detached again
// when this goes away.
class LoopDevice {
public:
    // sectorSize 0: the kernel's default (512).
    explicit LoopDevice(const std::string& image, uint64_t offset = 0, unsigned sectorSize = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace trovtest
