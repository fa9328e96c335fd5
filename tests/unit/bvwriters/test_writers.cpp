// The synchronous and asynchronous writers over volumes made at test time,
// into the engine stand-in: every image passes qemu-img check and equals a
// reference made from the source with an independent used set (dumpe2fs);
// edge cases of the device's end, engine faults and cancels.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jobcancel.h"
#include "libzel.h"
#include "signalthread.h"
#include "writerrun.h"
#include "zellock.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint32_t kUnit64K = 65536;
constexpr uint32_t kUnit1M = 1 << 20;
constexpr uint64_t kMiB = 1 << 20;

struct ExtCase {
    const char* name;
    const char* mkfs;
    bool async;  // the asynchronous writer takes it (bitmap from block 0)
};
void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.name; }

class ExtWriters : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ExtWriters, FullImagesEqualTheReference) {
    const ExtCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 20 * kMiB, 7);
    const Volume volume = MakeExtVolume(dir / "vol.img", c.mkfs, 64 * kMiB, dir / "tree", remove);
    const std::vector<BlockRun> used = DumpeUsedRuns(volume.image);
    ASSERT_EQ(used, BitmapRuns(volume));
    const std::string reference = Reference(volume.image, used, volume.blockSize, dir / "ref.raw");
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");

    struct Run {
        Kind kind;
        uint32_t unit;
        uint8_t disk;
    };
    // Driver units below a span (4 KiB) too: the same image.
    std::vector<Run> runs = {{Kind::Sync, kUnit64K, 1}, {Kind::Sync, kUnit1M, 2}, {Kind::Sync, 4096, 5}};
    if (c.async) runs.push_back({Kind::Async, kUnit64K, 3});
    if (c.async) runs.push_back({Kind::Async, 4096, 6});
    std::vector<std::string> images;
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(KindName(run.kind)) + " unit " + std::to_string(run.unit));
        ASSERT_EQ(0, WriteFullImage(run.kind, session, volume, run.unit, run.disk));
        const std::string image = session.ImagePath(run.disk);
        images.push_back(image);
        std::string out;
        EXPECT_TRUE(QemuCheck(image, &out)) << out;
        EXPECT_TRUE(QemuSame(image, reference, &out)) << out;
        EXPECT_GT(Counted().calls, 0);
        // The progress counts what was copied: whole spans, or used blocks.
        if (run.kind == Kind::Async) {
            EXPECT_EQ(volume.UsedBlocks() * volume.blockSize, Counted().bytes);
        }
        // The index's bitmap is the file system's used set.
        Volume stored = volume;
        const std::string bitmap = trovtest::ReadFile(image.substr(0, image.size() - 6) + ".bitmap");
        stored.bitmap.assign(bitmap.begin(), bitmap.end());
        EXPECT_EQ(used, BitmapRuns(stored));
    }
    if (c.async) {
        std::string out;
        EXPECT_TRUE(QemuSame(images[0], images[3], &out)) << out;
    } else {
        ASSERT_EQ(0, session.NewPoint());
        ASSERT_EQ(0, OpenImage(session, volume, 4, 50, true));
        EXPECT_EQ(-1, RunWriter(Kind::Async, TargetOf(volume, session.handle(), kUnit64K)));
        EXPECT_EQ(0, Counted().calls);
        ZELSetVolumeImageStatus(session.handle(), -1);
        EXPECT_EQ(0, session.CloseImage());
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtWriters,
                         ::testing::Values(ExtCase{"ext4_4k", "mkfs.ext4 -b 4096", true},
                                           ExtCase{"ext4_1k", "mkfs.ext4 -b 1024", false},
                                           ExtCase{"ext3_1k", "mkfs.ext3 -b 1024", false}),
                         [](const ::testing::TestParamInfo<ExtCase>& info) { return info.param.name; });

// A plain file as the snapshot, with a bitmap of the test's own.
struct PlainVolume {
    Volume volume;
    std::vector<BlockRun> used;
};

