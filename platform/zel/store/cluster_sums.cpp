// Cluster checksums of images.

#include "store/cluster_sums.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace zelstore {

uint64_t ClusterSum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths of 32 bits.
    for (size_t done = 0; done < size;) {
        uInt piece = static_cast<uInt>(std::min<size_t>(size - done, 1u << 30));
        crc = crc32(crc, data + done, piece);
        done += piece;
    }
    return kSumRecorded | static_cast<uint32_t>(crc);
}

int ClusterSums::Open(const std::string& path, uint64_t capacity, uint32_t clusterSize) {
    if (int rc = file_.OpenRead(path)) return rc;
    if (int rc = file_.Size(&fileSize_)) return rc;
    const uint64_t clusters = capacity / clusterSize + (capacity % clusterSize != 0);
    // The writer fills whole pieces of 8 bytes per cluster of one L2 table.
    const uint64_t perTable = clusterSize / 8;
    const uint64_t covered = (clusters / perTable + (clusters % perTable != 0)) * perTable;
    if (fileSize_ % 8 || fileSize_ / 8 > covered) return EFBIG;
    piece_ = ~0ull;
    return 0;
}

int ClusterSums::LoadPiece(uint64_t cluster) {
    const uint64_t piece = cluster / kPieceEntries;
    if (piece == piece_) return 0;
    piece_ = ~0ull;
    const uint64_t first = piece * kPieceEntries;
    entries_.assign(static_cast<size_t>(std::min<uint64_t>(kPieceEntries, entries() - first)), 0);
    size_t got = 0;
    if (int rc = file_.Read(entries_.data(), entries_.size() * 8, first * 8, &got)) return rc;
    if (got != entries_.size() * 8) return EIO;
    for (uint64_t& e : entries_) e = __builtin_bswap64(e);
    piece_ = piece;
    return 0;
}

int ClusterSums::Get(uint64_t cluster, uint64_t* sum) {
    *sum = 0;
    if (cluster >= entries()) return 0;
    if (int rc = LoadPiece(cluster)) return rc;
    *sum = entries_[cluster % kPieceEntries];
    if (*sum && (*sum >> 32) != 1) return EINVAL;
    return 0;
}

int ClusterSums::NextRecorded(uint64_t from, uint64_t* cluster) {
    uint64_t c = from;
    while (c < entries()) {
        const off_t data = lseek(file_.fd(), static_cast<off_t>(c * 8), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole follows
        if (data < 0) return errno;
        if (static_cast<uint64_t>(data) / 8 > c) {
            c = static_cast<uint64_t>(data) / 8;
            continue;
        }
        if (int rc = LoadPiece(c)) return rc;
        const uint64_t end = piece_ * kPieceEntries + entries_.size();
        for (; c < end; ++c)
            if (entries_[c % kPieceEntries]) {
                *cluster = c;
                return 0;
            }
    }
    *cluster = entries();
    return 0;
}

}  // namespace zelstore
