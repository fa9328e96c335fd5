// trovimage verify over damaged and crafted recovery points: every damage is
// reported (and only damage), a crafted chain never holds the tool.

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "libzel.h"
#include "qcow2peek.h"
#include "sharedfixture.h"
#include "store/files.h"
#include "store/keyvalue.h"
#include "store/layout.h"
#include "trovimage.h"
#include "zeltest.h"

using zeltest::Data;
using zeltest::Engine;

namespace {

constexpr uint64_t kCapacity = (16ull << 20) + 4096;
constexpr uint64_t kCluster = 65536;

// trovimage verify of a recovery point, ended after a minute at most.
trovtest::ShResult Verify(const std::string& point) {
    return trovtest::ShCapture("timeout 60 " + trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " verify " +
                               trovtest::Quote(point) + " 2>&1");
}

::testing::AssertionResult Verified(const std::string& point) {
    trovtest::ShResult r = Verify(point);
    if (r.status == 0 && r.output.find(": verified") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ": " << r.output;
}

// Reported as damaged, with this text.
::testing::AssertionResult Reports(const std::string& point, const std::string& text) {
    trovtest::ShResult r = Verify(point);
    if (r.status == 1 && r.output.find("PROBLEMS FOUND") != std::string::npos &&
        r.output.find(text) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", looked for \"" << text << "\": " << r.output;
}

// root/node1: S1 a full image, S2 an incremental one over it.
class DamagedPoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        Job(true, {{0, 8 * kCluster}, {40 * kCluster, 4 * kCluster}, {kCapacity - 4096, 4096}}, 1);
        Job(false, {{kCluster + 100, 5000}, {100 * kCluster, 2 * kCluster}}, 2);
        std::vector<zelstore::ImageInfo> images;
        ASSERT_EQ(0, zelstore::ListImages(Point(2), images));
        ASSERT_EQ(1u, images.size());
        name_ = images[0].name;
        image_ = name_ + ".qcow2";
    }

    void Job(bool full, const std::vector<std::pair<uint64_t, size_t>>& runs, uint8_t seed) {
        Engine e(root_);
        ASSERT_EQ(0, e.NewPoint());
        ASSERT_EQ(0, e.NewImage(1, seed, kCapacity, full));
        for (const auto& [offset, size] : runs)
            ASSERT_EQ(0, e.Write(offset, Data(size, seed * 7 + static_cast<uint32_t>(offset))));
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint());
    }

    std::string Point(int n) const { return root_ + "/node1/S000000000" + std::to_string(n); }
    std::string Image(int n) const { return Point(n) + "/" + image_; }
    std::string Description(int n) const { return zelstore::ImageInfoPath(Point(n), name_); }

    // Runs damage, expects verify of the points to report text, and puts the
    // files back as they were.
    void ExpectReported(const std::vector<std::string>& files, const std::function<void()>& damage,
                        const std::vector<int>& points, const std::string& text) {
        std::vector<std::string> saved;
        for (const std::string& f : files) saved.push_back(trovtest::ReadFile(f));
        damage();
        for (int p : points) EXPECT_TRUE(Reports(Point(p), text)) << "S" << p;
        for (size_t i = 0; i < files.size(); ++i) trovtest::WriteFile(files[i], saved[i]);
        EXPECT_TRUE(Verified(Point(2)));
    }

    trovtest::TempDir dir_;
    std::string root_ = dir_ / "root";
    std::string image_, name_;
};

TEST_F(DamagedPoints, GoodChainIsVerified) {
    EXPECT_TRUE(Verified(Point(1)));
    trovtest::ShResult r = Verify(Point(2));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("clusters match their checksums")) << r.output;
    // Also by a path that is not its own name.
    EXPECT_TRUE(Verified(Point(2) + "/"));
}

TEST_F(DamagedPoints, AFlippedByteInAStoredClusterIsReported) {
    // In the full image's cluster 41, which the incremental one reads through.
    const trovtest::Qcow2Place place = trovtest::Qcow2Locate(Image(1), 41);
    ASSERT_NE(0u, place.host);
    ExpectReported({Image(1)}, [&] { trovtest::FlipByteAt(Image(1), place.host + 1234); }, {1, 2},
                   "cluster 41 (byte 2686976) of ");
    ExpectReported({Image(1)}, [&] { trovtest::FlipByteAt(Image(1), place.host + 1234); }, {1, 2},
                   "S0000000001/" + image_ + " does not match its checksum");
    // In a cluster of the incremental image itself.
    const std::vector<uint64_t> own = trovtest::Qcow2OwnClusters(Image(2));
    ASSERT_FALSE(own.empty());
    const uint64_t host = trovtest::Qcow2Locate(Image(2), own.back()).host;
    ExpectReported({Image(2)}, [&] { trovtest::FlipByteAt(Image(2), host + kCluster - 1); }, {2},
                   "cluster " + std::to_string(own.back()) + " ");
}