PlainVolume MakePlain(const TempDir& dir, uint64_t bytes, uint64_t bitmapBlocks,
                      const std::vector<uint64_t>& usedBlocks) {
    PlainVolume p;
    Volume& v = p.volume;
    v.image = dir / "plain.img";
    trovtest::MakeSparseFile(v.image, bytes);
    Scribble(v.image, {{0, bytes / 4096}}, 4096, 99);
    v.blockSize = 4096;
    v.blocks = bitmapBlocks;
    v.start = 0;
    v.bitmap.assign((bitmapBlocks + 7) / 8, 0);  // exactly the bitmap's bytes
    for (uint64_t b : usedBlocks) v.bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    v.deviceSize = bytes;
    p.used = BitmapRuns(v);
    return p;
}

TEST(Writers, EmptyVolumeWritesNothing) {
    TempDir dir;
    const PlainVolume p = MakePlain(dir, 8 * kMiB, 2048, {});
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    uint8_t disk = 1;
    for (Kind kind : {Kind::Sync, Kind::Async}) {
        SCOPED_TRACE(KindName(kind));
        ASSERT_EQ(0, WriteFullImage(kind, session, p.volume, kUnit64K, disk));
        EXPECT_EQ(0, Counted().calls);
        JOBSTAT stats{};
        ASSERT_EQ(0, ZELGetJobStatistics(session.handle(), &stats));
        EXPECT_EQ(0u, stats.TotalDataSize);
        std::string out;
        EXPECT_TRUE(QemuCheck(session.ImagePath(disk), &out)) << out;
        trovtest::MakeSparseFile(dir / "zero.raw", 8 * kMiB);
        EXPECT_TRUE(QemuSame(session.ImagePath(disk), dir / "zero.raw", &out)) << out;
        ++disk;
    }
}

// 64 MiB and one 4 KiB block: the last span holds a single block.
TEST(Writers, LastBlockOfAnOddSizedDevice) {
    TempDir dir;
    const uint64_t blocks = 16385;
    const PlainVolume p = MakePlain(dir, blocks * 4096, blocks, {0, 5, 6, 4000, 16383, 16384});
    const std::string reference = Reference(p.volume.image, p.used, 4096, dir / "ref.raw");
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    uint8_t disk = 1;
    for (Kind kind : {Kind::Sync, Kind::Async}) {
        for (uint32_t unit : {kUnit64K, kUnit1M}) {
            SCOPED_TRACE(std::string(KindName(kind)) + " unit " + std::to_string(unit));
            ASSERT_EQ(0, WriteFullImage(kind, session, p.volume, unit, disk));
            JOBSTAT stats{};
            ASSERT_EQ(0, ZELGetJobStatistics(session.handle(), &stats));
            std::string out;
            EXPECT_TRUE(QemuCheck(session.ImagePath(disk), &out)) << out;
            EXPECT_TRUE(QemuSame(session.ImagePath(disk), reference, &out)) << out;
            ++disk;
            if (kind == Kind::Async) break;  // the unit does not matter there
        }
    }
}

// An ext4 volume of 64 MiB and 4 KiB whose last block is used.
TEST(Writers, ExtVolumeWhoseLastBlockIsUsed) {
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 8 * kMiB, 3);
    Volume volume = MakeExtVolume(dir / "vol.img", "mkfs.ext4 -b 4096", 64 * kMiB + 4096, dir / "tree", remove);
    ASSERT_EQ(16385u, volume.blocks);
    ASSERT_EQ(0, trovtest::Sh("debugfs -w -R 'setb 16384' " + Quote(volume.image) + " >/dev/null 2>&1"));
    Scribble(volume.image, {{16384, 1}}, 4096, 5);
    ReadExtBitmap(volume);
    const std::vector<BlockRun> used = DumpeUsedRuns(volume.image);
    ASSERT_EQ(used, BitmapRuns(volume));
    ASSERT_EQ(16384u, used.back().first + used.back().count - 1);
    const std::string reference = Reference(volume.image, used, 4096, dir / "ref.raw");
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    uint8_t disk = 1;
    for (Kind kind : {Kind::Sync, Kind::Async}) {
        SCOPED_TRACE(KindName(kind));
        ASSERT_EQ(0, WriteFullImage(kind, session, volume, kUnit1M, disk));
        std::string out;
        EXPECT_TRUE(QemuCheck(session.ImagePath(disk), &out)) << out;
        EXPECT_TRUE(QemuSame(session.ImagePath(disk), reference, &out)) << out;
        ++disk;
    }
}

