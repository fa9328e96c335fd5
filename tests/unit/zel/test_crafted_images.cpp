// Images and index files from a destination that others can write: headers
// made by hand that name their own file as backing, come back in a cycle,
// claim tables larger than their file or sizes that wrap, and the engine's
// reads of a parent recovery point holding such files. Each is refused with
// its reason, soon, and without memory that follows the claimed sizes.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "libzel.h"
#include "qcow2peek.h"
#include "store/files.h"
#include "store/layout.h"
#include "store/qcow2_reader.h"
#include "trovimage.h"
#include "zeljobstate.h"
#include "zeltest.h"

using trovtest::Qcow2Header;
using trovtest::WriteQcow2;
using zelstore::Qcow2Reader;

namespace {

constexpr uint64_t kCluster = 65536;
constexpr uint32_t kMaxL1 = (32u << 20) / 8;  // the most L1 entries qemu takes

long PeakRssKib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// An image that claims the largest L1 table there is (32 MiB of it in its
// sparse file) and names backing as its backing file.
Qcow2Header BigTables(const std::string& backing) {
    Qcow2Header h;
    h.l1Entries = kMaxL1;
    h.capacity = uint64_t(kMaxL1) * (kCluster / 8) * kCluster;
    h.fileSize = kCluster + (32u << 20);
    h.backing = backing;
    return h;
}

struct Crafted {
    const char* name;
    std::function<void(const trovtest::TempDir&)> make;  // writes "a.qcow2" (and what it names)
    int code;
    const char* why;
};

const Crafted kCrafted[] = {
    {"NamesItselfAsBacking", [](const trovtest::TempDir& d) { WriteQcow2(d / "a.qcow2", BigTables("a.qcow2")); },
     ELOOP, "comes back to this image"},
    {"NamesItselfByAnotherPath",
     [](const trovtest::TempDir& d) { WriteQcow2(d / "a.qcow2", BigTables("./../" + zelstore::BaseName(d.path()) + "/a.qcow2")); },
     ELOOP, "comes back to this image"},
    {"CycleOfTwo",
     [](const trovtest::TempDir& d) {
         WriteQcow2(d / "a.qcow2", BigTables("b.qcow2"));
         WriteQcow2(d / "b.qcow2", BigTables("a.qcow2"));
     },
     ELOOP, "comes back to this image"},
    {"CapacityThatWraps",
     [](const trovtest::TempDir& d) {
         Qcow2Header h;
         h.capacity = ~0ull - 100;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad L1 table size"},
    {"L1TableLargerThanQemuTakes",
     [](const trovtest::TempDir& d) {
         Qcow2Header h = BigTables("");
         h.l1Entries = kMaxL1 + 1;
         h.fileSize += kCluster;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad L1 table size"},
    {"L1TablePastTheFileEnd",
     [](const trovtest::TempDir& d) {
         Qcow2Header h = BigTables("");
         h.fileSize = 2 * kCluster;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad L1 table offset"},
    {"L1OffsetThatWraps",
     [](const trovtest::TempDir& d) {
         Qcow2Header h;
         // Offset plus table size wraps to a small number.
         h.l1Entries = 8200;
         h.l1Offset = 0ull - kCluster;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad L1 table offset"},
    {"BackingNamePastTheHeaderCluster",
     [](const trovtest::TempDir& d) {
         Qcow2Header h;
         h.backing = "b.qcow2";
         h.backingOffset = kCluster - 3;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad backing file name"},
    {"BackingNamePastTheFileEnd",
     [](const trovtest::TempDir& d) {
         Qcow2Header h;
         h.backing = "b.qcow2";
         h.backingSize = 1000;
         h.fileSize = 2 * kCluster;
         h.l1Offset = kCluster;
         h.backingOffset = 2 * kCluster - 10;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad backing file name"},
    {"HeaderLongerThanItsCluster",
     [](const trovtest::TempDir& d) {
         Qcow2Header h;
         h.headerLength = 70000;
         WriteQcow2(d / "a.qcow2", h);
     },
     EINVAL, "bad header length"},
    {"ChainOf65Images",
     [](const trovtest::TempDir& d) {
         for (int i = 0; i <= Qcow2Reader::kMaxChain; ++i) {
             Qcow2Header h;
             if (i < Qcow2Reader::kMaxChain) h.backing = "i" + std::to_string(i + 1) + ".qcow2";
             WriteQcow2(d / (i ? "i" + std::to_string(i) + ".qcow2" : std::string("a.qcow2")), h);
         }
     },
     ELOOP, "longer than 64 images"},
};

class CraftedImages : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedImages, AreRefusedSoonWithTheirReason) {
    const Crafted& c = GetParam();
    trovtest::TempDir dir;
    c.make(dir);
    const long before = PeakRssKib();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Qcow2Reader> reader;
    std::string why;
    EXPECT_EQ(c.code, Qcow2Reader::Open(dir / "a.qcow2", reader, &why)) << why;
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(PeakRssKib() - before, 64 * 1024) << "KiB more at the peak";
}

INSTANTIATE_TEST_SUITE_P(Headers, CraftedImages, ::testing::ValuesIn(kCrafted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CraftedImages, AChainOf64ImagesStillOpens) {
    trovtest::TempDir dir;
    for (int i = 1; i <= Qcow2Reader::kMaxChain; ++i) {
        Qcow2Header h;
        if (i < Qcow2Reader::kMaxChain) h.backing = "i" + std::to_string(i + 1) + ".qcow2";
        WriteQcow2(dir / ("i" + std::to_string(i) + ".qcow2"), h);
    }
    std::unique_ptr<Qcow2Reader> reader;
    std::string why;
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "i1.qcow2", reader, &why)) << why;
    std::vector<uint8_t> buf(kCluster, 1);
    ASSERT_EQ(0, reader->Read(0, buf.data(), buf.size()));
    EXPECT_EQ(std::vector<uint8_t>(kCluster, 0), buf);
}

// An L2 table or data cluster that lies outside the file is a read error,
// not a read of whatever the offset finds.
TEST(CraftedImages, TablesOutsideTheFileAreReadErrors) {
    trovtest::TempDir dir;
    Qcow2Header h;
    h.fileSize = 3 * kCluster;
    WriteQcow2(dir / "a.qcow2", h);
    std::unique_ptr<Qcow2Reader> reader;
    std::string why;
    std::vector<uint8_t> buf(4096);
    for (uint64_t l2 : {uint64_t(10) << 20, uint64_t(2) * kCluster + 512, uint64_t(0x00fffffffffe0000)}) {
        trovtest::WriteBE64At(dir / "a.qcow2", h.l1Offset, l2);
        ASSERT_EQ(0, Qcow2Reader::Open(dir / "a.qcow2", reader, &why)) << why;
        EXPECT_EQ(EIO, reader->Read(0, buf.data(), buf.size())) << l2;
    }
    // A good L2 table whose entry points past the file.
    trovtest::WriteBE64At(dir / "a.qcow2", h.l1Offset, 2 * kCluster);
    trovtest::WriteBE64At(dir / "a.qcow2", 2 * kCluster, (1ull << 63) | (40 * kCluster));
    ASSERT_EQ(0, Qcow2Reader::Open(dir / "a.qcow2", reader, &why)) << why;
    EXPECT_EQ(EIO, reader->Read(0, buf.data(), buf.size()));
}

// A FIFO named as the backing file: opening it must not wait for a writer.
TEST(CraftedImages, AFifoAsBackingFileDoesNotHoldTheOpen) {
    trovtest::TempDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    Qcow2Header h;
    h.backing = "fifo";
    WriteQcow2(dir / "a.qcow2", h);
    auto opened = std::async(std::launch::async, [&] {
        std::unique_ptr<Qcow2Reader> reader;
        std::string why;
        return Qcow2Reader::Open(dir / "a.qcow2", reader, &why);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        int fd = open((dir / "fifo").c_str(), O_WRONLY);  // lets the open go on
        if (fd >= 0) close(fd);
        FAIL() << "the open of a FIFO waited for a writer";
    }
    EXPECT_EQ(EINVAL, opened.get());
}

// The engine's own chain: a full and an incremental recovery point.
class CraftedPoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        for (bool full : {true, false}) {
            zeltest::Engine e(root_);
            ASSERT_EQ(0, e.NewPoint());
            ASSERT_EQ(0, e.NewImage(1, full ? 1 : 2, kCapacity, full)) << getZELLastError();
            ASSERT_EQ(0, e.Write(full ? 0 : kCluster, zeltest::Data(2 * kCluster, full ? 1 : 2)));
            ASSERT_EQ(0, e.CloseImage());
            ASSERT_EQ(0, e.SavePoint());
            image_ = e.ImagePath(1);
        }
        name_ = zelstore::BaseName(image_);
        name_.resize(name_.size() - 6);
    }

    // Opens the image of the incremental recovery point as a parent image:
    // 0, or the engine's error code.
    int OpenParent() {
        ZELHandle h = nullptr;
        const std::string point = zelstore::DirName(image_);
        EXPECT_EQ(0, ConnectSesssionDataEx2(point.c_str(), "", &h, nullptr));
        ZELDiskCreateParams open{};
        open.createFlag = ZEL_DISK_OPEN;
        int rc = ZELCreateVolumeImage(h, image_.c_str(), &open) ? getZELLastError() : 0;
        ZELDisconnect(h);
        return rc;
    }

    static constexpr uint64_t kCapacity = 8ull << 20;
    trovtest::TempDir dir_;
    std::string root_ = dir_ / "root";
    std::string image_, name_;
};

TEST_F(CraftedPoints, AnImageNamingItselfAsBackingIsRefusedAsParent) {
    ASSERT_EQ(0, OpenParent());
    trovtest::Qcow2SetBacking(image_, zelstore::BaseName(image_));
    // And claiming the largest L1 table, in a sparse end of its file.
    struct stat st;
    ASSERT_EQ(0, stat(image_.c_str(), &st));
    const uint64_t l1 = (static_cast<uint64_t>(st.st_size) + kCluster - 1) / kCluster * kCluster;
    ASSERT_EQ(0, truncate(image_.c_str(), static_cast<off_t>(l1 + (32u << 20))));
    trovtest::WriteBE64At(image_, 24, uint64_t(kMaxL1) * (kCluster / 8) * kCluster);
    trovtest::WriteBE64At(image_, 32, kMaxL1);  // no encryption, then the L1 size
    trovtest::WriteBE64At(image_, 40, l1);
    const long before = PeakRssKib();
    EXPECT_EQ(ZEL_RC_CORRUPT, OpenParent());
    // The next incremental image cannot build on it either.
    zeltest::Engine next(root_);
    ASSERT_EQ(0, next.NewPoint());
    EXPECT_NE(0, next.NewImage(1, 3, kCapacity, false));
    EXPECT_EQ(ZEL_RC_CORRUPT, getZELLastError());
    EXPECT_LT(PeakRssKib() - before, 64 * 1024) << "KiB more at the peak";
}

TEST_F(CraftedPoints, IndexAndBitmapSizesAreCheckedBeforeTheyAreRead) {
    const std::string point = zelstore::DirName(image_);
    const std::string index = zelstore::ImageIndexPath(point, name_), bitmap = zelstore::ImageBitmapPath(point, name_);
    const std::string goodIndex = trovtest::ReadFile(index), goodBitmap = trovtest::ReadFile(bitmap);
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    auto field = [&](size_t offset, auto value) {
        std::string text = goodIndex;
        memcpy(&text[offset], &value, sizeof value);
        trovtest::WriteFile(index, text);
    };
    const Damage damages[] = {
        {"bitmap longer than the index says", [&] { trovtest::WriteFile(bitmap, goodBitmap + "x"); }},
        {"bitmap shorter than the index says", [&] { trovtest::WriteFile(bitmap, goodBitmap.substr(1)); }},
        {"bitmap length beyond the device", [&] { field(ZEL_INDEX_BITMAP_LEN, uint32_t(0xffffffffu)); }},
        {"bitmap ending before it starts", [&] { field(ZEL_INDEX_BITMAP_START, uint64_t(1) << 40); }},
        {"index of another device size", [&] { field(ZEL_INDEX_DEVICE_SIZE, uint64_t(kCapacity * 2)); }},
        {"index longer than a record", [&] { trovtest::WriteFile(index, goodIndex + "x"); }},
        {"a block size of 3", [&] { field(ZEL_INDEX_BLOCK_SIZE, uint16_t(3)); }},
    };
    for (const Damage& d : damages) {
        d.apply();
        EXPECT_EQ(ZEL_RC_CORRUPT, OpenParent()) << d.what;
        trovtest::WriteFile(index, goodIndex);
        trovtest::WriteFile(bitmap, goodBitmap);
    }
    EXPECT_EQ(0, OpenParent());

    // Files far larger than their records are refused unread.
    ZELHandle h = nullptr;
    ASSERT_EQ(0, ConnectSesssionDataEx2(point.c_str(), "", &h, nullptr));
    trovtest::MakeSparseFile(index, 1ull << 30);
    std::list<ZELVolumeImageDef> images;
    EXPECT_NE(0, GetVolumeImageList(h, point.c_str(), images));
    EXPECT_EQ(ZEL_RC_CORRUPT, getZELLastError());
    trovtest::WriteFile(index, goodIndex);
    trovtest::MakeSparseFile(point + "/zel.rpconfig", 1ull << 30);
    ZELRecoveryPointConfigDef config{};
    EXPECT_NE(0, GetRecoveryPointInfo(point.c_str(), &config));
    EXPECT_EQ(ZEL_RC_CORRUPT, getZELLastError());
    ZELDisconnect(h);
}

}  // namespace