TEST_F(DamagedPoints, AMissingClusterIsReported) {
    // The incremental image loses its cluster 1: reads would fall through
    // to the parent's older data.
    const trovtest::Qcow2Place place = trovtest::Qcow2Locate(Image(2), 1);
    ASSERT_NE(0u, place.host);
    ExpectReported({Image(2)}, [&] { trovtest::WriteBE64At(Image(2), place.l2Entry, 0); }, {2},
                   "cluster 1 (byte 65536) of " + zelstore::RealPath(Image(2)) + " is missing");
    // The image file cut short.
    struct stat st;
    ASSERT_EQ(0, stat(Image(1).c_str(), &st));
    ExpectReported({Image(1)}, [&] { ASSERT_EQ(0, truncate(Image(1).c_str(), 3 * kCluster)); }, {1, 2}, "");
    // The checksums gone while the description says they are there.
    const std::string sums = zelstore::ImageSumsPath(Point(1), name_);
    ExpectReported({sums}, [&] { unlink(sums.c_str()); }, {1, 2}, "No such file");
}

TEST_F(DamagedPoints, ABrokenBackingChainIsReported) {
    // The parent image gone.
    ExpectReported({Image(1)}, [&] { unlink(Image(1).c_str()); }, {2},
                   "S0000000001/" + image_ + ": No such file or directory");
    // The parent recovery point incomplete.
    const std::string state = Point(1) + "/zel.rp";
    ExpectReported({state}, [&] {
        zelstore::PointInfo info;
        ASSERT_EQ(0, zelstore::ReadPointInfo(Point(1), info));
        info.state = zelstore::PointState::Open;
        ASSERT_EQ(0, zelstore::WritePointInfo(Point(1), info));
    }, {2}, "is not a complete image");
    // The qcow2 file names another backing file than the description.
    ExpectReported({Image(2)}, [&] { trovtest::Qcow2SetBacking(Image(2), "../S0000000002/" + image_); }, {2},
                   "comes back to this image");
    Job(true, {{0, kCluster}}, 3);  // S3, an image of the same disk
    ExpectReported({Image(2)}, [&] { trovtest::Qcow2SetBacking(Image(2), "../S0000000003/" + image_); }, {2},
                   "the backing chain holds");
}

// Descriptions that name the image's own recovery point, a later one or a
// place outside the node as the parent: refused at once, never followed
// round a cycle.
TEST_F(DamagedPoints, CraftedParentsAreRefused) {
    struct Case {
        const char* parentPoint;
        std::string parent;
    };
    const Case cases[] = {
        {"S0000000002", "../S0000000002/" + image_},
        {"S0000000003", "../S0000000003/" + image_},
        {"../../etc", "../../../etc/" + image_},
        {"S0000000001", "../S0000000001/../S0000000002/" + image_},
    };
    Job(false, {{0, 4096}}, 3);  // S3 over S2
    for (const Case& c : cases) {
        ExpectReported({Description(2)}, [&] {
            zelstore::KeyValues values;
            ASSERT_EQ(0, zelstore::ReadKeyValueFile(Description(2), values));
            values["parentPoint"] = c.parentPoint;
            values["parent"] = c.parent;
            ASSERT_EQ(0, zelstore::WriteKeyValueFile(Description(2), values));
        }, {2, 3}, "not an image of an earlier recovery point");
    }
}

// An ext volume of 1 KiB blocks: block 0 lies ahead of the bitmap and is
// counted as used by the index.
TEST_F(DamagedPoints, BlocksAheadOfTheBitmapCountAsUsed) {
    const std::string index = zelstore::ImageIndexPath(Point(1), name_);
    const std::string bitmapFile = zelstore::ImageBitmapPath(Point(1), name_);
    const uint64_t blocks = kCapacity / 1024, start = 1, end = blocks - 1;
    std::string bitmap((end - start + 1 + 7) / 8, '\xff');
    std::string record = trovtest::ReadFile(index);
    auto put = [&](size_t offset, auto value) { memcpy(&record[offset], &value, sizeof value); };
    put(ZEL_INDEX_BLOCK_SIZE, uint16_t(1024));
    put(ZEL_INDEX_BITMAP_LEN, static_cast<uint32_t>(bitmap.size()));
    put(ZEL_INDEX_BITMAP_START, start);
    put(ZEL_INDEX_BITMAP_END, end);
    put(ZEL_INDEX_USED_BLOCKS, blocks);  // block 0 and every block of the bitmap
    trovtest::WriteFile(index, record);
    trovtest::WriteFile(bitmapFile, bitmap);
    EXPECT_TRUE(Verified(Point(1)));
    put(ZEL_INDEX_USED_BLOCKS, blocks - 1);
    trovtest::WriteFile(index, record);
    EXPECT_TRUE(Reports(Point(1), "bitmap marks " + std::to_string(blocks) + " used blocks, the index counts " +
                                      std::to_string(blocks - 1)));
}