TEST(Writers, BitmapPastTheDeviceEndFails) {
    TempDir dir;
    ActivityLog log;
    // The bitmap names 16 blocks more than the device holds; the last is used.
    const PlainVolume p = MakePlain(dir, 64 * kMiB, 16384 + 16, {3, 9000, 16384 + 15});
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    for (Kind kind : {Kind::Sync, Kind::Async}) {
        SCOPED_TRACE(KindName(kind));
        log.Clear();
        zeltest::Engine session(dir / "dest");
        ASSERT_EQ(0, session.NewPoint());
        ASSERT_EQ(0, OpenImage(session, p.volume, 1, 50, true)) << "the engine checks only the device size";
        EXPECT_EQ(-1, RunWriter(kind, TargetOf(p.volume, session.handle(), kUnit64K)));
        EXPECT_EQ("2 2008 read of /data failed.\n", log.Text());
        ZELSetVolumeImageStatus(session.handle(), -1);
        EXPECT_EQ(0, session.CloseImage());
    }
}

TEST(Writers, RefusedArguments) {
    TempDir dir;
    const PlainVolume p = MakePlain(dir, 4 * kMiB, 1024, {1});
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, session.NewPoint());
    ASSERT_EQ(0, OpenImage(session, p.volume, 1, 50, true));
    WriterTarget target = TargetOf(p.volume, session.handle(), 65536 + 4096);
    // One rule for the driver's unit in every writer: a whole number of
    // blocks up to 64 MiB (65 KiB + 4 KiB is one; 0, 2 KiB, 6,000 bytes and
    // 128 MiB are not).
    for (uint32_t unit : {0u, 2048u, 6000u, 128u << 20}) {
        SCOPED_TRACE(unit);
        target.unitSize = unit;
        EXPECT_EQ(-1, RunWriter(Kind::Sync, target));
        EXPECT_EQ(-1, RunWriter(Kind::Async, target));
        EXPECT_EQ(-1, WriteVolumeVerify(target, [](UINT8*, UINT32, INT64, UINT32*) { return 0; }));
    }
    target.unitSize = kUnit64K;
    target.map.blockSize = 131072;
    EXPECT_EQ(-1, RunWriter(Kind::Sync, target));  // blocks larger than a span
    EXPECT_EQ(-1, RunWriter(Kind::Async, target));
    target.map.blockSize = 3000;
    EXPECT_EQ(-1, RunWriter(Kind::Sync, target));
    target.map.blockSize = 4096;
    target.device = dir / "missing";
    EXPECT_EQ(-1, RunWriter(Kind::Sync, target));
    EXPECT_EQ(-1, RunWriter(Kind::Async, target));
    EXPECT_EQ(0, Counted().calls);
    ZELSetVolumeImageStatus(session.handle(), -1);
    EXPECT_EQ(0, session.CloseImage());
}

// Runs body in a child whose engine connections see the fault switches.
int WithFaults(const std::string& faults, const std::function<int()>& body) {
    return trovtest::RunInChild([&] {
        setenv("TROV_ZEL_FAULTS", faults.c_str(), 1);
        return body();
    });
}

struct FaultCase {
    std::string faults;
    Kind kind;
    bool cancel;        // the job is cancelled before the writer starts its last chunk
    int result;
    bool networkMessage;
};

