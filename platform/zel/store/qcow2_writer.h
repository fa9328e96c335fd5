// Writing a new qcow2 image (version 3, 64 KiB clusters, 16-bit refcounts):
// data clusters are appended as they come; L2 tables and refcount blocks are
// kept in small caches and written back when evicted; the L1 table, the
// refcount table and the header are written when the image is finished.
// Memory stays bounded whatever the image's size: a few MiB of tables and
// buffers, plus 8 bytes of L1 table per 512 MiB of capacity and 8 bytes of
// refcount table per 2 GiB of image file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "store/cluster_codec.h"
#include "store/image_file.h"
#include "store/qcow2_reader.h"

namespace zelstore {

struct Qcow2WriterOptions {
    uint64_t capacity = 0;
    // Backing file as the header names it (relative to the image's
    // directory), with backing format "qcow2"; empty for none.
    std::string backingName;
    // The opened backing chain, used to complete partial clusters.
    std::unique_ptr<Qcow2Reader> backing;
    bool compress = false;
    int compressLevel = 6;
    bool directIo = true;
    // Where to keep the checksums of the clusters the image stores (see
    // cluster_sums.h); empty for none.
    std::string sumsPath;
    // 16 (64 KiB) for every image of the engine; tests use small clusters to
    // reach many tables with little data.
    uint32_t clusterBits = 16;
};

class Qcow2Writer {
public:
    // Creates path (which must not exist). 0, or an error code.
    static int Create(const std::string& path, Qcow2WriterOptions options,
                      std::unique_ptr<Qcow2Writer>& writer);
    ~Qcow2Writer();

    // Writes size bytes at guest offset offset (within the capacity). Whole
    // 64 KiB clusters are the fast case; a partial cluster is completed from
    // what the image (or its backing chain) holds there. 0, or an error code;
    // after a failure every later call fails too.
    int Write(uint64_t offset, const void* data, size_t size);

    // Writes the metadata and the header and flushes the file. 0, or an
    // error code.
    int Finish();

    uint64_t capacity() const { return capacity_; }
    // Bytes of guest data stored in the file so far (compressed sizes for
    // compressed clusters).
    uint64_t storedBytes() const { return storedBytes_; }
    bool directIo() const { return file_.direct(); }

private:
    struct Table;
    class TableCache;

    Qcow2Writer();
    int Fail(int rc);

    uint64_t AllocateRaw(uint64_t clusters);
    int AllocateClusters(uint64_t clusters, uint64_t* host);
    int AddRef(uint64_t hostCluster, int delta);
    int ReleaseCompressed(uint64_t entry);

    int GetL2(uint64_t l1Index, bool create, Table** table);
    uint64_t L2Entry(Table* table, uint64_t guestCluster) const;
    void SetL2Entry(Table* table, uint64_t guestCluster, uint64_t entry);

    int WriteClusters(uint64_t firstCluster, const uint8_t* data, uint64_t count);
    int WriteCompressedCluster(uint64_t cluster, const uint8_t* data);
    int WritePartial(uint64_t cluster, uint32_t inCluster, const uint8_t* data, size_t size);
    int ReadOwnCluster(uint64_t cluster, uint8_t* out, bool* present);
    int AppendCompressed(const uint8_t* blob, size_t size, uint64_t* hostOffset);
    int FlushCompressed();

    int SetSum(uint64_t guestCluster, const uint8_t* data);
    int ClearSum(uint64_t guestCluster);

    int WriteL1(uint64_t* offset, uint64_t* clusters);
    int WriteRefcountTable(uint64_t* offset, uint64_t* clusters);
    int WriteHeader(uint64_t l1Offset, uint64_t refTableOffset, uint64_t refTableClusters);

    ImageFile file_;
    uint32_t clusterBits_ = 16;
    uint64_t clusterSize_ = 65536;
    uint64_t l2Entries_ = 8192;
    uint64_t refEntries_ = 32768;
    uint64_t capacity_ = 0;
    uint64_t guestClusters_ = 0;
    std::string backingName_;
    std::unique_ptr<Qcow2Reader> backing_;
    bool compress_ = false;
    std::unique_ptr<Deflater> deflater_;
    Inflater inflater_;

    uint64_t nextFree_ = 0;            // end of the allocated clusters
    std::vector<uint64_t> l1_;         // host offsets of L2 tables
    std::vector<uint64_t> refTable_;   // host offsets of refcount blocks
    std::unique_ptr<TableCache> l2Cache_;
    std::unique_ptr<TableCache> refCache_;
    ImageFile sumsFile_;                 // with sums: their file, and
    std::unique_ptr<TableCache> sumsCache_;  // pages of it by L1 index
    std::vector<bool> sumsPages_;        // pages in the file already

    AlignedBuffer clusterBuf_;         // one cluster for partial writes
    std::vector<uint8_t> blobBuf_;     // compressed output
    std::vector<uint8_t> readBuf_;     // compressed input
    AlignedBuffer packBuf_;            // the host cluster compressed data is packed into
    uint64_t packHost_ = 0;            // its offset, 0 while none
    uint32_t packUsed_ = 0;

    uint64_t storedBytes_ = 0;
    int failed_ = 0;
    bool finished_ = false;
};

}  // namespace zelstore
