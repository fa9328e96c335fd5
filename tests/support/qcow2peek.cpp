#include "qcow2peek.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace trovtest {

namespace {

constexpr uint64_t kOffsetMask = 0x00fffffffffffe00ull;
constexpr uint64_t kCompressed = 1ull << 62;

void ReadAt(const std::string& path, void* buf, size_t size, uint64_t offset) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot read " + path + " at " + std::to_string(offset));
}

void WriteAt(const std::string& path, const void* buf, size_t size, uint64_t offset) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pwrite(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path + " at " + std::to_string(offset));
}

uint32_t ReadBE32At(const std::string& path, uint64_t offset) {
    uint32_t v;
    ReadAt(path, &v, 4, offset);
    return __builtin_bswap32(v);
}

void PutBE32(std::string& buf, size_t at, uint32_t v) {
    v = __builtin_bswap32(v);
    buf.replace(at, 4, reinterpret_cast<const char*>(&v), 4);
}

void PutBE64(std::string& buf, size_t at, uint64_t v) {
    v = __builtin_bswap64(v);
    buf.replace(at, 8, reinterpret_cast<const char*>(&v), 8);
}

}  // namespace

uint64_t ReadBE64At(const std::string& path, uint64_t offset) {
    uint64_t v;
    ReadAt(path, &v, 8, offset);
    return __builtin_bswap64(v);
}

void WriteBE64At(const std::string& path, uint64_t offset, uint64_t value) {
    value = __builtin_bswap64(value);
    WriteAt(path, &value, 8, offset);
}

void FlipByteAt(const std::string& path, uint64_t offset) {
    unsigned char b;
    ReadAt(path, &b, 1, offset);
    b ^= 0xff;
    WriteAt(path, &b, 1, offset);
}

Qcow2Place Qcow2Locate(const std::string& image, uint64_t guestCluster) {
    const uint32_t bits = ReadBE32At(image, 20);
    const uint64_t l2Entries = (1ull << bits) / 8;
    const uint64_t l1Index = guestCluster / l2Entries;
    Qcow2Place place;
    if (l1Index >= ReadBE32At(image, 36)) return place;
    const uint64_t l2 = ReadBE64At(image, ReadBE64At(image, 40) + 8 * l1Index) & kOffsetMask;
    if (!l2) return place;
    place.l2Entry = l2 + 8 * (guestCluster % l2Entries);
    const uint64_t entry = ReadBE64At(image, place.l2Entry);
    if (!(entry & kCompressed)) place.host = entry & kOffsetMask;
    return place;
}

std::vector<uint64_t> Qcow2OwnClusters(const std::string& image) {
    const uint32_t bits = ReadBE32At(image, 20);
    const uint64_t clusterSize = 1ull << bits;
    const uint64_t clusters = (ReadBE64At(image, 24) + clusterSize - 1) / clusterSize;
    std::vector<uint64_t> own;
    for (uint64_t c = 0; c < clusters; ++c)
        if (Qcow2Locate(image, c).host) own.push_back(c);
    return own;
}

void Qcow2SetBacking(const std::string& image, const std::string& name) {
    const uint64_t offset = ReadBE64At(image, 8);
    if (!offset || offset + name.size() > (1ull << ReadBE32At(image, 20)))
        throw std::runtime_error(image + " has no room for a backing name");
    WriteAt(image, name.data(), name.size(), offset);
    uint32_t size = __builtin_bswap32(static_cast<uint32_t>(name.size()));
    WriteAt(image, &size, 4, 16);
}

void WriteQcow2(const std::string& path, const Qcow2Header& h) {
    std::string buf(h.headerLength + 8, '\0');
    PutBE32(buf, 0, 0x514649fb);
    PutBE32(buf, 4, 3);
    PutBE32(buf, 20, h.clusterBits);
    PutBE64(buf, 24, h.capacity);
    PutBE32(buf, 36, h.l1Entries);
    PutBE64(buf, 40, h.l1Offset);
    // A refcount table of one cluster, the file's last (its contents are
    // never read).
    const uint64_t cluster = 1ull << h.clusterBits;
    PutBE64(buf, 48, h.fileSize >= 2 * cluster ? (h.fileSize / cluster - 1) * cluster : 0);
    PutBE32(buf, 56, 1);
    PutBE32(buf, 96, 4);
    PutBE32(buf, 100, h.headerLength);
    // The end of the header extensions, then the backing name.
    if (!h.backing.empty()) {
        const uint64_t at = h.backingOffset ? h.backingOffset : buf.size();
        PutBE64(buf, 8, at);
        PutBE32(buf, 16, h.backingSize ? h.backingSize : static_cast<uint32_t>(h.backing.size()));
        if (buf.size() < at + h.backing.size()) buf.resize(at + h.backing.size(), '\0');
        buf.replace(at, h.backing.size(), h.backing);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && pwrite(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size()) &&
              ftruncate(fd, static_cast<off_t>(h.fileSize)) == 0;
    if (fd >= 0) close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace trovtest
