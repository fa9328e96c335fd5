// Making the point-in-time copy of a source device: finding its node and
// mount, freezing the file system around the copy, cloning a loop device's
// backing file where the file system allows it, else copying with direct
// I/O while hashing every 4 KiB block.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace trovemu {

// Granularity of the content hashes: the smallest driver unit.
constexpr uint32_t kHashBlock = 4096;
using Hash = std::array<uint8_t, 16>;
using Hashes = std::vector<Hash>;

// Opens the block device dev (through a node of /dev, else a private node
// made in scratch_dir and removed again). A descriptor, or -1 with errno.
int OpenBlockDevice(dev_t dev, int flags, const std::string& scratch_dir);
// Bytes of an open block device, or -1.
int64_t BlockDeviceSize(int fd);
// A mount point of the file system on dev, or "" when it is not mounted here.
std::string MountPointOf(dev_t dev);

struct CopyResult {
    int error = 0;         // 0, or the errno of the failure
    std::string method;    // "clone" or "copy"
    std::string note;      // for the trace: frozen or not, why no clone
};

// Makes pristine (clone path: a clone of the backing file; copy path: a full
// copy, with its hashes written to hashes_file) and the snapshot copy beside
// it. freeze: FIFREEZE the mounted file system around the copy (always
// thawed again).
CopyResult MakeCopy(int source_fd, dev_t dev, int64_t length, bool freeze, const std::string& pristine_clone,
                    const std::string& hashes_file, const std::string& snapshot);

// Hashes of every kHashBlock bytes of the first length bytes of a file.
bool HashFile(const std::string& path, int64_t length, Hashes* out);
bool ReadHashes(const std::string& path, Hashes* out);
bool WriteHashes(const std::string& path, const Hashes& hashes);
void HashBlock(const uint8_t* data, size_t n, Hash* out);

}  // namespace trovemu
