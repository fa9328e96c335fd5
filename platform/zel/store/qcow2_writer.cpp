// Writing new qcow2 images.

#include "store/qcow2_writer.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "store/cluster_sums.h"
#include "store/qcow2_format.h"

namespace zelstore {

using namespace qcow2;

namespace {

constexpr size_t kL2CacheSlots = 32;   // 2 MiB of L2 tables: 16 GiB of guest space
constexpr size_t kRefCacheSlots = 8;
constexpr size_t kSumsCacheSlots = 4;
constexpr uint64_t kBatchClusters = 64;
constexpr uint64_t kMaxL1Bytes = 32ull << 20;

bool IsZero(const uint8_t* p, size_t size) {
    // OR whole blocks together so the loop vectorises; stop at the first
    // block holding data.
    constexpr size_t kBlock = 256;
    size_t i = 0;
    for (; i + kBlock <= size; i += kBlock) {
        uint64_t acc = 0;
        for (size_t j = 0; j < kBlock; j += 8) {
            uint64_t w;
            memcpy(&w, p + i + j, 8);
            acc |= w;
        }
        if (acc) return false;
    }
    for (; i < size; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

struct Qcow2Writer::Table {
    uint64_t key = ~0ull;
    uint64_t host = 0;
    uint64_t lastUse = 0;
    bool dirty = false;
    AlignedBuffer data;
};

// Cluster-sized metadata tables (L2 tables or refcount blocks), least
// recently used first out; dirty tables are written back when evicted.
class Qcow2Writer::TableCache {
public:
    TableCache(ImageFile* file, size_t slots, uint64_t clusterSize)
        : file_(file), slots_(slots), clusterSize_(clusterSize) {}

    Table* Find(uint64_t key) {
        for (Table& t : slots_) {
            if (t.key == key) {
                t.lastUse = ++clock_;
                return &t;
            }
        }
        return nullptr;
    }

    // Takes a slot for key at host; loads it from the file, or zeroes it for
    // a new table (which starts dirty).
    int Insert(uint64_t key, uint64_t host, bool load, Table** out) {
        Table* victim = &slots_[0];
        for (Table& t : slots_) {
            if (t.key == ~0ull) {
                victim = &t;
                break;
            }
            if (t.lastUse < victim->lastUse) victim = &t;
        }
        if (int rc = WriteBack(*victim)) return rc;
        if (!victim->data) victim->data = AlignedBuffer(clusterSize_);
        if (!victim->data) return ENOMEM;
        victim->key = ~0ull;
        if (load) {
            size_t got = 0;
            if (int rc = file_->Read(victim->data.data(), clusterSize_, host, &got)) return rc;
            if (got != clusterSize_) return EIO;
        } else {
            memset(victim->data.data(), 0, clusterSize_);
        }
        victim->key = key;
        victim->host = host;
        victim->dirty = !load;
        victim->lastUse = ++clock_;
        *out = victim;
        return 0;
    }

    int FlushAll() {
        for (Table& t : slots_)
            if (int rc = WriteBack(t)) return rc;
        return 0;
    }

private:
    int WriteBack(Table& t) {
        if (t.key == ~0ull || !t.dirty) return 0;
        if (int rc = file_->Write(t.data.data(), clusterSize_, t.host)) return rc;
        t.dirty = false;
        return 0;
    }

    ImageFile* file_;
    std::vector<Table> slots_;
    uint64_t clusterSize_;
    uint64_t clock_ = 0;
};

Qcow2Writer::Qcow2Writer() = default;
Qcow2Writer::~Qcow2Writer() = default;

int Qcow2Writer::Create(const std::string& path, Qcow2WriterOptions options,
                        std::unique_ptr<Qcow2Writer>& writer) {
    if (options.capacity == 0) return EINVAL;
    if (options.backingName.size() > 1023) return ENAMETOOLONG;
    if (options.clusterBits < 10 || options.clusterBits > 21) return EINVAL;
    std::unique_ptr<Qcow2Writer> w(new Qcow2Writer());
    w->clusterBits_ = options.clusterBits;
    w->clusterSize_ = 1ull << options.clusterBits;
    w->l2Entries_ = w->clusterSize_ / 8;
    w->refEntries_ = w->clusterSize_ * 8 / (1u << kRefcountOrder);
    w->capacity_ = options.capacity;
    w->guestClusters_ = (options.capacity + w->clusterSize_ - 1) / w->clusterSize_;
    uint64_t l1Size = (w->guestClusters_ + w->l2Entries_ - 1) / w->l2Entries_;
    if (l1Size * 8 > kMaxL1Bytes) return EFBIG;
    w->backingName_ = options.backingName;
    w->backing_ = std::move(options.backing);
    w->compress_ = options.compress;
    if (w->compress_) {
        w->deflater_ = std::make_unique<Deflater>(options.compressLevel);
        w->blobBuf_.resize(w->clusterSize_);
        w->readBuf_.resize(2 * w->clusterSize_ + 512);
        w->packBuf_ = AlignedBuffer(w->clusterSize_);
        if (!w->packBuf_) return ENOMEM;
    }
    w->clusterBuf_ = AlignedBuffer(w->clusterSize_);
    if (!w->clusterBuf_) return ENOMEM;
    w->l1_.assign(l1Size, 0);
    if (int rc = w->file_.Create(path, options.directIo)) return rc;
    w->l2Cache_ = std::make_unique<TableCache>(&w->file_, kL2CacheSlots, w->clusterSize_);
    w->refCache_ = std::make_unique<TableCache>(&w->file_, kRefCacheSlots, w->clusterSize_);
    if (!options.sumsPath.empty()) {
        if (int rc = w->sumsFile_.Create(options.sumsPath, false)) return rc;
        w->sumsCache_ = std::make_unique<TableCache>(&w->sumsFile_, kSumsCacheSlots, w->clusterSize_);
        w->sumsPages_.assign(l1Size, false);
    }
    // Cluster 0 holds the header, written when the image is finished.
    uint64_t header = 0;
    if (int rc = w->AllocateClusters(1, &header)) return rc;
    writer = std::move(w);
    return 0;
}

int Qcow2Writer::Fail(int rc) {
    if (rc && !failed_) failed_ = rc;
    return rc;
}

uint64_t Qcow2Writer::AllocateRaw(uint64_t clusters) {
    uint64_t host = nextFree_;
    nextFree_ += clusters * clusterSize_;
    return host;
}

int Qcow2Writer::AllocateClusters(uint64_t clusters, uint64_t* host) {
    *host = AllocateRaw(clusters);
    for (uint64_t i = 0; i < clusters; ++i)
        if (int rc = AddRef(*host / clusterSize_ + i, 1)) return rc;
    return 0;
}

int Qcow2Writer::AddRef(uint64_t hostCluster, int delta) {
    uint64_t block = hostCluster / refEntries_;
    if (block >= refTable_.size()) refTable_.resize(block + 1, 0);
    Table* t = refCache_->Find(block);
    if (!t && refTable_[block] == 0) {
        // A new refcount block, counted in itself or in the next block.
        uint64_t host = AllocateRaw(1);
        refTable_[block] = host;
        if (int rc = refCache_->Insert(block, host, false, &t)) return rc;
        if (int rc = AddRef(host / clusterSize_, 1)) return rc;
        t = refCache_->Find(block);
    }
    if (!t) {
        if (int rc = refCache_->Insert(block, refTable_[block], true, &t)) return rc;
    }
    uint8_t* slot = t->data.data() + 2 * (hostCluster % refEntries_);
    int value = LoadBE16(slot) + delta;
    if (value < 0 || value > 0xFFFF) return EOVERFLOW;
    StoreBE16(slot, static_cast<uint16_t>(value));
    t->dirty = true;
    return 0;
}

int Qcow2Writer::GetL2(uint64_t l1Index, bool create, Table** table) {
    *table = l2Cache_->Find(l1Index);
    if (*table) return 0;
    if (l1_[l1Index]) return l2Cache_->Insert(l1Index, l1_[l1Index], true, table);
    if (!create) return 0;
    uint64_t host = 0;
    if (int rc = AllocateClusters(1, &host)) return rc;
    l1_[l1Index] = host;
    return l2Cache_->Insert(l1Index, host, false, table);
}

uint64_t Qcow2Writer::L2Entry(Table* table, uint64_t guestCluster) const {
    if (!table) return 0;
    return LoadBE64(table->data.data() + 8 * (guestCluster % l2Entries_));
}

void Qcow2Writer::SetL2Entry(Table* table, uint64_t guestCluster, uint64_t entry) {
    StoreBE64(table->data.data() + 8 * (guestCluster % l2Entries_), entry);
    table->dirty = true;
}

// The checksum of a cluster the image now stores (its bytes within the
// capacity), or none for a cluster it no longer stores data for.
int Qcow2Writer::SetSum(uint64_t guestCluster, const uint8_t* data) {
    if (!sumsCache_) return 0;
    const uint64_t inside = std::min<uint64_t>(clusterSize_, capacity_ - guestCluster * clusterSize_);
    const uint64_t sum = data ? ClusterSum(data, static_cast<size_t>(inside)) : 0;
    const uint64_t page = guestCluster / l2Entries_;
    Table* t = sumsCache_->Find(page);
    if (!t) {
        if (!sum && !sumsPages_[page]) return 0;
        if (int rc = sumsCache_->Insert(page, page * clusterSize_, sumsPages_[page], &t)) return rc;
        sumsPages_[page] = true;
    }
    StoreBE64(t->data.data() + 8 * (guestCluster % l2Entries_), sum);
    t->dirty = true;
    return 0;
}

int Qcow2Writer::ClearSum(uint64_t guestCluster) { return SetSum(guestCluster, nullptr); }

int Qcow2Writer::ReleaseCompressed(uint64_t entry) {
    uint32_t shift = CompressedShift(clusterBits_);
    uint64_t offset = entry & ((1ull << shift) - 1);
    uint64_t sectors = (entry & ~(kCompressed | kCopied)) >> shift;
    uint64_t first = offset / clusterSize_;
    uint64_t last = ((offset >> 9) + sectors) * 512 / clusterSize_;
    for (uint64_t c = first; c <= last; ++c)
        if (int rc = AddRef(c, -1)) return rc;
    return 0;
}

int Qcow2Writer::Write(uint64_t offset, const void* data, size_t size) {
    if (failed_) return failed_;
    if (finished_) return EINVAL;
    if (offset > capacity_ || size > capacity_ - offset) return EINVAL;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        uint64_t cluster = offset / clusterSize_;
        uint32_t inCluster = static_cast<uint32_t>(offset % clusterSize_);
        int rc = 0;
        size_t done = 0;
        if (inCluster == 0 && size >= clusterSize_) {
            uint64_t count = std::min<uint64_t>(size / clusterSize_, kBatchClusters);
            rc = compress_ ? 0 : WriteClusters(cluster, p, count);
            if (compress_) {
                for (uint64_t i = 0; i < count && !rc; ++i)
                    rc = WriteCompressedCluster(cluster + i, p + i * clusterSize_);
            }
            done = count * clusterSize_;
        } else {
            done = std::min<size_t>(size, clusterSize_ - inCluster);
            rc = WritePartial(cluster, inCluster, p, done);
        }
        if (rc) return Fail(rc);
        p += done;
        offset += done;
        size -= done;
    }
    return 0;
}

// Whole clusters, uncompressed: new clusters are allocated in one contiguous
// run and written with as few calls as possible; clusters the image already
// holds are overwritten in place.
int Qcow2Writer::WriteClusters(uint64_t first, const uint8_t* data, uint64_t count) {
    enum class Action { InPlace, New, Zero, Skip };
    struct Plan {
        Action action;
        uint64_t host;
        uint64_t old;
    };
    std::vector<Plan> plan(count);
    const bool hasBacking = backing_ != nullptr;

    uint64_t fresh = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t cluster = first + i;
        Table* l2 = nullptr;
        if (int rc = GetL2(cluster / l2Entries_, false, &l2)) return rc;
        uint64_t entry = L2Entry(l2, cluster);
        const uint8_t* src = data + i * clusterSize_;
        bool standard = !(entry & kCompressed) && (entry & kOffsetMask);
        if (standard) {
            plan[i] = {Action::InPlace, entry & kOffsetMask, entry};
        } else if (IsZero(src, clusterSize_)) {
            plan[i] = {hasBacking || entry ? Action::Zero : Action::Skip, 0, entry};
        } else {
            plan[i] = {Action::New, 0, entry};
            ++fresh;
        }
    }
    // L2 tables first, so that the new data clusters stay contiguous.
    for (uint64_t i = 0; i < count; ++i) {
        if (plan[i].action == Action::InPlace || plan[i].action == Action::Skip) continue;
        Table* l2 = nullptr;
        if (int rc = GetL2((first + i) / l2Entries_, true, &l2)) return rc;
    }
    uint64_t base = 0;
    if (fresh)
        if (int rc = AllocateClusters(fresh, &base)) return rc;
    for (uint64_t i = 0, next = base; i < count; ++i)
        if (plan[i].action == Action::New) {
            plan[i].host = next;
            next += clusterSize_;
        }

    // Write runs of clusters that are contiguous both in the guest and in the file.
    for (uint64_t i = 0; i < count;) {
        if (plan[i].action != Action::New && plan[i].action != Action::InPlace) {
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < count && (plan[j].action == Action::New || plan[j].action == Action::InPlace) &&
               plan[j].host == plan[j - 1].host + clusterSize_)
            ++j;
        if (int rc = file_.Write(data + i * clusterSize_, (j - i) * clusterSize_, plan[i].host))
            return rc;
        i = j;
    }

    for (uint64_t i = 0; i < count; ++i) {
        uint64_t cluster = first + i;
        const Plan& step = plan[i];
        if (step.action == Action::InPlace || step.action == Action::Skip) continue;
        Table* l2 = nullptr;
        if (int rc = GetL2(cluster / l2Entries_, true, &l2)) return rc;
        if (step.old & kCompressed)
            if (int rc = ReleaseCompressed(step.old)) return rc;
        SetL2Entry(l2, cluster, step.action == Action::New ? (step.host | kCopied) : kZero);
        if (step.action == Action::New) storedBytes_ += clusterSize_;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const Action action = plan[i].action;
        if (action == Action::Skip) continue;
        int rc = action == Action::Zero ? ClearSum(first + i) : SetSum(first + i, data + i * clusterSize_);
        if (rc) return rc;
    }
    return 0;
}

int Qcow2Writer::WriteCompressedCluster(uint64_t cluster, const uint8_t* data) {
    Table* l2 = nullptr;
    if (int rc = GetL2(cluster / l2Entries_, false, &l2)) return rc;
    uint64_t entry = L2Entry(l2, cluster);
    bool standard = !(entry & kCompressed) && (entry & kOffsetMask);
    if (standard || IsZero(data, clusterSize_)) return WriteClusters(cluster, data, 1);

    // Room for the stream: it must stay below one cluster less a sector to
    // be worth it.
    long size = deflater_->Compress(data, clusterSize_, blobBuf_.data(), clusterSize_ - 512);
    if (size < 0) return EIO;
    if (size == 0) return WriteClusters(cluster, data, 1);
    if (int rc = GetL2(cluster / l2Entries_, true, &l2)) return rc;
    uint64_t host = 0;
    if (int rc = AppendCompressed(blobBuf_.data(), static_cast<size_t>(size), &host)) return rc;
    // The table may have been evicted by the allocations above.
    if (int rc = GetL2(cluster / l2Entries_, true, &l2)) return rc;
    if (entry & kCompressed)
        if (int rc = ReleaseCompressed(entry)) return rc;
    uint64_t sectors = ((host + static_cast<uint64_t>(size) - 1) >> 9) - (host >> 9);
    SetL2Entry(l2, cluster, kCompressed | (sectors << CompressedShift(clusterBits_)) | host);
    storedBytes_ += static_cast<uint64_t>(size);
    return SetSum(cluster, data);
}

// Packs a compressed stream into the current host cluster; a stream that
// does not fit continues in the next cluster when that one is free to take,
// else it starts a new cluster.
int Qcow2Writer::AppendCompressed(const uint8_t* blob, size_t size, uint64_t* hostOffset) {
    if (packHost_ && packUsed_ + size > clusterSize_) {
        if (packUsed_ < clusterSize_ && nextFree_ == packHost_ + clusterSize_) {
            size_t head = clusterSize_ - packUsed_;
            memcpy(packBuf_.data() + packUsed_, blob, head);
            *hostOffset = packHost_ + packUsed_;
            if (int rc = AddRef(packHost_ / clusterSize_, 1)) return rc;
            if (int rc = file_.Write(packBuf_.data(), clusterSize_, packHost_)) return rc;
            packHost_ = AllocateRaw(1);
            memset(packBuf_.data(), 0, clusterSize_);
            memcpy(packBuf_.data(), blob + head, size - head);
            packUsed_ = static_cast<uint32_t>(size - head);
            return AddRef(packHost_ / clusterSize_, 1);
        }
        if (int rc = FlushCompressed()) return rc;
        packHost_ = 0;
    }
    if (!packHost_) {
        packHost_ = AllocateRaw(1);
        packUsed_ = 0;
        memset(packBuf_.data(), 0, clusterSize_);
    }
    memcpy(packBuf_.data() + packUsed_, blob, size);
    *hostOffset = packHost_ + packUsed_;
    packUsed_ += static_cast<uint32_t>(size);
    return AddRef(packHost_ / clusterSize_, 1);
}

int Qcow2Writer::FlushCompressed() {
    if (!packHost_) return 0;
    return file_.Write(packBuf_.data(), clusterSize_, packHost_);
}

// What the image itself holds for a cluster (present) or nothing.
int Qcow2Writer::ReadOwnCluster(uint64_t cluster, uint8_t* out, bool* present) {
    *present = false;
    Table* l2 = nullptr;
    if (int rc = GetL2(cluster / l2Entries_, false, &l2)) return rc;
    uint64_t entry = L2Entry(l2, cluster);
    if (entry & kCompressed) {
        // The stream may still sit in the packing buffer.
        if (int rc = FlushCompressed()) return rc;
        uint32_t shift = CompressedShift(clusterBits_);
        uint64_t offset = entry & ((1ull << shift) - 1);
        uint64_t sectors = (entry & ~(kCompressed | kCopied)) >> shift;
        size_t stored = static_cast<size_t>((sectors + 1) * 512 - (offset & 511));
        size_t got = 0;
        if (int rc = file_.Read(readBuf_.data(), stored, offset, &got)) return rc;
        if (inflater_.Decompress(readBuf_.data(), got, out, clusterSize_) != 0) return EIO;
        *present = true;
    } else if (entry & kZero) {
        memset(out, 0, clusterSize_);
        *present = true;
    } else if (entry & kOffsetMask) {
        size_t got = 0;
        if (int rc = file_.Read(out, clusterSize_, entry & kOffsetMask, &got)) return rc;
        if (got != clusterSize_) return EIO;
        *present = true;
    }
    return 0;
}

int Qcow2Writer::WritePartial(uint64_t cluster, uint32_t inCluster, const uint8_t* data, size_t size) {
    uint8_t* buf = clusterBuf_.data();
    bool present = false;
    if (int rc = ReadOwnCluster(cluster, buf, &present)) return rc;
    if (!present) {
        uint64_t start = cluster * clusterSize_;
        memset(buf, 0, clusterSize_);
        if (backing_ && start < backing_->capacity()) {
            uint64_t inside = std::min<uint64_t>(clusterSize_, backing_->capacity() - start);
            if (int rc = backing_->Read(start, buf, inside)) return rc;
        }
    }
    memcpy(buf + inCluster, data, size);
    return compress_ ? WriteCompressedCluster(cluster, buf) : WriteClusters(cluster, buf, 1);
}

int Qcow2Writer::WriteL1(uint64_t* offset, uint64_t* clusters) {
    *clusters = (l1_.size() * 8 + clusterSize_ - 1) / clusterSize_;
    if (int rc = AllocateClusters(*clusters, offset)) return rc;
    AlignedBuffer raw(*clusters * clusterSize_);
    if (!raw) return ENOMEM;
    for (size_t i = 0; i < l1_.size(); ++i)
        StoreBE64(raw.data() + 8 * i, l1_[i] ? (l1_[i] | kCopied) : 0);
    return file_.Write(raw.data(), raw.size(), *offset);
}

int Qcow2Writer::WriteRefcountTable(uint64_t* offset, uint64_t* clusters) {
    // Size the table for the file as it will be once the table itself and
    // the refcount blocks it may need are allocated.
    uint64_t used = nextFree_ / clusterSize_;
    uint64_t tableClusters = 1;
    for (;;) {
        uint64_t blocks = (used + tableClusters + 2 + refEntries_ - 1) / refEntries_;
        if (blocks * 8 <= tableClusters * clusterSize_) break;
        ++tableClusters;
    }
    if (int rc = AllocateClusters(tableClusters, offset)) return rc;
    if (refTable_.size() * 8 > tableClusters * clusterSize_) return EOVERFLOW;
    if (int rc = refCache_->FlushAll()) return rc;
    AlignedBuffer raw(tableClusters * clusterSize_);
    if (!raw) return ENOMEM;
    for (size_t i = 0; i < refTable_.size(); ++i) StoreBE64(raw.data() + 8 * i, refTable_[i]);
    *clusters = tableClusters;
    return file_.Write(raw.data(), raw.size(), *offset);
}

int Qcow2Writer::WriteHeader(uint64_t l1Offset, uint64_t refTableOffset, uint64_t refTableClusters) {
    AlignedBuffer header(clusterSize_);
    if (!header) return ENOMEM;
    uint8_t* h = header.data();
    StoreBE32(h + kOffMagic, kMagic);
    StoreBE32(h + kOffVersion, kVersion);
    StoreBE32(h + kOffClusterBits, clusterBits_);
    StoreBE64(h + kOffSize, capacity_);
    StoreBE32(h + kOffCryptMethod, 0);
    StoreBE32(h + kOffL1Size, static_cast<uint32_t>(l1_.size()));
    StoreBE64(h + kOffL1TableOffset, l1Offset);
    StoreBE64(h + kOffRefcountTableOffset, refTableOffset);
    StoreBE32(h + kOffRefcountTableClusters, static_cast<uint32_t>(refTableClusters));
    StoreBE32(h + kOffRefcountOrder, kRefcountOrder);
    StoreBE32(h + kOffHeaderLength, kHeaderLength);
    size_t pos = kHeaderLength;
    if (!backingName_.empty()) {
        static const char kFormat[] = "qcow2";
        StoreBE32(h + pos, kExtBackingFormat);
        StoreBE32(h + pos + 4, sizeof kFormat - 1);
        memcpy(h + pos + 8, kFormat, sizeof kFormat - 1);
        pos += 8 + ((sizeof kFormat - 1 + 7) & ~size_t(7));
    }
    StoreBE32(h + pos, kExtEnd);
    StoreBE32(h + pos + 4, 0);
    pos += 8;
    if (!backingName_.empty()) {
        StoreBE64(h + kOffBackingFileOffset, pos);
        StoreBE32(h + kOffBackingFileSize, static_cast<uint32_t>(backingName_.size()));
        memcpy(h + pos, backingName_.data(), backingName_.size());
    }
    return file_.Write(h, clusterSize_, 0);
}

int Qcow2Writer::Finish() {
    if (failed_) return failed_;
    if (finished_) return 0;
    uint64_t l1Offset = 0, l1Clusters = 0, refOffset = 0, refClusters = 0;
    int rc = FlushCompressed();
    if (!rc) rc = l2Cache_->FlushAll();
    if (!rc) rc = WriteL1(&l1Offset, &l1Clusters);
    if (!rc) rc = WriteRefcountTable(&refOffset, &refClusters);
    if (!rc) rc = WriteHeader(l1Offset, refOffset, refClusters);
    if (!rc) rc = file_.Sync();
    if (!rc && sumsCache_) rc = sumsCache_->FlushAll();
    if (!rc && sumsCache_) rc = sumsFile_.Sync();
    if (rc) return Fail(rc);
    finished_ = true;
    file_.Close();
    sumsFile_.Close();
    return 0;
}

}  // namespace zelstore
