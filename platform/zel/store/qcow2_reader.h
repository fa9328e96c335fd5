// Reading a qcow2 image and its chain of backing files: a cluster comes from
// the image itself, else from its backing file, else it reads as zeros.
//
// Images come from destinations that other machines can write, so nothing
// read from one is trusted: a chain that comes back to one of its own files
// is refused, the chain is at most kMaxChain images deep, every table must
// lie inside its file, and memory stays small and fixed whatever the headers
// claim (the L1 and L2 tables are read piece by piece into small caches; the
// buffers for compressed clusters are shared by the whole chain).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "store/cluster_codec.h"
#include "store/image_file.h"

namespace zelstore {

class Qcow2Reader {
public:
    // Images in one chain, the top one included.
    static constexpr int kMaxChain = 64;

    // How a guest cluster is stored in one image of the chain.
    enum class Kind { Unallocated, Zero, Data, Compressed };
    struct Mapping {
        Kind kind = Kind::Unallocated;
        uint64_t host = 0;       // Data: cluster offset; Compressed: byte offset
        uint32_t stored = 0;     // Compressed: bytes to read for the stream
    };

    // Opens path read-only with its backing chain (a relative backing name
    // is taken from the image's directory). 0, or an error code (errno, or
    // EINVAL for an image this reader cannot use, ELOOP for a chain that
    // names one of its own files again or is too long) with the reason in
    // *why.
    static int Open(const std::string& path, std::unique_ptr<Qcow2Reader>& reader,
                    std::string* why);

    ~Qcow2Reader();

    uint64_t capacity() const { return capacity_; }
    uint32_t clusterSize() const { return clusterSize_; }
    const std::string& path() const { return path_; }
    // The backing file as the header names it, and as opened (empty without).
    const std::string& backingName() const { return backingName_; }
    Qcow2Reader* backing() const { return backing_.get(); }
    // The file's identity (device and inode).
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Reads size bytes at offset through the chain; the range must lie within
    // the capacity. 0, or an error code (EIO/EINVAL for damaged data).
    int Read(uint64_t offset, void* buf, size_t size);

    // The mapping of a guest cluster in this image alone. 0, or an error code.
    int Lookup(uint64_t guestCluster, Mapping* mapping);

    // The first guest cluster at or after from that any image of the chain
    // stores (or zeroes), or the image's number of clusters when none does.
    // Only the L2 tables that the L1 tables name are read, so the cost of a
    // walk follows what the files hold, not the capacity their headers
    // claim. 0, or an error code.
    int NextStored(uint64_t from, uint64_t* next);

    // Whether any image of the chain stores (or zeroes) the guest cluster;
    // false means it reads as zeros from nowhere. 0, or an error code.
    int StoredInChain(uint64_t guestCluster, bool* stored);

    // The image of the chain whose own cluster a read of the guest cluster
    // returns (Data or Compressed), or nullptr when it reads as zeros (a
    // zero cluster, or stored nowhere). 0, or an error code.
    int Supplier(uint64_t guestCluster, Qcow2Reader** image);

private:
    struct Scratch;
    struct TableSlot {
        uint64_t host = ~0ull;
        uint64_t lastUse = 0;
        std::vector<uint64_t> entries;
    };

    Qcow2Reader() = default;
    int Load(const std::string& path, std::vector<std::pair<dev_t, ino_t>>& chain,
             const std::shared_ptr<Scratch>& scratch, std::string* why);
    int ParseHeader(const uint8_t* header, size_t got, uint64_t* backingOffset,
                    uint32_t* backingSize, std::string* why);
    int CheckRefcountsAndSnapshots(const uint8_t* header, uint32_t version, std::string* why);
    // NextStored in this image alone, in its own clusters.
    int NextMapped(uint64_t from, uint64_t* next);
    int NextInL2Table(uint64_t l1Index, uint64_t* c);
    // Whether the file holds only a hole in [offset, offset + length).
    bool HoleAt(uint64_t offset, uint64_t length) const;
    int CachedTable(std::vector<TableSlot>& slots, uint64_t host, size_t count,
                    const uint64_t** table);
    int L2Offset(uint64_t l1Index, uint64_t* offset);
    int ReadCompressed(const Mapping& m, uint8_t* cluster);
    int ReadFromBacking(uint64_t offset, uint8_t* buf, size_t size);

    std::string path_;
    ImageFile file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t capacity_ = 0;
    uint32_t clusterBits_ = 16;
    uint32_t clusterSize_ = 65536;
    uint32_t l2Entries_ = 8192;
    uint64_t clusters_ = 0;     // guest clusters of the capacity
    uint64_t l1Size_ = 0;       // entries that cover the capacity
    uint64_t l1Offset_ = 0;
    std::string backingName_;
    std::unique_ptr<Qcow2Reader> backing_;

    // Pieces of the L1 and L2 tables, least recently used out.
    std::vector<TableSlot> l1Cache_;
    std::vector<TableSlot> l2Cache_;
    uint64_t useClock_ = 0;
    // The last walk of NextMapped: nothing mapped in [nextFrom_, nextFound_).
    uint64_t nextFrom_ = ~0ull;
    uint64_t nextFound_ = 0;

    Inflater inflater_;
    std::shared_ptr<Scratch> scratch_;
};

}  // namespace zelstore
