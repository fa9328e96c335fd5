// Reading a qcow2 image and its chain of backing files: a cluster comes from
// the image itself, else from its backing file, else it reads as zeros.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "store/cluster_codec.h"
#include "store/image_file.h"

namespace zelstore {

class Qcow2Reader {
public:
    // How a guest cluster is stored in one image of the chain.
    enum class Kind { Unallocated, Zero, Data, Compressed };
    struct Mapping {
        Kind kind = Kind::Unallocated;
        uint64_t host = 0;       // Data: cluster offset; Compressed: byte offset
        uint32_t stored = 0;     // Compressed: bytes to read for the stream
    };

    // Opens path read-only with its backing chain (at most 64 images; a
    // relative backing name is taken from the image's directory). 0, or an
    // error code (errno, or EINVAL for an image this reader cannot use) with
    // the reason in *why.
    static int Open(const std::string& path, std::unique_ptr<Qcow2Reader>& reader,
                    std::string* why);

    ~Qcow2Reader();

    uint64_t capacity() const { return capacity_; }
    uint32_t clusterSize() const { return clusterSize_; }
    const std::string& path() const { return path_; }
    // The backing file as the header names it, and as opened (empty without).
    const std::string& backingName() const { return backingName_; }
    Qcow2Reader* backing() const { return backing_.get(); }

    // Reads size bytes at offset through the chain; the range must lie within
    // the capacity. 0, or an error code (EIO/EINVAL for damaged data).
    int Read(uint64_t offset, void* buf, size_t size);

    // The mapping of a guest cluster in this image alone. 0, or an error code.
    int Lookup(uint64_t guestCluster, Mapping* mapping);

    // Whether any image of the chain stores (or zeroes) the guest cluster;
    // false means it reads as zeros from nowhere. 0, or an error code.
    int StoredInChain(uint64_t guestCluster, bool* stored);

private:
    Qcow2Reader() = default;
    int Load(const std::string& path, int depth, std::string* why);
    int LoadL2(uint64_t l1Index, const uint64_t** table);
    int ReadCompressed(const Mapping& m, uint8_t* cluster);
    int ReadFromBacking(uint64_t offset, uint8_t* buf, size_t size);

    std::string path_;
    ImageFile file_;
    uint64_t fileSize_ = 0;
    uint64_t capacity_ = 0;
    uint32_t clusterBits_ = 16;
    uint32_t clusterSize_ = 65536;
    uint32_t l2Entries_ = 8192;
    std::vector<uint64_t> l1_;
    std::string backingName_;
    std::unique_ptr<Qcow2Reader> backing_;

    struct L2Slot {
        uint64_t l1Index = ~0ull;
        uint64_t lastUse = 0;
        std::vector<uint64_t> entries;
    };
    std::vector<L2Slot> l2Cache_;
    uint64_t useClock_ = 0;

    Inflater inflater_;
    std::vector<uint8_t> compressedBuf_;
    std::vector<uint8_t> clusterBuf_;
};

}  // namespace zelstore
