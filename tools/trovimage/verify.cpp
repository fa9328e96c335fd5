// trovimage verify: every image of a recovery point read through its chain
// and checked against its stored index record and bitmap.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libzel.h"
#include "store/files.h"
#include "store/qcow2_reader.h"
#include "imagetool.h"

namespace trovimage {

namespace {

constexpr size_t kBatch = 64;  // clusters read at once
constexpr int kMaxReported = 5;

template <typename T>
T Field(const std::string& index, size_t offset) {
    T v;
    memcpy(&v, index.data() + offset, sizeof v);
    return v;
}

struct Index {
    uint64_t usedBlocks = 0, deviceSize = 0, start = 0, end = 0;
    uint32_t bitmapLength = 0;
    uint16_t blockSize = 0;
    uint8_t session[16] = {};
};

class ImageCheck {
public:
    ImageCheck(const std::string& point, const zelstore::ImageInfo& info) : point_(point), info_(info) {}

    // The number of problems found (each reported).
    int Run() {
        if (!LoadIndex() || !OpenChain()) return problems_;
        CheckIndex();
        if (!problems_) ReadAll();
        return problems_;
    }

private:
    void Report(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        Problem("%s/%s: %s", point_.c_str(), info_.name.c_str(), text);
        ++problems_;
    }

    bool LoadIndex() {
        std::string index;
        if (zelstore::ReadWholeFile(zelstore::ImageIndexPath(point_, info_.name), index) != 0 ||
            index.size() != ZEL_IMAGE_INDEX_SIZE) {
            Report("index record missing or not %d bytes", ZEL_IMAGE_INDEX_SIZE);
            return false;
        }
        index_.usedBlocks = Field<uint64_t>(index, ZEL_INDEX_USED_BLOCKS);
        index_.deviceSize = Field<uint64_t>(index, ZEL_INDEX_DEVICE_SIZE);
        index_.blockSize = Field<uint16_t>(index, ZEL_INDEX_BLOCK_SIZE);
        index_.bitmapLength = Field<uint32_t>(index, ZEL_INDEX_BITMAP_LEN);
        index_.start = Field<uint64_t>(index, ZEL_INDEX_BITMAP_START);
        index_.end = Field<uint64_t>(index, ZEL_INDEX_BITMAP_END);
        memcpy(index_.session, index.data() + ZEL_INDEX_SESSION_GUID, 16);
        std::string bitmap;
        if (zelstore::ReadWholeFile(zelstore::ImageBitmapPath(point_, info_.name), bitmap, 1ull << 31) != 0) {
            Report("bitmap missing");
            return false;
        }
        bitmap_.assign(bitmap.begin(), bitmap.end());
        return true;
    }

    bool OpenChain() {
        std::string why;
        if (zelstore::Qcow2Reader::Open(zelstore::ImagePath(point_, info_.name), reader_, &why) != 0) {
            Report("%s", why.c_str());
            return false;
        }
        // Every parent is a good image of a complete recovery point.
        std::string dir = point_;
        zelstore::ImageInfo image = info_;
        while (!image.parent.empty()) {
            std::string parentDir = zelstore::JoinPath(zelstore::DirName(dir), image.parentPoint);
            zelstore::ImageInfo parent;
            if (!zelstore::IsCompletePoint(parentDir) || zelstore::ReadImageInfo(parentDir, image.name, parent) != 0 ||
                parent.state != zelstore::ImageState::Good) {
                Report("parent %s is not a complete image", image.parent.c_str());
                return false;
            }
            dir = parentDir;
            image = parent;
        }
        return true;
    }

    bool Used(uint64_t block) const {
        if (block < index_.start) return true;  // ahead of the bitmap: always copied
        uint64_t bit = block - index_.start;
        if (block > index_.end || bit / 8 >= bitmap_.size()) return false;
        return (bitmap_[bit / 8] >> (bit % 8)) & 1;
    }

    void CheckIndex() {
        if (index_.deviceSize != info_.capacity || reader_->capacity() != info_.capacity)
            Report("device size %llu, image description %llu, qcow2 file %llu",
                   static_cast<unsigned long long>(index_.deviceSize),
                   static_cast<unsigned long long>(info_.capacity),
                   static_cast<unsigned long long>(reader_->capacity()));
        if (bitmap_.size() != index_.bitmapLength)
            Report("bitmap of %zu bytes, the index says %u", bitmap_.size(), index_.bitmapLength);
        static const uint8_t zero[16] = {};
        if (memcmp(index_.session, zero, 16) != 0 && memcmp(index_.session, info_.session, 16) != 0)
            Report("index names another session than the image");
        if (index_.bitmapLength == 0) return;
        if (index_.blockSize == 0 || 65536 % index_.blockSize != 0) {
            Report("block size %u", index_.blockSize);
            return;
        }
        if (index_.end < index_.start || (index_.end - index_.start) / 8 >= index_.bitmapLength)
            Report("bitmap covers blocks %llu-%llu in %u bytes", static_cast<unsigned long long>(index_.start),
                   static_cast<unsigned long long>(index_.end), index_.bitmapLength);
        uint64_t used = 0;
        for (uint64_t b = 0; b <= index_.end - index_.start && b / 8 < bitmap_.size(); ++b)
            used += (bitmap_[b / 8] >> (b % 8)) & 1;
        if (used != index_.usedBlocks)
            Report("bitmap marks %llu used blocks, the index counts %llu", static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(index_.usedBlocks));
    }

