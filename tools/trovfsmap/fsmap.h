// What trovfsmap needs of a file-system reader: a volume opened and read
// whole, that can list its used blocks as runs.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trovfsmap {

// Receives one maximal run of used blocks: first block and count.
using RunSink = std::function<void(uint64_t first, uint64_t count)>;

class MappedVolume {
public:
    virtual ~MappedVolume() = default;
    virtual std::string TypeName() const = 0;  // ext2, ext3, ext4, reiserfs, xfs, btrfs
    virtual uint64_t BlockSize() const = 0;    // bytes
    virtual uint64_t Blocks() const = 0;       // blocks of the volume
    // Calls sink for every maximal run of used blocks, ascending, counted in
    // blocks from byte 0 of the device.
    virtual void ForEachUsedRun(const RunSink& sink) const = 0;
};

// Opens and reads the volume on path; null with the reason in *why.
using Mapper = std::unique_ptr<MappedVolume> (*)(const std::string& path, std::string* why);

std::unique_ptr<MappedVolume> MapExt(const std::string& path, std::string* why);
std::unique_ptr<MappedVolume> MapReiserfs(const std::string& path, std::string* why);
std::unique_ptr<MappedVolume> MapXfs(const std::string& path, std::string* why);
std::unique_ptr<MappedVolume> MapBtrfs(const std::string& path, std::string* why);

// Maps the members of one btrfs volume, one section per path in path order;
// empty with the failing path and the reason when that fails.
std::vector<std::unique_ptr<MappedVolume>> MapBtrfsMembers(const std::vector<std::string>& paths,
                                                           std::string* failedPath, std::string* why);

// Emits the runs of set bits of a bitmap whose bit 0 stands for block
// firstBlock, with the blocks below firstBlock counted as used.
void EmitBitmapRuns(const unsigned char* bits, uint64_t firstBlock, uint64_t nbits, const RunSink& sink);

}  // namespace trovfsmap