// ---- Headers qemu-img judges ----
//
// The image of a recovery point S1 replaced by a small one that qemu-img
// creates (and qemu-io writes 128 KiB into), patched at known offsets of its
// header; its description and index follow the capacity the header gives,
// and it records no checksums. qemu-img info or check judges each: verify
// passes exactly the images qemu-img takes, and ends soon whatever capacity
// the header claims.

// A field of width bytes (2, 4 or 8), big-endian; the bytes after it up to
// 8 are kept.
void Put(const std::string& image, uint64_t offset, int width, uint64_t value) {
    if (width == 8) return trovtest::WriteBE64At(image, offset, value);
    const int shift = 64 - 8 * width;
    const uint64_t kept = trovtest::ReadBE64At(image, offset) & ((1ull << shift) - 1);
    trovtest::WriteBE64At(image, offset, value << shift | kept);
}

// An image of 2 MiB clusters grown to a capacity of 2^61 bytes: 2^40
// clusters behind an L1 table of 2^22 entries (32 MiB), moved to the end of
// the file, where it is sparse but for its first entry; the refcounts follow
// (the new table's 16 clusters used, the old one's free), so that qemu-img
// check finds it sound too.
void GrowToTwoExbibytes(const std::string& image) {
    const uint64_t cluster = 2u << 20;
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    const uint64_t l1 = (static_cast<uint64_t>(st.st_size) + cluster - 1) / cluster * cluster;
    const uint64_t old = trovtest::ReadBE64At(image, 40);
    const uint64_t first = trovtest::ReadBE64At(image, old);
    ASSERT_EQ(0, truncate(image.c_str(), static_cast<off_t>(l1 + (32u << 20))));
    trovtest::WriteBE64At(image, l1, first);
    Put(image, 24, 8, 1ull << 61);
    Put(image, 36, 4, 1u << 22);
    Put(image, 40, 8, l1);
    const uint64_t refcounts = trovtest::ReadBE64At(image, trovtest::ReadBE64At(image, 48));
    Put(image, refcounts + 2 * (old / cluster), 2, 0);
    for (uint64_t c = l1 / cluster; c < (l1 + (32u << 20)) / cluster; ++c) Put(image, refcounts + 2 * c, 2, 1);
}

struct QemuHeader {
    const char* name;
    const char* image;  // the one made: "small" (64 KiB clusters, 8 MiB) or "large" (2 MiB clusters, 64 MiB)
    std::function<void(const std::string& image)> patch;
    const char* judge;  // qemu-img info or check
    bool qemuTakes;     // its verdict
    const char* verifySays;  // in verify's report of an image qemu-img does not take
};

const QemuHeader kQemuHeaders[] = {
    {"AsQemuMadeIt", "small", [](const std::string&) {}, "check", true, ""},
    {"TwoExbibytesIn2MiBClusters", "large", GrowToTwoExbibytes, "info", true, ""},
    {"RefcountTableOutsideTheFile", "small", [](const std::string& i) { Put(i, 48, 8, 256 << 20); }, "check", false,
     "refcount table outside the file"},
    {"RefcountOrderOf7", "small", [](const std::string& i) { Put(i, 96, 4, 7); }, "info", false, "refcount order 7"},
    {"RefcountTableOfNoClusters", "small", [](const std::string& i) { Put(i, 56, 4, 0); }, "info", false,
     "no refcount table"},
    {"RefcountTableOf129Clusters", "small", [](const std::string& i) { Put(i, 56, 4, 129); }, "info", false,
     "refcount table too large"},
    {"SnapshotsOver65536", "small", [](const std::string& i) { Put(i, 60, 4, 65537); }, "info", false,
     "too many snapshots"},
};

void PrintTo(const QemuHeader& row, std::ostream* os) { *os << row.name; }

