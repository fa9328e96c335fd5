// trovimage verify: every image of a recovery point read through its chain
// and checked against its stored index record and bitmap.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "libzel.h"
#include "store/cluster_sums.h"
#include "store/files.h"
#include "store/image_index.h"
#include "store/qcow2_reader.h"
#include "imagetool.h"

namespace trovimage {

namespace {

constexpr uint64_t kBatchBytes = 4u << 20;  // read at once
constexpr int kMaxReported = 5;

class ImageCheck {
public:
    ImageCheck(const std::string& point, const zelstore::ImageInfo& info) : point_(point), info_(info) {}

    // The number of problems found (each reported).
    int Run() {
        if (!LoadIndex() || !ChainOfDescriptions() || !OpenChain() || !OpenSums()) return problems_;
        CheckIndex();
        if (problems_) return problems_;
        ReadAll();
        for (size_t level = 0; level < levels_.size() && !problems_; ++level) CheckRecordedClusters(level);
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
        std::string why;
        if (zelstore::ReadStoredIndex(point_, info_.name, info_.capacity, index_, &why) != 0) {
            Report("%s", why.c_str());
            return false;
        }
        return true;
    }

    // The recovery points of the image's chain as the descriptions name
    // them: each parent a complete, earlier recovery point beside this one
    // with a good image of the same name and capacity. Numbers that only go
    // down end the walk whatever the descriptions say.
    bool ChainOfDescriptions() {
        chain_.assign(1, {point_, info_});
        zelstore::ImageInfo image = info_;
        while (!image.parent.empty()) {
            const std::string dir = chain_.back().dir;
            uint32_t own = 0, number = 0;
            const std::string expected = "../" + image.parentPoint + "/" + info_.name + ".qcow2";
            if (!zelstore::ParseRecoveryPointEntry(zelstore::BaseName(dir), &own) ||
                !zelstore::ParseRecoveryPointEntry(image.parentPoint, &number) || number >= own ||
                image.parent != expected) {
                Report("%s names the parent %s in %s: not an image of an earlier recovery point",
                       zelstore::BaseName(dir).c_str(), image.parent.c_str(), image.parentPoint.c_str());
                return false;
            }
            if (chain_.size() >= static_cast<size_t>(zelstore::Qcow2Reader::kMaxChain)) {
                Report("chain of more than %d images", zelstore::Qcow2Reader::kMaxChain);
                return false;
            }
            std::string parentDir = zelstore::JoinPath(zelstore::DirName(dir), image.parentPoint);
            zelstore::PointInfo point;
            zelstore::ImageInfo parent;
            const std::string state = zelstore::JoinPath(parentDir, zelstore::kStateFile);
            const std::string description = zelstore::ImageInfoPath(parentDir, info_.name);
            int rc = zelstore::ReadPointInfo(parentDir, point);
            if (rc && rc != ENOENT) {
                Report("parent %s: %s", state.c_str(), zelstore::ReadProblem(state, rc).c_str());
                return false;
            }
            if (!rc && point.state == zelstore::PointState::Closed) {
                rc = zelstore::ReadImageInfo(parentDir, info_.name, parent);
                if (rc && rc != ENOENT) {
                    Report("parent %s: %s", description.c_str(), zelstore::ReadProblem(description, rc).c_str());
                    return false;
                }
            }
            if (rc || point.state != zelstore::PointState::Closed || parent.state != zelstore::ImageState::Good) {
                Report("parent %s is not a complete image", image.parent.c_str());
                return false;
            }
            if (parent.capacity != info_.capacity) {
                Report("parent %s holds %llu bytes, the image %llu", image.parent.c_str(),
                       static_cast<unsigned long long>(parent.capacity),
                       static_cast<unsigned long long>(info_.capacity));
                return false;
            }
            chain_.push_back({parentDir, parent});
            image = parent;
        }
        return true;
    }

    // The qcow2 backing chain must be the chain of descriptions, file for
    // file.
    bool OpenChain() {
        std::string why;
        if (zelstore::Qcow2Reader::Open(zelstore::ImagePath(point_, info_.name), reader_, &why) != 0) {
            Report("%s", why.c_str());
            return false;
        }
        zelstore::Qcow2Reader* image = reader_.get();
        for (size_t level = 0; level < chain_.size(); ++level, image = image->backing()) {
            const std::string want = zelstore::ImagePath(chain_[level].dir, info_.name);
            struct stat st;
            if (!image || stat(want.c_str(), &st) != 0 || st.st_dev != image->device() || st.st_ino != image->inode()) {
                Report("the backing chain holds %s where the descriptions name %s",
                       image ? image->path().c_str() : "no image", want.c_str());
                return false;
            }
        }
        if (image) {
            Report("the backing chain goes on to %s, which no description names", image->path().c_str());
            return false;
        }
        for (image = reader_.get(); image; image = image->backing()) levels_.push_back(image);
        return true;
    }