TEST(Writers, EngineFaults) {
    TempDir dir;
    const PlainVolume p = MakePlain(dir, 16 * kMiB, 4096, {0, 100, 600, 601, 1200, 2000, 3000, 4095});
    const std::string trace = dir / "trace";
    const FaultCase cases[] = {
        {"write_fail=3", Kind::Sync, false, 5, false},
        {"write_fail=3:28", Kind::Sync, false, 28, false},
        {"write_fail=3", Kind::Async, false, 5, true},
        {"wait_rc=28", Kind::Async, false, 28, false},
        {"wait_rc=112", Kind::Async, false, 112, false},
        {"wait_rc=5", Kind::Async, false, 5, true},
        {"wait_rc=5", Kind::Async, true, 5, false},
    };
    int n = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.faults + " " + KindName(c.kind) + (c.cancel ? " cancelled" : ""));
        const std::string dest = dir / ("dest" + std::to_string(n++));
        trovtest::Sh("mkdir -p " + Quote(dest));
        EXPECT_EQ(0, WithFaults(c.faults + ",trace=" + trace, [&] {
            ActivityLog log;
            zeltest::Engine session(dest);
            CHILD_EXPECT(session.NewPoint() == 0);
            CHILD_EXPECT(OpenImage(session, p.volume, 1, 50, true) == 0);
            WriterTarget target = TargetOf(p.volume, session.handle(), kUnit64K);
            if (c.cancel) {
                // Cancelled once the first write is under way.
                target.progress = [](JOB_MONITOR*, long long) { SetJobCancelledFlag(); };
            }
            const int rc = RunWriter(c.kind, target);
            CHILD_EXPECT(rc == c.result);
            const bool network = log.Text().find("2 2018 connection lost.") != std::string::npos;
            CHILD_EXPECT(network == c.networkMessage);
            if (c.kind == Kind::Sync) ZELSetVolumeImageStatus(session.handle(), rc);
            CHILD_EXPECT(session.CloseImage() == 0);
            const std::string name = session.ImagePath(1).substr(session.pointDir().size() + 1);
            CHILD_EXPECT(ImageState(session.pointDir(), name.substr(0, name.size() - 6)) == "failed");
            return 0;
        }));
    }
}

// Cancels while the engine holds the second write, then lets it go. The
// signal reaches the process on a thread made after the writer's own (see
// signalthread.h: under qemu-user any older thread would go on with the
// newest thread's thread-local storage after the handler).
void CancelAtHeldWrite(const std::string& holdDir, bool bySignal) {
    while (!trovtest::Exists(holdDir + "/held-2")) usleep(2000);
    if (bySignal)
        trovtest::RaiseInNewThread(SIGUSR2);
    else
        SetJobCancelledFlag();
    trovtest::WriteFile(holdDir + "/release-2", "");
}

TEST(Writers, CancelStopsTheLoop) {
    TempDir dir;
    // 40 spans apart from each other: 40 writes.
    std::vector<uint64_t> usedBlocks;
    for (uint64_t b = 0; b < 40; ++b) usedBlocks.push_back(b * 32);
    const PlainVolume p = MakePlain(dir, 8 * kMiB, 2048, usedBlocks);
    int n = 0;
    for (Kind kind : {Kind::Sync, Kind::Async}) {
        for (bool bySignal : {false, true}) {
            SCOPED_TRACE(std::string(KindName(kind)) + (bySignal ? " signal" : " flag"));
            const std::string holdDir = dir / ("hold" + std::to_string(n));
            const std::string dest = dir / ("dest" + std::to_string(n));
            const std::string trace = dir / ("trace" + std::to_string(n++));
            trovtest::Sh("mkdir -p " + Quote(holdDir) + " " + Quote(dest));
            EXPECT_EQ(0, WithFaults("hold_write=2,hold_dir=" + holdDir + ",trace=" + trace, [&] {
                alarm(60);
                InstallSignal4SIGUSR2();
                ActivityLog log;
                zeltest::Engine session(dest);
                CHILD_EXPECT(session.NewPoint() == 0);
                CHILD_EXPECT(OpenImage(session, p.volume, 1, 50, true) == 0);
                std::thread canceller(CancelAtHeldWrite, holdDir, bySignal);
                const int rc = RunWriter(kind, TargetOf(p.volume, session.handle(), kUnit64K));
                canceller.join();
                CHILD_EXPECT(rc == -1);
                CHILD_EXPECT(IsJobCancelled() == 1);
                // The synchronous writer stops right after the held write;
                // the asynchronous one after at most one more chunk than
                // the engine's pool holds.
                if (kind == Kind::Sync) CHILD_EXPECT(Counted().calls == 2);
                CHILD_EXPECT(Counted().calls < 40);
                CHILD_EXPECT(log.Text().empty());
                if (kind == Kind::Async)
                    CHILD_EXPECT(trovtest::ReadFile(trace).find("ZELAsyncWaitWriteFinish result=-1 rc=0") !=
                                 std::string::npos);
                CHILD_EXPECT(session.CloseImage() == 0);
                return 0;
            }));
        }
    }
}

}  // namespace