    // Blocks the bitmap calls free must not hold data in this image's own
    // clusters.
    void CheckFreeBlocks(uint64_t cluster, const uint8_t* data) {
        if (index_.bitmapLength == 0) return;
        zelstore::Qcow2Reader::Mapping m;
        if (reader_->Lookup(cluster, &m) != 0) return;
        if (m.kind != zelstore::Qcow2Reader::Kind::Data && m.kind != zelstore::Qcow2Reader::Kind::Compressed) return;
        const uint64_t clusterSize = reader_->clusterSize();
        const uint64_t bs = index_.blockSize;
        uint64_t first = cluster * clusterSize / bs;
        uint64_t count = std::min<uint64_t>(clusterSize, info_.capacity - cluster * clusterSize) / bs;
        for (uint64_t i = 0; i < count; ++i) {
            if (Used(first + i)) continue;
            const uint8_t* block = data + i * bs;
            if (block[0] == 0 && memcmp(block, block + 1, bs - 1) == 0) continue;
            if (++freeWithData_ <= kMaxReported)
                Report("free block %llu (byte %llu) holds data", static_cast<unsigned long long>(first + i),
                       static_cast<unsigned long long>((first + i) * bs));
        }
    }

    void ReadAll() {
        const uint64_t clusterSize = reader_->clusterSize();
        const uint64_t clusters = (info_.capacity + clusterSize - 1) / clusterSize;
        std::vector<uint8_t> buf(kBatch * clusterSize);
        Progress progress("verify", info_.capacity);
        for (uint64_t c = 0; c < clusters;) {
            bool stored = false;
            if (int rc = reader_->StoredInChain(c, &stored)) {
                Report("cluster %llu: %s", static_cast<unsigned long long>(c), strerror(rc));
                return;
            }
            if (!stored) {
                ++c;
                continue;
            }
            uint64_t n = 1;
            while (n < kBatch && c + n < clusters) {
                bool next = false;
                if (reader_->StoredInChain(c + n, &next) != 0 || !next) break;
                ++n;
            }
            uint64_t offset = c * clusterSize;
            size_t bytes = static_cast<size_t>(std::min<uint64_t>(n * clusterSize, info_.capacity - offset));
            if (int rc = reader_->Read(offset, buf.data(), bytes)) {
                Report("reading %zu bytes at %llu: %s", bytes, static_cast<unsigned long long>(offset), strerror(rc));
                return;
            }
            for (uint64_t i = 0; i < n; ++i) CheckFreeBlocks(c + i, buf.data() + i * clusterSize);
            read_ += bytes;
            c += n;
            progress.Advance(offset + bytes);
        }
        if (freeWithData_ > kMaxReported) Report("%llu free blocks hold data in all", static_cast<unsigned long long>(freeWithData_));
    }

public:
    uint64_t bytesRead() const { return read_; }

private:
    std::string point_;
    zelstore::ImageInfo info_;
    Index index_;
    std::vector<uint8_t> bitmap_;
    std::unique_ptr<zelstore::Qcow2Reader> reader_;
    uint64_t read_ = 0;
    uint64_t freeWithData_ = 0;
    int problems_ = 0;
};

}  // namespace

int Verify(const std::string& point) {
    zelstore::PointInfo info;
    if (zelstore::ReadPointInfo(point, info) != 0) {
        Problem("%s is no recovery point", point.c_str());
        return 1;
    }
    int problems = 0;
    if (info.state != zelstore::PointState::Closed) {
        Problem("%s is incomplete (%s)", point.c_str(), zelstore::PointStateText(info.state));
        ++problems;
    }
    std::vector<zelstore::ImageInfo> images;
    zelstore::ListImages(point, images);
    if (images.empty()) printf("%s holds no image\n", point.c_str());
    for (const auto& image : images) {
        if (image.state != zelstore::ImageState::Good) {
            Problem("%s/%s is %s", point.c_str(), image.name.c_str(), zelstore::ImageStateText(image.state));
            ++problems;
            continue;
        }
        ImageCheck check(point, image);
        int found = check.Run();
        problems += found;
        if (!found)
            printf("%s: ok (%s read through the chain)\n", image.name.c_str(), HumanSize(check.bytesRead()).c_str());
    }
    printf("%s: %s\n", point.c_str(), problems ? "PROBLEMS FOUND" : "verified");
    return problems ? 1 : 0;
}

}  // namespace trovimage
