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
#include "sharedfixture.h"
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

namespace {

// ---- A FIFO at each name the engine and trovimage read ----
//
// A destination holds every file they read: S1 (full) and S2 (incremental)
// of one disk with their configurations, settings and volume lists, the
// node's recovery sets, their count, its sizes and full sessions, and a
// key file. One of them becomes a FIFO: no reader waits for a writer, each
// reader that needs the file reports it ("a FIFO, not a regular file") or
// fails with an error, and nothing is reported good that is not.

constexpr char kNode[] = "node1";
constexpr uint64_t kFifoCapacity = 8ull << 20;

struct Destination {
    std::string root;
    std::string image;  // the disk's image name
    std::string Point(int n) const { return root + "/" + kNode + "/S000000000" + std::to_string(n); }
};

void MakeDestination(const std::string& root) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    for (bool full : {true, false}) {
        zeltest::Engine e(root);
        ASSERT_EQ(0, e.NewPoint());
        e.point().config.jobType = full ? JOBTYPE_BACKUP_FULL : JOBTYPE_BACKUP_INCREMENTAL;
        ASSERT_EQ(0, ZELUpdateRecoverySet(e.handle(), e.node(), &e.point(), full ? 1 : 0));
        ASSERT_EQ(0, ZELAddNodeSessionSize(e.handle(), 1 << 20, 1 << 20));
        ASSERT_EQ(0, e.NewImage(1, full ? 1 : 2, kFifoCapacity, full)) << getZELLastError();
        ASSERT_EQ(0, e.Write(full ? 0 : kCluster, zeltest::Data(2 * kCluster, full ? 1 : 2)));
        ASSERT_EQ(0, e.CloseImage());
        ASSERT_EQ(0, e.SavePoint("/tmp/*"));
    }
    zeltest::Engine e(root);
    ASSERT_EQ(0, ZELUpdateRecoverySetSettings(e.handle(), e.node(), 2));
    ASSERT_EQ(0, AddFullSessionToCfg((root + "/" + kNode).c_str(), 1));
    const char key[] = "key";
    ASSERT_EQ(0, SaveKeyFile(key, sizeof key, (root + "/key.kf").c_str(), "pw"));
}

// The engine's last error after a call that failed, 0 after one that did not.
int Code(int rc) { return rc ? getZELLastError() : 0; }

// S2 as a parent recovery point: connected to, its images listed, its
// image opened for reading and read.
struct ReadSide {
    int connect = -1, list = -1, open = -1, read = -1;
};
ReadSide ReadS2(const Destination& d) {
    ReadSide r;
    ZELHandle h = nullptr;
    r.connect = Code(ConnectSesssionDataEx2(d.Point(2).c_str(), "", &h, nullptr));
    if (r.connect) return r;
    std::list<ZELVolumeImageDef> images;
    r.list = Code(GetVolumeImageList(h, d.Point(2).c_str(), images));
    ZELDiskCreateParams open{};
    open.createFlag = ZEL_DISK_OPEN;
    r.open = Code(ZELCreateVolumeImage(h, (d.Point(2) + "/" + d.image + ".qcow2").c_str(), &open));
    if (!r.open) {
        std::vector<uint8_t> buf(kCluster);
        UINT32 got = 0;
        r.read = Code(ZELReadEx(h, buf.data(), 0, static_cast<UINT32>(buf.size()), &got));
    }
    ZELDisconnect(h);
    return r;
}

// A new recovery point S3 asks whether earlier ones are complete and
// whether its image of the disk can be incremental over S2's.
int NextJob(const Destination& d, int emptyCheck, int incremental) {
    zeltest::Engine e(d.root);
    CHILD_EXPECT(e.NewPoint() == 0);
    const int earlier = ZELCheckRecoveryEmpty(e.handle(), &e.point());
    CHILD_EXPECT((earlier < 0 ? getZELLastError() : 0) == emptyCheck);
    CHILD_EXPECT(Code(e.NewImage(1, 3, kFifoCapacity, false)) == incremental);
    return 0;
}