    // The checksums of each image of the chain whose description says it
    // has them.
    bool OpenSums() {
        sums_.resize(levels_.size());
        for (size_t level = 0; level < levels_.size(); ++level) {
            if (levels_[level]->clusterSize() != reader_->clusterSize()) {
                Report("%s has clusters of another size than the image", levels_[level]->path().c_str());
                return false;
            }
            if (!chain_[level].info.hasSums) continue;
            const std::string path = zelstore::ImageSumsPath(chain_[level].dir, info_.name);
            auto sums = std::make_unique<zelstore::ClusterSums>();
            if (int rc = sums->Open(path, levels_[level]->capacity(), levels_[level]->clusterSize())) {
                Report("checksums %s: %s", path.c_str(),
                       rc == EFBIG ? "longer than the image" : zelstore::ReadProblem(path, rc).c_str());
                return false;
            }
            sums_[level] = std::move(sums);
        }
        return true;
    }

    void ReportCluster(uint64_t cluster, size_t level, const char* what) {
        if (++badClusters_ > kMaxReported) return;
        Report("cluster %llu (byte %llu) of %s %s", static_cast<unsigned long long>(cluster),
               static_cast<unsigned long long>(cluster * reader_->clusterSize()), levels_[level]->path().c_str(), what);
    }

    // The image that supplies a cluster must hold what its checksum says.
    void CheckSum(uint64_t cluster, const uint8_t* data, size_t size) {
        zelstore::Qcow2Reader* supplier = nullptr;
        if (reader_->Supplier(cluster, &supplier) != 0 || !supplier) return;
        size_t level = 0;
        while (levels_[level] != supplier) ++level;
        if (!sums_[level]) return;
        uint64_t sum = 0;
        if (sums_[level]->Get(cluster, &sum) != 0) {
            ReportCluster(cluster, level, "has a damaged checksum entry");
        } else if (!sum) {
            ReportCluster(cluster, level, "holds data without a checksum");
        } else if (sum != zelstore::ClusterSum(data, size)) {
            ReportCluster(cluster, level, "does not match its checksum");
        } else {
            ++checked_;
        }
    }

    // Every cluster an image's checksums record must be stored in it.
    void CheckRecordedClusters(size_t level) {
        if (!sums_[level]) return;
        zelstore::Qcow2Reader* image = levels_[level];
        const uint64_t clusters = (image->capacity() + image->clusterSize() - 1) / image->clusterSize();
        const uint64_t entries = std::min(clusters, sums_[level]->entries());
        for (uint64_t c = 0; c < entries; ++c) {
            if (int rc = sums_[level]->NextRecorded(c, &c)) {
                Report("checksums of %s: %s", image->path().c_str(), strerror(rc));
                return;
            }
            uint64_t sum = 0;
            if (c >= entries || sums_[level]->Get(c, &sum) != 0 || !sum) continue;
            zelstore::Qcow2Reader::Mapping m;
            if (int rc = image->Lookup(c, &m)) {
                ReportCluster(c, level, strerror(rc));
                continue;
            }
            if (m.kind != zelstore::Qcow2Reader::Kind::Data && m.kind != zelstore::Qcow2Reader::Kind::Compressed)
                ReportCluster(c, level, "is missing: its checksum is recorded, the image does not store it");
        }
        if (badClusters_ > kMaxReported)
            Report("%llu damaged or missing clusters in all", static_cast<unsigned long long>(badClusters_));
    }

    void CheckIndex() {
        if (reader_->capacity() != info_.capacity)
            Report("image description %llu bytes, qcow2 file %llu", static_cast<unsigned long long>(info_.capacity),
                   static_cast<unsigned long long>(reader_->capacity()));
        static const uint8_t zero[16] = {};
        if (memcmp(index_.session, zero, 16) != 0 && memcmp(index_.session, info_.session, 16) != 0)
            Report("index names another session than the image");
        if (index_.bitmapLength == 0) return;
        uint64_t used = index_.CountUsed();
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
            if (index_.Used(first + i)) continue;
            const uint8_t* block = data + i * bs;
            if (block[0] == 0 && memcmp(block, block + 1, bs - 1) == 0) continue;
            if (++freeWithData_ <= kMaxReported)
                Report("free block %llu (byte %llu) holds data", static_cast<unsigned long long>(first + i),
                       static_cast<unsigned long long>((first + i) * bs));
        }
    }

