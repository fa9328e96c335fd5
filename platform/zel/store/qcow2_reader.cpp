// Reading qcow2 images through their backing chain.

#include "store/qcow2_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "store/files.h"
#include "store/qcow2_format.h"

namespace zelstore {

using namespace qcow2;

namespace {

constexpr int kMaxChain = 64;
constexpr size_t kL2CacheSlots = 8;
constexpr uint64_t kMaxL1Bytes = 32ull << 20;

int Reject(std::string* why, const std::string& path, const std::string& reason) {
    if (why) *why = path + ": " + reason;
    return EINVAL;
}

}  // namespace

Qcow2Reader::~Qcow2Reader() = default;

int Qcow2Reader::Open(const std::string& path, std::unique_ptr<Qcow2Reader>& reader,
                      std::string* why) {
    std::unique_ptr<Qcow2Reader> r(new Qcow2Reader());
    int rc = r->Load(path, 0, why);
    if (rc) return rc;
    reader = std::move(r);
    return 0;
}

int Qcow2Reader::Load(const std::string& path, int depth, std::string* why) {
    if (depth >= kMaxChain) return Reject(why, path, "backing chain too long");
    path_ = path;
    int rc = file_.OpenRead(path);
    if (rc) {
        if (why) *why = path + ": " + strerror(rc);
        return rc;
    }
    posix_fadvise(file_.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if ((rc = file_.Size(&fileSize_))) return rc;

    uint8_t header[kHeaderLength] = {};
    size_t got = 0;
    if ((rc = file_.Read(header, sizeof header, 0, &got))) return rc;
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

    uint64_t l1Size = LoadBE32(header + kOffL1Size);
    uint64_t l1Offset = LoadBE64(header + kOffL1TableOffset);
    uint64_t clusters = (capacity_ + clusterSize_ - 1) / clusterSize_;
    uint64_t needed = (clusters + l2Entries_ - 1) / l2Entries_;
    if (l1Size < needed || l1Size * 8 > kMaxL1Bytes) return Reject(why, path, "bad L1 table size");
    if (l1Size && (l1Offset % clusterSize_ || l1Offset + l1Size * 8 > fileSize_))
        return Reject(why, path, "bad L1 table offset");
    l1_.assign(l1Size, 0);
    if (l1Size) {
        std::vector<uint8_t> raw(l1Size * 8);
        if ((rc = file_.Read(raw.data(), raw.size(), l1Offset, &got))) return rc;
        if (got != raw.size()) return Reject(why, path, "short L1 table");
        for (uint64_t i = 0; i < l1Size; ++i) {
            l1_[i] = LoadBE64(raw.data() + 8 * i) & kOffsetMask;
            if (l1_[i] % clusterSize_ || l1_[i] + clusterSize_ > fileSize_)
                return Reject(why, path, "bad L2 table offset");
        }
    }

    uint64_t backingOffset = LoadBE64(header + kOffBackingFileOffset);
    uint32_t backingSize = LoadBE32(header + kOffBackingFileSize);
    if (backingOffset) {
        if (backingSize == 0 || backingSize > 1023 || backingOffset + backingSize > clusterSize_)
            return Reject(why, path, "bad backing file name");
        backingName_.resize(backingSize);
        if ((rc = file_.Read(backingName_.data(), backingSize, backingOffset, &got))) return rc;
        if (got != backingSize) return Reject(why, path, "short backing file name");
        std::string backingPath =
            backingName_[0] == '/' ? backingName_ : JoinPath(DirName(path), backingName_);
        backing_.reset(new Qcow2Reader());
        if ((rc = backing_->Load(backingPath, depth + 1, why))) return rc;
    }

    l2Cache_.resize(kL2CacheSlots);
    compressedBuf_.resize(2 * clusterSize_ + 512);
    clusterBuf_.resize(clusterSize_);
    return 0;
}

int Qcow2Reader::LoadL2(uint64_t l1Index, const uint64_t** table) {
    L2Slot* victim = &l2Cache_[0];
    for (L2Slot& slot : l2Cache_) {
        if (slot.l1Index == l1Index) {
            slot.lastUse = ++useClock_;
            *table = slot.entries.data();
            return 0;
        }
        if (slot.lastUse < victim->lastUse) victim = &slot;
    }
    std::vector<uint8_t> raw(clusterSize_);
    size_t got = 0;
    int rc = file_.Read(raw.data(), raw.size(), l1_[l1Index], &got);
    if (rc) return rc;
    if (got != raw.size()) return EIO;
    victim->entries.resize(l2Entries_);
    for (uint32_t i = 0; i < l2Entries_; ++i) victim->entries[i] = LoadBE64(raw.data() + 8 * i);
    victim->l1Index = l1Index;
    victim->lastUse = ++useClock_;
    *table = victim->entries.data();
    return 0;
}

int Qcow2Reader::Lookup(uint64_t guestCluster, Mapping* m) {
    *m = Mapping();
    uint64_t l1Index = guestCluster / l2Entries_;
    if (l1Index >= l1_.size() || l1_[l1Index] == 0) return 0;
    const uint64_t* table = nullptr;
    int rc = LoadL2(l1Index, &table);
    if (rc) return rc;
    uint64_t entry = table[guestCluster % l2Entries_];
    if (entry & kCompressed) {
        uint32_t shift = CompressedShift(clusterBits_);
        uint64_t offset = entry & ((1ull << shift) - 1);
        uint64_t sectors = (entry & ~(kCompressed | kCopied)) >> shift;
        uint64_t stored = (sectors + 1) * 512 - (offset & 511);
        if (offset >= fileSize_ || stored > compressedBuf_.size()) return EIO;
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
    if (host % clusterSize_ || host + clusterSize_ > fileSize_) return EIO;
    m->kind = Kind::Data;
    m->host = host;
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

int Qcow2Reader::ReadCompressed(const Mapping& m, uint8_t* cluster) {
    size_t got = 0;
    int rc = file_.Read(compressedBuf_.data(), m.stored, m.host, &got);
    if (rc) return rc;
    if (inflater_.Decompress(compressedBuf_.data(), got, cluster, clusterSize_) != 0) return EIO;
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
        case Kind::Compressed:
            rc = ReadCompressed(m, clusterBuf_.data());
            if (!rc) memcpy(buf, clusterBuf_.data() + inCluster, piece);
            break;
        }
        if (rc) return rc;
        buf += piece;
        offset += piece;
        size -= piece;
    }
    return 0;
}

}  // namespace zelstore