struct StoredFifo {
    const char* name;
    const char* file;   // below the root; IMAGE stands for the image's name
    // Whether trovimage list of the root, verify and restore of S2 read it:
    // those that do are run, and each must report it and fail (the others
    // do not read it).
    bool list, verify, restore;
    std::function<int(const Destination&)> engine;  // the engine's calls that read it (CHILD_EXPECT)
};

const StoredFifo kStoredFifos[] = {
    {"ParentPointState", "node1/S0000000001/zel.rp", true, true, false,
     // The next image builds on S2's, whose state is sound.
     [](const Destination& d) { return NextJob(d, ZEL_RC_CORRUPT, 0); }},
    {"PointState", "node1/S0000000002/zel.rp", true, true, true,
     [](const Destination& d) {
         CHILD_EXPECT(ReadS2(d).connect == ZEL_RC_CORRUPT);
         ZELRecoveryPointConfigDef config{};
         CHILD_EXPECT(Code(GetRecoveryPointInfo(d.Point(2).c_str(), &config)) == ZEL_RC_CORRUPT);
         // S2 is no complete point: the next image builds on S1's.
         return NextJob(d, ZEL_RC_CORRUPT, 0);
     }},
    {"PointConfiguration", "node1/S0000000002/zel.rpconfig", true, true, false,
     [](const Destination& d) {
         ZELRecoveryPointConfigDef config{};
         CHILD_EXPECT(Code(GetRecoveryPointInfo(d.Point(2).c_str(), &config)) == ZEL_RC_CORRUPT);
         return 0;
     }},
    {"PointSettings", "node1/S0000000002/zel.settings", false, true, false,
     [](const Destination& d) {
         CHILD_EXPECT(ZELCheckExcludeFiles(d.Point(2).c_str(), "/tmp/*") != 0);  // as good as none
         return 0;
     }},
    {"PointVolumeList", "node1/S0000000002/zel.volumes", false, true, false, nullptr},
    {"RecoverySets", "node1/zel.recoverysets", false, false, false,
     [](const Destination& d) {
         std::vector<std::string> sets;
         CHILD_EXPECT(Code(ZELGetRecoverySetInfo((d.root + "/" + kNode).c_str(), sets)) == ZEL_RC_CORRUPT);
         CHILD_EXPECT(ZELCheckRecoverySetStartRanToday((d.root + "/" + kNode).c_str(), 0, 0) < 0);
         return NextJob(d, 0, 0);
     }},
    {"RecoverySetCount", "node1/zel.recoverysets.cfg", false, false, false,
     [](const Destination& d) {
         zeltest::Engine e(d.root);
         CHILD_EXPECT(e.NewPoint() == 0);
         ManageRecoverySetResult result;
         CHILD_EXPECT(ZELRemoveExpiredRecoverySets(e.handle(), e.node(), 1, result) == 0);
         CHILD_EXPECT(result.removed_recovery_sets.empty());
         return 0;
     }},
    {"NodeSizes", "node1/zel.nodesize", false, false, false,
     [](const Destination& d) {
         zeltest::Engine e(d.root);
         CHILD_EXPECT(e.NewPoint() == 0);
         CHILD_EXPECT(ZELAddNodeSessionSize(e.handle(), 1, 1) == 0);
         return 0;
     }},
    {"FullSessions", "node1/zel.sessions.cfg", false, false, false,
     [](const Destination& d) {
         CHILD_EXPECT(AddFullSessionToCfg((d.root + "/" + kNode).c_str(), 3) == 0);
         return 0;
     }},
    {"ImageDescription", "node1/S0000000002/IMAGE.image", true, true, true,
     [](const Destination& d) {
         CHILD_EXPECT(ReadS2(d).list == ZEL_RC_CORRUPT);
         return NextJob(d, 0, ZEL_RC_NO_PARENT);
     }},
    {"ImageIndex", "node1/S0000000002/IMAGE.index", false, true, false,
     [](const Destination& d) {
         const ReadSide r = ReadS2(d);
         CHILD_EXPECT(r.list == ZEL_RC_CORRUPT && r.open == ZEL_RC_CORRUPT);
         return 0;
     }},
    {"ImageBitmap", "node1/S0000000002/IMAGE.bitmap", false, true, false,
     [](const Destination& d) {
         const ReadSide r = ReadS2(d);
         CHILD_EXPECT(r.list == 0 && r.open == ZEL_RC_CORRUPT);
         return 0;
     }},
    {"ImageChecksums", "node1/S0000000002/IMAGE.sums", false, true, false, nullptr},
    {"Image", "node1/S0000000002/IMAGE.qcow2", false, true, true,
     [](const Destination& d) {
         CHILD_EXPECT(ReadS2(d).open == ZEL_RC_CORRUPT);
         return NextJob(d, 0, ZEL_RC_CORRUPT);
     }},
    {"ParentImage", "node1/S0000000001/IMAGE.qcow2", false, true, true,
     [](const Destination& d) {
         CHILD_EXPECT(ReadS2(d).open == ZEL_RC_CORRUPT);
         return NextJob(d, 0, ZEL_RC_CORRUPT);
     }},
    {"KeyFile", "key.kf", false, false, false,
     [](const Destination& d) {
         char key[64];
         int length = sizeof key;
         CHILD_EXPECT(Code(GetDataStoreHashKey(key, &length, (d.root + "/key.kf").c_str(), "pw")) == ZEL_RC_CORRUPT);
         return 0;
     }},
};

