// Constants and byte-order helpers of the qcow2 image format (version 3, as
// qemu documents it): big-endian header, two-level L1/L2 cluster mapping,
// two-level refcounts, deflate-compressed clusters.
#pragma once

#include <stdint.h>
#include <string.h>

namespace zelstore::qcow2 {

constexpr uint32_t kMagic = 0x514649fb;  // "QFI\xfb"
constexpr uint32_t kVersion = 3;
constexpr uint32_t kClusterBits = 16;    // the images this engine writes
constexpr uint64_t kClusterSize = 1ull << kClusterBits;
constexpr uint32_t kRefcountOrder = 4;   // 16-bit refcounts
constexpr uint32_t kHeaderLength = 112;  // version-3 header with the compression type byte

// Header field offsets.
enum HeaderOffset {
    kOffMagic = 0,
    kOffVersion = 4,
    kOffBackingFileOffset = 8,
    kOffBackingFileSize = 16,
    kOffClusterBits = 20,
    kOffSize = 24,
    kOffCryptMethod = 32,
    kOffL1Size = 36,
    kOffL1TableOffset = 40,
    kOffRefcountTableOffset = 48,
    kOffRefcountTableClusters = 56,
    kOffNbSnapshots = 60,
    kOffSnapshotsOffset = 64,
    kOffIncompatibleFeatures = 72,
    kOffCompatibleFeatures = 80,
    kOffAutoclearFeatures = 88,
    kOffRefcountOrder = 96,
    kOffHeaderLength = 100,
    kOffCompressionType = 104,
};

// Header extensions.
constexpr uint32_t kExtEnd = 0;
constexpr uint32_t kExtBackingFormat = 0xe2792aca;
constexpr uint32_t kExtFeatureNames = 0x6803f857;

// Incompatible feature bits.
constexpr uint64_t kIncompatDirty = 1ull << 0;
constexpr uint64_t kIncompatCorrupt = 1ull << 1;
constexpr uint64_t kIncompatExternalData = 1ull << 2;
constexpr uint64_t kIncompatCompressionType = 1ull << 3;
constexpr uint64_t kIncompatExtendedL2 = 1ull << 4;

// L1 and L2 entries.
constexpr uint64_t kCopied = 1ull << 63;
constexpr uint64_t kCompressed = 1ull << 62;
constexpr uint64_t kZero = 1ull;                       // standard descriptor bit 0
constexpr uint64_t kOffsetMask = 0x00fffffffffffe00ull; // bits 9-55

// Compressed descriptor of an image with cluster_bits b: bits 0..x-1 hold
// the host byte offset, bits x..61 the additional 512-byte sectors, with
// x = 62 - (b - 8).
inline uint32_t CompressedShift(uint32_t clusterBits) { return 62 - (clusterBits - 8); }

// Window of the raw deflate streams (qemu reads and writes 4 KiB windows).
constexpr int kDeflateWindowBits = -12;

inline uint64_t LoadBE64(const void* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint32_t LoadBE32(const void* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint16_t LoadBE16(const void* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline void StoreBE64(void* p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
inline void StoreBE32(void* p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
inline void StoreBE16(void* p, uint16_t v) {
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}

}  // namespace zelstore::qcow2
