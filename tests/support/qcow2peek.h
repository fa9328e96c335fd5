// A look inside qcow2 images for tests that damage or craft them: where a
// guest cluster is kept, which clusters an image holds itself, and headers
// made from scratch. Reads and writes the file directly, big-endian fields
// as the format has them; throws std::runtime_error on what it cannot read.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace trovtest {

// Where an image keeps a guest cluster: the file offset of its L2 entry (0
// when the cluster has no L2 table) and of its data (0 when the image holds
// no standard cluster there).
struct Qcow2Place {
    uint64_t l2Entry = 0;
    uint64_t host = 0;
};
Qcow2Place Qcow2Locate(const std::string& image, uint64_t guestCluster);

// The guest clusters whose data the image holds itself as standard
// (uncompressed) clusters, in order.
std::vector<uint64_t> Qcow2OwnClusters(const std::string& image);

// Writes the backing file name into the image's header (in place of the
// one it has, which must exist and leave room).
void Qcow2SetBacking(const std::string& image, const std::string& name);

// A version-3 qcow2 header of 64 KiB clusters, field by field, written at
// the start of a new file of fileSize bytes (sparse); the backing name, when
// given, follows the header. Its refcount table is the file's last cluster
// (16-bit refcounts).
struct Qcow2Header {
    uint64_t capacity = 1 << 20;
    uint32_t clusterBits = 16;
    uint32_t l1Entries = 1;
    uint64_t l1Offset = 65536;
    uint32_t headerLength = 112;
    std::string backing;
    uint64_t backingOffset = 0;  // 0: right after the header
    uint32_t backingSize = 0;    // 0: the name's length
    uint64_t fileSize = 2 * 65536;
};
void WriteQcow2(const std::string& path, const Qcow2Header& header);

// Reads or writes bytes of a file in place.
uint64_t ReadBE64At(const std::string& path, uint64_t offset);
void WriteBE64At(const std::string& path, uint64_t offset, uint64_t value);
void FlipByteAt(const std::string& path, uint64_t offset);

}  // namespace trovtest
