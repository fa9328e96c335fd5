// Reading qcow2 images through their backing chain.

#include "store/qcow2_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "store/files.h"
#include "store/qcow2_format.h"

namespace zelstore {

using namespace qcow2;

namespace {

// The largest L1 table, refcount table, refcount width and snapshot count
// qemu itself accepts: an image beyond them is one qemu-img cannot open.
constexpr uint64_t kMaxL1Entries = (32ull << 20) / 8;
constexpr uint64_t kMaxRefcountTableBytes = 8ull << 20;
constexpr uint32_t kMaxRefcountOrder = 6;
constexpr uint32_t kMaxSnapshots = 65536;
// Tables are read in pieces of at most this many entries (32 KiB).
constexpr size_t kPieceEntries = 4096;
constexpr size_t kL1Slots = 2;
constexpr size_t kL2Slots = 16;
constexpr uint32_t kMaxBackingName = 1023;

int Reject(std::string* why, const std::string& path, const std::string& reason, int code = EINVAL) {
    if (why) *why = path + ": " + reason;
    return code;
}

}  // namespace

// Buffers for compressed clusters, one set for the whole chain: a chain is
// read by one thread, one cluster at a time.
struct Qcow2Reader::Scratch {
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> cluster;
};

Qcow2Reader::~Qcow2Reader() = default;

int Qcow2Reader::Open(const std::string& path, std::unique_ptr<Qcow2Reader>& reader,
                      std::string* why) {
    std::unique_ptr<Qcow2Reader> r(new Qcow2Reader());
    std::vector<std::pair<dev_t, ino_t>> chain;
    int rc = r->Load(path, chain, std::make_shared<Scratch>(), why);
    if (rc) return rc;
    reader = std::move(r);
    return 0;
}

// Checks the header's fields against each other and against the file's
// size; reads no table.
int Qcow2Reader::ParseHeader(const uint8_t* header, size_t got, uint64_t* backingOffset,
                             uint32_t* backingSize, std::string* why) {
    const std::string& path = path_;
    if (got < 72 || LoadBE32(header + kOffMagic) != kMagic) return Reject(why, path, "not a qcow2 image");
    uint32_t version = LoadBE32(header + kOffVersion);
    if (version != 2 && version != 3) return Reject(why, path, "unsupported qcow2 version");
    clusterBits_ = LoadBE32(header + kOffClusterBits);
    if (clusterBits_ < 9 || clusterBits_ > 21) return Reject(why, path, "unsupported cluster size");
    clusterSize_ = 1u << clusterBits_;
    l2Entries_ = clusterSize_ / 8;
    capacity_ = LoadBE64(header + kOffSize);
    if (LoadBE32(header + kOffCryptMethod) != 0) return Reject(why, path, "encrypted images are not supported");
    uint32_t headerLength = 72;
    if (version == 3) {
        if (got < 104) return Reject(why, path, "short header");
        uint64_t incompatible = LoadBE64(header + kOffIncompatibleFeatures);
        if (incompatible & ~kIncompatDirty)
            return Reject(why, path, "unsupported incompatible features");
        if (incompatible & kIncompatDirty)
            return Reject(why, path, "the image is marked dirty (not closed cleanly)");
        headerLength = LoadBE32(header + kOffHeaderLength);
        if (headerLength < 104 || headerLength > clusterSize_) return Reject(why, path, "bad header length");
    }
    if (fileSize_ < headerLength) return Reject(why, path, "short header");

    // The L1 table must cover the capacity and lie inside the file; only
    // the entries that cover the capacity are ever read.
    uint64_t l1Entries = LoadBE32(header + kOffL1Size);
    l1Offset_ = LoadBE64(header + kOffL1TableOffset);
    uint64_t clusters = (capacity_ >> clusterBits_) + ((capacity_ & (clusterSize_ - 1)) != 0);
    l1Size_ = clusters / l2Entries_ + (clusters % l2Entries_ != 0);
    clusters_ = clusters;
    if (l1Entries < l1Size_ || l1Entries > kMaxL1Entries) return Reject(why, path, "bad L1 table size");
    if (l1Entries && (l1Offset_ % clusterSize_ || l1Offset_ > fileSize_ || l1Entries * 8 > fileSize_ - l1Offset_))
        return Reject(why, path, "bad L1 table offset");

    if (int rc = CheckRefcountsAndSnapshots(header, version, why)) return rc;

    *backingOffset = LoadBE64(header + kOffBackingFileOffset);
    *backingSize = LoadBE32(header + kOffBackingFileSize);
    if (*backingOffset &&
        (*backingSize == 0 || *backingSize > kMaxBackingName || *backingOffset > clusterSize_ - *backingSize || *backingOffset + *backingSize > fileSize_))
        return Reject(why, path, "bad backing file name");
    return 0;
}

// The refcount table and the snapshot table as qemu checks them when it
// opens an image (this reader uses neither): a refcount width of at most 64
// bits, a refcount table of 1 to 8 MiB that lies inside the file on a
// cluster boundary, at most 65536 snapshots in a table on a cluster
// boundary.
int Qcow2Reader::CheckRefcountsAndSnapshots(const uint8_t* header, uint32_t version, std::string* why) {
    const std::string& path = path_;
    const uint32_t order = version == 3 ? LoadBE32(header + kOffRefcountOrder) : kRefcountOrder;
    if (order > kMaxRefcountOrder)
        return Reject(why, path, "refcount order " + std::to_string(order) + " (entries wider than 64 bits)");
    const uint64_t tableOffset = LoadBE64(header + kOffRefcountTableOffset);
    const uint64_t tableBytes = uint64_t(LoadBE32(header + kOffRefcountTableClusters)) * clusterSize_;
    if (tableBytes == 0) return Reject(why, path, "no refcount table");
    if (tableBytes > kMaxRefcountTableBytes) return Reject(why, path, "refcount table too large");
    if (tableOffset % clusterSize_ || tableOffset > fileSize_ || tableBytes > fileSize_ - tableOffset)
        return Reject(why, path, "refcount table outside the file");
    const uint32_t snapshots = LoadBE32(header + kOffNbSnapshots);
    if (snapshots > kMaxSnapshots) return Reject(why, path, "too many snapshots");
    if (snapshots && LoadBE64(header + kOffSnapshotsOffset) % clusterSize_)
        return Reject(why, path, "bad snapshot table offset");
    return 0;
}

int Qcow2Reader::Load(const std::string& path, std::vector<std::pair<dev_t, ino_t>>& chain,
                      const std::shared_ptr<Scratch>& scratch, std::string* why) {
    path_ = path;
    scratch_ = scratch;
    int rc = file_.OpenRead(path);
    if (rc) return Reject(why, path, ReadProblem(path, rc), rc);
    struct stat st;
    if (fstat(file_.fd(), &st) != 0) return Reject(why, path, strerror(errno), errno);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    for (const auto& [dev, ino] : chain)
        if (dev == device_ && ino == inode_)
            return Reject(why, path, "the backing chain comes back to this image", ELOOP);
    if (chain.size() >= static_cast<size_t>(kMaxChain))
        return Reject(why, path, "backing chain longer than " + std::to_string(kMaxChain) + " images", ELOOP);
    chain.emplace_back(device_, inode_);
    posix_fadvise(file_.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if ((rc = file_.Size(&fileSize_))) return Reject(why, path, strerror(rc), rc);

    uint8_t header[kHeaderLength] = {};
    size_t got = 0;
    if ((rc = file_.Read(header, sizeof header, 0, &got))) return Reject(why, path, strerror(rc), rc);
    uint64_t backingOffset = 0;
    uint32_t backingSize = 0;
    if ((rc = ParseHeader(header, got, &backingOffset, &backingSize, why))) return rc;

    if (backingOffset) {
        backingName_.resize(backingSize);
        if ((rc = file_.Read(backingName_.data(), backingSize, backingOffset, &got)))
            return Reject(why, path, strerror(rc), rc);
        if (got != backingSize) return Reject(why, path, "short backing file name");
        if (backingName_.find('\0') != std::string::npos) return Reject(why, path, "bad backing file name");
        std::string backingPath =
            backingName_[0] == '/' ? backingName_ : JoinPath(DirName(path), backingName_);
        backing_.reset(new Qcow2Reader());
        if ((rc = backing_->Load(backingPath, chain, scratch, why))) return rc;
    }
    l1Cache_.resize(kL1Slots);
    l2Cache_.resize(kL2Slots);
    return 0;
}

// A piece of a table (count big-endian entries at host) from the cache, or
// read into its least recently used slot.
int Qcow2Reader::CachedTable(std::vector<TableSlot>& slots, uint64_t host, size_t count,
                             const uint64_t** table) {
    TableSlot* victim = &slots[0];
    for (TableSlot& slot : slots) {
        if (slot.host == host) {
            slot.lastUse = ++useClock_;
            *table = slot.entries.data();
            return 0;
        }
        if (slot.lastUse < victim->lastUse) victim = &slot;
    }
    if (host > fileSize_ || count * 8 > fileSize_ - host) return EIO;
    victim->host = ~0ull;
    victim->entries.resize(count);
    size_t got = 0;
    int rc = file_.Read(victim->entries.data(), count * 8, host, &got);
    if (rc) return rc;
    if (got != count * 8) return EIO;
    for (uint64_t& e : victim->entries) e = __builtin_bswap64(e);
    victim->host = host;
    victim->lastUse = ++useClock_;
    *table = victim->entries.data();
    return 0;
}

// The host offset of the L2 table of l1Index (0 when it has none), checked.
int Qcow2Reader::L2Offset(uint64_t l1Index, uint64_t* offset) {
    *offset = 0;
    if (l1Index >= l1Size_) return 0;
    uint64_t piece = l1Index / kPieceEntries;
    size_t count = static_cast<size_t>(std::min<uint64_t>(kPieceEntries, l1Size_ - piece * kPieceEntries));
    const uint64_t* table = nullptr;
    if (int rc = CachedTable(l1Cache_, l1Offset_ + piece * kPieceEntries * 8, count, &table)) return rc;
    uint64_t l2 = table[l1Index % kPieceEntries] & kOffsetMask;
    if (l2 && (l2 % clusterSize_ || l2 > fileSize_ || clusterSize_ > fileSize_ - l2)) return EIO;
    *offset = l2;
    return 0;
}

int Qcow2Reader::Lookup(uint64_t guestCluster, Mapping* m) {
    *m = Mapping();
    uint64_t l2 = 0;
    if (int rc = L2Offset(guestCluster / l2Entries_, &l2)) return rc;
    if (l2 == 0) return 0;
    uint64_t index = guestCluster % l2Entries_;
    uint64_t piece = index / kPieceEntries;
    size_t count = static_cast<size_t>(std::min<uint64_t>(kPieceEntries, l2Entries_ - piece * kPieceEntries));
    const uint64_t* table = nullptr;
    if (int rc = CachedTable(l2Cache_, l2 + piece * kPieceEntries * 8, count, &table)) return rc;
    uint64_t entry = table[index % kPieceEntries];
    if (entry & kCompressed) {
        uint32_t shift = CompressedShift(clusterBits_);
        uint64_t offset = entry & ((1ull << shift) - 1);
        uint64_t sectors = (entry & ~(kCompressed | kCopied)) >> shift;
        uint64_t stored = (sectors + 1) * 512 - (offset & 511);
        if (offset >= fileSize_ || stored > 2ull * clusterSize_ + 512) return EIO;
        m->kind = Kind::Compressed;
        m->host = offset;
        m->stored = static_cast<uint32_t>(std::min<uint64_t>(stored, fileSize_ - offset));
        return 0;
    }
    uint64_t host = entry & kOffsetMask;
    if (entry & kZero) {
        m->kind = Kind::Zero;
        return 0;
    }
    if (host == 0) return 0;
    if (host % clusterSize_ || host > fileSize_ || clusterSize_ > fileSize_ - host) return EIO;
    m->kind = Kind::Data;
    m->host = host;
    return 0;
}

bool Qcow2Reader::HoleAt(uint64_t offset, uint64_t length) const {
    const off_t data = lseek(file_.fd(), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // only a hole follows
    return static_cast<uint64_t>(data) - offset >= length;
}

int Qcow2Reader::NextMapped(uint64_t from, uint64_t* next) {
    // Nothing is mapped from nextFrom_ up to nextFound_: a walk that goes on
    // from there needs no table read again.
    if (from >= nextFrom_ && from <= nextFound_) {
        *next = nextFound_;
        return 0;
    }
    uint64_t c = from;
    while (c < clusters_) {
        // The next L1 entry at or after c's that names an L2 table, a piece
        // of the L1 table at a time; a piece that is a hole in the file
        // names none and is not read.
        const uint64_t l1Index = c / l2Entries_;
        const uint64_t piece = l1Index / kPieceEntries;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kPieceEntries, l1Size_ - piece * kPieceEntries));
        const uint64_t pieceEnd = (piece + 1) * kPieceEntries * l2Entries_;
        const uint64_t host = l1Offset_ + piece * kPieceEntries * 8;
        const uint64_t* table = nullptr;
        if (HoleAt(host, count * 8)) {
            c = pieceEnd;
            continue;
        }
        if (int rc = CachedTable(l1Cache_, host, count, &table)) return rc;
        size_t i = static_cast<size_t>(l1Index - piece * kPieceEntries);
        while (i < count && !(table[i] & kOffsetMask)) ++i;
        if (i == count) {
            c = pieceEnd;
            continue;
        }
        const uint64_t withTable = piece * kPieceEntries + i;
        c = std::max(c, withTable * l2Entries_);
        if (int rc = NextInL2Table(withTable, &c)) return rc;
        if (c < std::min(clusters_, (withTable + 1) * l2Entries_)) break;
    }
    nextFrom_ = from;
    nextFound_ = std::min(c, clusters_);
    *next = nextFound_;
    return 0;
}

// From *c on, the first cluster that the L2 table of l1Index maps, or the
// first cluster after the table: entries that map nothing are passed over a
// piece of the table at a time.
int Qcow2Reader::NextInL2Table(uint64_t l1Index, uint64_t* c) {
    const uint64_t first = l1Index * l2Entries_;
    const uint64_t end = std::min(clusters_, first + l2Entries_);
    uint64_t l2 = 0;
    if (int rc = L2Offset(l1Index, &l2)) return rc;
    while (*c < end) {
        const uint64_t index = *c - first;
        const uint64_t piece = index / kPieceEntries;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kPieceEntries, l2Entries_ - piece * kPieceEntries));
        const uint64_t host = l2 + piece * kPieceEntries * 8;
        const uint64_t pieceEnd = first + (piece + 1) * kPieceEntries;
        const uint64_t* table = nullptr;
        if (HoleAt(host, count * 8)) {
            *c = pieceEnd;
            continue;
        }
        if (int rc = CachedTable(l2Cache_, host, count, &table)) return rc;
        size_t i = static_cast<size_t>(index - piece * kPieceEntries);
        while (i < count && !(table[i] & (kCompressed | kZero | kOffsetMask))) ++i;
        *c = first + piece * kPieceEntries + i;
        if (i == count) continue;
        // Checked as a read would check it.
        Mapping m;
        if (int rc = Lookup(*c, &m)) return rc;
        if (m.kind != Kind::Unallocated) return 0;
        ++*c;
    }
    *c = std::max(*c, end);
    return 0;
}