    // Reads what the chain stores, run by run: the walk follows the tables,
    // never the capacity a header claims.
    void ReadAll() {
        const uint64_t clusterSize = reader_->clusterSize();
        const uint64_t clusters = (info_.capacity + clusterSize - 1) / clusterSize;
        const uint64_t batch = std::max<uint64_t>(1, kBatchBytes / clusterSize);
        std::vector<uint8_t> buf(batch * clusterSize);
        Progress progress("verify", info_.capacity);
        for (uint64_t c = 0; c < clusters;) {
            if (int rc = reader_->NextStored(c, &c)) {
                Report("cluster %llu: %s", static_cast<unsigned long long>(c), strerror(rc));
                return;
            }
            if (c >= clusters) break;
            uint64_t n = 1;
            while (n < batch && c + n < clusters) {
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
            for (uint64_t i = 0; i < n; ++i) {
                const size_t inCluster = static_cast<size_t>(std::min<uint64_t>(clusterSize, bytes - i * clusterSize));
                CheckSum(c + i, buf.data() + i * clusterSize, inCluster);
                CheckFreeBlocks(c + i, buf.data() + i * clusterSize);
            }
            read_ += bytes;
            c += n;
            progress.Advance(offset + bytes);
        }
        progress.Finish();
        if (freeWithData_ > kMaxReported) Report("%llu free blocks hold data in all", static_cast<unsigned long long>(freeWithData_));
        if (badClusters_ > kMaxReported)
            Report("%llu damaged clusters in all", static_cast<unsigned long long>(badClusters_));
        badClusters_ = 0;
    }

public:
    uint64_t bytesRead() const { return read_; }
    uint64_t clustersChecked() const { return checked_; }

private:
    std::string point_;
    zelstore::ImageInfo info_;
    zelstore::StoredIndex index_;
    struct Level {
        std::string dir;  // the recovery point
        zelstore::ImageInfo info;
    };
    std::vector<Level> chain_;                     // by the descriptions, this one first
    std::vector<zelstore::Qcow2Reader*> levels_;   // the qcow2 chain, the same files
    std::vector<std::unique_ptr<zelstore::ClusterSums>> sums_;  // per level, or none
    std::unique_ptr<zelstore::Qcow2Reader> reader_;
    uint64_t read_ = 0;
    uint64_t freeWithData_ = 0;
    uint64_t badClusters_ = 0;
    uint64_t checked_ = 0;
    int problems_ = 0;
};

// The files a saved recovery point holds beside its images must be regular
// files that read back: the configuration record whole, the settings and
// the volume list. The number of problems found (each reported).
int CheckPointFiles(const std::string& point) {
    int problems = 0;
    struct Saved {
        const char* name;
        size_t size;  // 0: any
    };
    for (const Saved& file : {Saved{zelstore::kConfigFile, sizeof(ZELRecoveryPointConfigDef)},
                              Saved{zelstore::kSettingsFile, 0}, Saved{zelstore::kVolumesFile, 0}}) {
        const std::string path = zelstore::JoinPath(point, file.name);
        std::string text;
        int rc = zelstore::ReadWholeFile(path, text, file.size ? file.size : 1u << 20);
        if (!rc && file.size && text.size() != file.size) rc = EINVAL;
        if (rc) {
            Problem("%s: %s", path.c_str(), zelstore::ReadProblem(path, rc).c_str());
            ++problems;
        }
    }
    return problems;
}

}  // namespace

int Verify(const std::string& given) {
    const std::string point = zelstore::RealPath(given);
    zelstore::PointInfo info;
    if (!ReadPoint(given, point, &info)) return 1;
    int problems = 0;
    if (info.state != zelstore::PointState::Closed) {
        Problem("%s is incomplete (%s)", point.c_str(), zelstore::PointStateText(info.state));
        ++problems;
    } else {
        problems += CheckPointFiles(point);
    }
    std::vector<zelstore::ImageInfo> images;
    std::vector<std::pair<std::string, int>> unreadable;
    zelstore::ListImages(point, images, &unreadable);
    for (const auto& [name, rc] : unreadable) {
        const std::string file = zelstore::ImageInfoPath(point, name);
        Problem("%s: %s", file.c_str(), zelstore::ReadProblem(file, rc).c_str());
        ++problems;
    }
    if (images.empty() && unreadable.empty()) printf("%s holds no image\n", point.c_str());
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
            printf("%s: ok (%s read through the chain, %llu clusters match their checksums%s)\n", image.name.c_str(),
                   HumanSize(check.bytesRead()).c_str(), static_cast<unsigned long long>(check.clustersChecked()),
                   image.hasSums ? "" : "; this image records none");
    }
    printf("%s: %s\n", point.c_str(), problems ? "PROBLEMS FOUND" : "verified");
    return problems ? 1 : 0;
}

}  // namespace trovimage