class QemuJudgedHeaders : public ::testing::TestWithParam<QemuHeader> {
protected:
    // root/node1/S0000000001 with one full image, and the two images qemu
    // made, once for the test program's build; a copy of them for the row.
    void SetUp() override {
        const std::string shared = trovtest::SharedFixture("trovimage-qemu-headers", [](const std::string& made) {
            const std::string root = made + "/root";
            ASSERT_EQ(0, mkdir(root.c_str(), 0755));
            Engine e(root);
            ASSERT_EQ(0, e.NewPoint());
            ASSERT_EQ(0, e.NewImage(1, 1, 1 << 20, true));
            ASSERT_EQ(0, e.Write(0, Data(kCluster, 1)));
            ASSERT_EQ(0, e.CloseImage());
            ASSERT_EQ(0, e.SavePoint());
            for (const char* kind : {"small", "large"}) {
                const std::string image = made + "/" + kind + ".qcow2";
                const bool small = std::string(kind) == "small";
                ASSERT_EQ(0, trovtest::Sh("qemu-img create -q -f qcow2 -o cluster_size=" +
                                          std::string(small ? "64K " : "2M ") + trovtest::Quote(image) +
                                          (small ? " 8M" : " 64M") + " && qemu-io -c 'write -P 7 0 128k' " +
                                          trovtest::Quote(image) + " >/dev/null"));
            }
        });
        const std::string made = std::string(GetParam().image) + ".qcow2";
        ASSERT_EQ(0, trovtest::Sh("cp -a " + trovtest::Quote(shared + "/root") + " " + trovtest::Quote(shared + "/" + made) +
                                  " " + trovtest::Quote(dir_.path())));
        std::vector<zelstore::ImageInfo> images;
        ASSERT_EQ(0, zelstore::ListImages(point_, images));
        ASSERT_EQ(1u, images.size());
        name_ = images[0].name;
    }

    // Puts made into S1 in place of its image, with the capacity its header
    // gives.
    void PutIntoS1(const std::string& made) {
        const uint64_t capacity = trovtest::ReadBE64At(made, 24);
        ASSERT_EQ(0, rename(made.c_str(), zelstore::ImagePath(point_, name_).c_str()));
        const std::string description = zelstore::ImageInfoPath(point_, name_);
        zelstore::KeyValues values;
        ASSERT_EQ(0, zelstore::ReadKeyValueFile(description, values));
        values["capacity"] = std::to_string(capacity);
        values["sums"] = "0";
        ASSERT_EQ(0, zelstore::WriteKeyValueFile(description, values));
        unlink(zelstore::ImageSumsPath(point_, name_).c_str());
        const std::string index = zelstore::ImageIndexPath(point_, name_);
        std::string record = trovtest::ReadFile(index);
        const uint32_t noBitmap = 0;
        memcpy(&record[ZEL_INDEX_DEVICE_SIZE], &capacity, sizeof capacity);
        memcpy(&record[ZEL_INDEX_BITMAP_LEN], &noBitmap, sizeof noBitmap);
        trovtest::WriteFile(index, record);
        trovtest::WriteFile(zelstore::ImageBitmapPath(point_, name_), "");
    }

    trovtest::TempDir dir_;
    std::string point_ = dir_ / "root/node1/S0000000001";
    std::string name_;
};

TEST_P(QemuJudgedHeaders, VerifyPassesExactlyWhatQemuImgTakesAndEndsSoon) {
    const QemuHeader& row = GetParam();
    const std::string made = dir_ / (std::string(row.image) + ".qcow2");
    ASSERT_NO_FATAL_FAILURE(row.patch(made));
    const trovtest::ShResult judged = trovtest::ShCapture("qemu-img " + std::string(row.judge) + " " +
                                                          trovtest::Quote(made));
    ASSERT_EQ(row.qemuTakes, judged.status == 0) << "qemu-img " << row.judge << ": " << judged.output;
    ASSERT_NO_FATAL_FAILURE(PutIntoS1(made));

    const auto start = std::chrono::steady_clock::now();
    if (row.qemuTakes) {
        EXPECT_TRUE(Verified(point_));
    } else {
        EXPECT_TRUE(Reports(point_, row.verifySays));
    }
    // Well under a second here; the bound leaves room for qemu-user and a
    // busy machine (the walk of 2^40 clusters took hours).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "verify";

    // A restore into a file: holes for what nothing stores, done as soon
    // (or refused at once where the file system cannot hold the capacity).
    const auto restoreStart = std::chrono::steady_clock::now();
    const trovtest::ShResult r = trovtest::ShCapture("timeout 60 " + trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") +
                                                     " restore " + trovtest::Quote(point_) + " " + name_ + " " +
                                                     trovtest::Quote(dir_ / "out") + " 2>&1");
    EXPECT_LT(std::chrono::steady_clock::now() - restoreStart, std::chrono::seconds(20)) << r.output;
    if (!row.qemuTakes) {
        EXPECT_EQ(1, r.status) << r.output;
    } else if (r.status == 0) {
        EXPECT_EQ("\x07\x07", trovtest::ReadFileRange(dir_ / "out", 128 * 1024 - 2, 2));
    } else {
        EXPECT_NE(std::string::npos, r.output.find("cannot size")) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QemuJudgedHeaders, ::testing::ValuesIn(kQemuHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