int Qcow2Reader::NextStored(uint64_t from, uint64_t* next) {
    uint64_t best = clusters_;
    for (Qcow2Reader* image = this; image; image = image->backing_.get()) {
        // In the clusters of each image, which may have a size of its own.
        const uint64_t offset = std::min(from, clusters_) * clusterSize_;
        uint64_t found = 0;
        if (int rc = image->NextMapped(offset / image->clusterSize_, &found)) return rc;
        if (found >= image->clusters_) continue;
        best = std::min(best, std::max(from, found * image->clusterSize_ / clusterSize_));
    }
    *next = best;
    return 0;
}

int Qcow2Reader::StoredInChain(uint64_t guestCluster, bool* stored) {
    *stored = false;
    for (Qcow2Reader* image = this; image; image = image->backing_.get()) {
        uint64_t offset = guestCluster * clusterSize_;
        if (offset >= image->capacity_) return 0;
        Mapping m;
        if (int rc = image->Lookup(offset / image->clusterSize_, &m)) return rc;
        if (m.kind != Kind::Unallocated) {
            *stored = true;
            return 0;
        }
    }
    return 0;
}

int Qcow2Reader::Supplier(uint64_t guestCluster, Qcow2Reader** supplier) {
    *supplier = nullptr;
    for (Qcow2Reader* image = this; image; image = image->backing_.get()) {
        uint64_t offset = guestCluster * clusterSize_;
        if (offset >= image->capacity_) return 0;
        Mapping m;
        if (int rc = image->Lookup(offset / image->clusterSize_, &m)) return rc;
        if (m.kind == Kind::Zero) return 0;
        if (m.kind != Kind::Unallocated) {
            *supplier = image;
            return 0;
        }
    }
    return 0;
}

