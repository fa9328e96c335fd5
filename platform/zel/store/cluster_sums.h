// Checksums of the clusters an image stores itself, so that a reader can
// tell a damaged or missing cluster from a good one (qcow2 keeps none).
// "<image>.sums" beside the image holds, for guest cluster c, 8 bytes
// (big-endian) at byte 8 x c: 0 when the image stores no data for c, else
// kSumRecorded | the CRC-32 of the cluster's bytes that lie within the
// capacity. The file is sparse: ranges without data read as zeros.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "store/image_file.h"

namespace zelstore {

constexpr uint64_t kSumRecorded = 1ull << 32;

// kSumRecorded | CRC-32 of data.
uint64_t ClusterSum(const uint8_t* data, size_t size);

// Reads a checksum file, a piece at a time.
class ClusterSums {
public:
    // Opens path for an image of capacity bytes in clusters of clusterSize
    // bytes. 0, or an errno value (EFBIG: longer than the image needs).
    int Open(const std::string& path, uint64_t capacity, uint32_t clusterSize);

    // The sum recorded for a guest cluster, 0 for none. 0, or an errno
    // value (EINVAL for an entry that is neither).
    int Get(uint64_t cluster, uint64_t* sum);

    // The first guest cluster at or after from whose entry is not 0, or
    // entries() when there is none; holes of the file are skipped unread,
    // so the cost follows what the file holds. 0, or an errno value.
    int NextRecorded(uint64_t from, uint64_t* cluster);

    // Guest clusters the file covers (entries past its end are 0).
    uint64_t entries() const { return fileSize_ / 8; }

private:
    static constexpr uint64_t kPieceEntries = 4096;

    // Reads the piece of entries that holds cluster into entries_.
    int LoadPiece(uint64_t cluster);

    ImageFile file_;
    uint64_t fileSize_ = 0;
    uint64_t piece_ = ~0ull;
    std::vector<uint64_t> entries_;
};

}  // namespace zelstore