// trovimage with args, ended after 30 seconds at most (exit status 124);
// the seconds it took.
trovtest::ShResult TimedTool(const std::string& args, double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    trovtest::ShResult r = trovtest::ShCapture("timeout 30 " + trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") +
                                               " " + args);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

class StoredFifos : public ::testing::TestWithParam<StoredFifo> {};

// A copy of the destination, which is made once for the test program's
// build, in dir.
Destination CopyOfDestination(const trovtest::TempDir& dir) {
    const std::string shared = trovtest::SharedFixture("zel-stored-files", [](const std::string& made) {
        MakeDestination(made + "/root");
    });
    Destination d{dir / "root"};
    trovtest::MustSh("cp -a " + trovtest::Quote(shared + "/root") + " " + trovtest::Quote(d.root));
    std::vector<zelstore::ImageInfo> images;
    zelstore::ListImages(d.Point(1), images);
    if (!images.empty()) d.image = images[0].name;
    return d;
}

TEST_P(StoredFifos, NoReaderWaitsAndEachReportsTheFile) {
    const StoredFifo& row = GetParam();
    trovtest::TempDir dir;
    const Destination d = CopyOfDestination(dir);
    ASSERT_FALSE(d.image.empty());
    std::string file = row.file;
    if (size_t at = file.find("IMAGE"); at != std::string::npos) file.replace(at, 5, d.image);
    const std::string path = d.root + "/" + file;
    ASSERT_EQ(0, rename(path.c_str(), (dir / "aside").c_str()));
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
    const char* const kSays = "a FIFO, not a regular file";

    const std::pair<bool, std::string> tools[] = {
        {row.list, "list " + trovtest::Quote(d.root)},
        {row.verify, "verify " + trovtest::Quote(d.Point(2))},
        {row.restore, "restore " + trovtest::Quote(d.Point(2)) + " " + d.image + " " + trovtest::Quote(dir / "out")},
    };
    for (const auto& [reads, args] : tools) {
        if (!reads) continue;
        double seconds = 0;
        const trovtest::ShResult r = TimedTool(args, &seconds);
        EXPECT_LT(seconds, 20) << args;
        EXPECT_EQ(1, r.status) << args << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(kSays)) << args << ": " << r.output;
        EXPECT_EQ(std::string::npos, r.output.find(": verified")) << r.output;
    }
    EXPECT_FALSE(trovtest::Exists(dir / "out")) << "restore wrote before it found the fault";

    // The tools wrote nothing at the name.
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    if (row.engine) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, trovtest::RunInChild([&] {
            alarm(30);  // a call that waits on the FIFO ends here (exit status 142)
            return row.engine(d);
        }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "engine";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, StoredFifos, ::testing::ValuesIn(kStoredFifos),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