int Qcow2Reader::ReadCompressed(const Mapping& m, uint8_t* cluster) {
    std::vector<uint8_t>& buf = scratch_->compressed;
    if (buf.size() < m.stored) buf.resize(m.stored);
    size_t got = 0;
    int rc = file_.Read(buf.data(), m.stored, m.host, &got);
    if (rc) return rc;
    if (inflater_.Decompress(buf.data(), got, cluster, clusterSize_) != 0) return EIO;
    return 0;
}

int Qcow2Reader::ReadFromBacking(uint64_t offset, uint8_t* buf, size_t size) {
    if (!backing_ || offset >= backing_->capacity()) {
        memset(buf, 0, size);
        return 0;
    }
    uint64_t inside = std::min<uint64_t>(size, backing_->capacity() - offset);
    int rc = backing_->Read(offset, buf, inside);
    if (rc) return rc;
    memset(buf + inside, 0, size - inside);
    return 0;
}

int Qcow2Reader::Read(uint64_t offset, void* out, size_t size) {
    if (offset > capacity_ || size > capacity_ - offset) return EINVAL;
    uint8_t* buf = static_cast<uint8_t*>(out);
    while (size > 0) {
        uint64_t cluster = offset >> clusterBits_;
        uint32_t inCluster = static_cast<uint32_t>(offset & (clusterSize_ - 1));
        Mapping m;
        int rc = Lookup(cluster, &m);
        if (rc) return rc;
        // Extend over following clusters that continue the same kind of run.
        size_t piece = std::min<uint64_t>(size, clusterSize_ - inCluster);
        while (piece < size && (m.kind == Kind::Data || m.kind == Kind::Unallocated || m.kind == Kind::Zero)) {
            Mapping next;
            uint64_t nextCluster = (offset + piece) >> clusterBits_;
            if ((rc = Lookup(nextCluster, &next))) return rc;
            if (next.kind != m.kind) break;
            if (m.kind == Kind::Data && next.host != m.host + (nextCluster - cluster) * clusterSize_) break;
            piece += std::min<uint64_t>(size - piece, clusterSize_);
        }
        switch (m.kind) {
        case Kind::Unallocated:
            rc = ReadFromBacking(offset, buf, piece);
            break;
        case Kind::Zero:
            memset(buf, 0, piece);
            break;
        case Kind::Data: {
            size_t got = 0;
            rc = file_.Read(buf, piece, m.host + inCluster, &got);
            if (!rc && got != piece) rc = EIO;
            break;
        }
        case Kind::Compressed: {
            std::vector<uint8_t>& whole = scratch_->cluster;
            if (whole.size() < clusterSize_) whole.resize(clusterSize_);
            rc = ReadCompressed(m, whole.data());
            if (!rc) memcpy(buf, whole.data() + inCluster, piece);
            break;
        }
        }
        if (rc) return rc;
        buf += piece;
        offset += piece;
        size -= piece;
    }
    return 0;
}

}  // namespace zelstore
