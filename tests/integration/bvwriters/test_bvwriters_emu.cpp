// The writers over snapshots of the driver emulation in strict mode (ext4,
// ext3 with 1 KiB blocks for the synchronous writer, xfs): every unit the
// program gives up is overwritten with poison in the snapshot, so poison in
// an image shows a read outside the used spans. The reference is a copy of
// the idle source volume (not of the snapshot) with its free blocks zeroed
// by an independent used set: dumpe2fs for ext, partclone for xfs, whose
// bitmap here comes from xfs_db's free-space lists.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "emulation_fixture.h"
#include "writerrun.h"

namespace test_bvwriters_emu {

using namespace writertest;
using emutest::Session;
using emutest::SourceLoop;
using trovtest::Quote;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// The units of unit bytes that hold a used block of the volume.
emutest::Bytes NeededUnits(const Volume& volume, uint32_t unit, uint32_t bitmapLen) {
    emutest::Bytes needed(bitmapLen, 0);
    for (const BlockRun& run : BitmapRuns(volume)) {
        const uint64_t first = run.first * volume.blockSize / unit;
        const uint64_t last = ((run.first + run.count) * volume.blockSize - 1) / unit;
        for (uint64_t u = first; u <= last; ++u) needed[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    }
    return needed;
}

// xfs: fill the volume through a mount of the test's own, then read its
// used set from xfs_db (our bitmap) and from partclone (the reference).
void FillXfs(const std::string& image, const std::string& tree, const std::vector<std::string>& remove) {
    ASSERT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        const std::string mnt = image + ".mnt";
        CHILD_EXPECT(trovtest::Sh("mkdir -p " + Quote(mnt) + " && mount -o loop " + Quote(image) + " " + Quote(mnt)) == 0);
        CHILD_EXPECT(trovtest::Sh("cp -a " + Quote(tree) + "/. " + Quote(mnt)) == 0);
        for (const std::string& name : remove) CHILD_EXPECT(unlink((mnt + name).c_str()) == 0);
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        return 0;
    }));
}

Volume XfsVolume(const std::string& image) {
    Volume v;
    v.image = image;
    auto field = [&](const char* name) {
        return std::stoull(trovtest::ShOutput("xfs_db -r -c 'sb 0' -c 'p " + std::string(name) + "' " + Quote(image) +
                                              " | sed 's/.*= //'"));
    };
    v.blockSize = static_cast<uint32_t>(field("blocksize"));
    v.blocks = field("dblocks");
    const uint64_t agblocks = field("agblocks");
    v.start = 0;
    v.bitmap.assign((v.blocks + 7) / 8, 0xFF);
    for (const std::string& line : trovtest::SplitLines(trovtest::ShOutput("xfs_db -r -c 'freesp -d' " + Quote(image)))) {
        // The extent lines ("agno agbno len"), not the histogram after them.
        unsigned long long ag, agbno, len;
        int end = 0;
        if (sscanf(line.c_str(), " %llu %llu %llu %n", &ag, &agbno, &len, &end) != 3 ||
            static_cast<size_t>(end) != line.size())
            continue;
        for (uint64_t b = ag * agblocks + agbno; b < ag * agblocks + agbno + len && b < v.blocks; ++b)
            v.bitmap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    }
    v.deviceSize = v.blocks * v.blockSize;
    return v;
}

// The used blocks of an xfs image as partclone maps them.
std::vector<BlockRun> PartcloneXfsRuns(const std::string& image, uint32_t blockSize, const std::string& work) {
    const std::string domain = work + "/xfs.domain";
    EXPECT_EQ(0, trovtest::Sh("partclone.xfs -D -q -s " + Quote(image) + " -O " + Quote(domain) + " -L " +
                              Quote(work + "/partclone.log") + " >/dev/null 2>&1"));
    std::vector<BlockRun> runs;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(domain))) {
        unsigned long long pos, size;
        char status;
        if (sscanf(line.c_str(), "0x%llx 0x%llx %c", &pos, &size, &status) != 3 || status != '+') continue;
        BlockRun run{pos / blockSize, size / blockSize};
        if (!runs.empty() && runs.back().first + runs.back().count == run.first)
            runs.back().count += run.count;
        else
            runs.push_back(run);
    }
    return runs;
}

struct EmuCase {
    const char* name;
    bool xfs;
    uint32_t unit;
    const char* mkfs = "mkfs.ext4 -b 4096";  // ext
    bool async = true;  // the asynchronous writer takes it (bitmap from block 0)
};
void PrintTo(const EmuCase& c, std::ostream* os) { *os << c.name; }

class StrictSnapshots : public emutest::EmulatedDriver, public ::testing::WithParamInterface<EmuCase> {};

TEST_P(StrictSnapshots, FullImagesEqualTheIdleSourceOnUsedBlocks) {
    const EmuCase& c = GetParam();
    Settings("strict=1\nsize4bit=" + std::to_string(c.unit) + "\n");
    const std::vector<std::string> remove = MakeTree(work / "tree", 24 * kMiB, 17);
    Volume volume;
    std::vector<BlockRun> used;
    if (c.xfs) {
        const std::string image = work / "vol.img";
        trovtest::MakeSparseFile(image, 320 * kMiB);
        ASSERT_EQ(0, trovtest::Sh("mkfs.xfs -q -f " + Quote(image)));
        FillXfs(image, work / "tree", remove);
        volume = XfsVolume(image);
        used = PartcloneXfsRuns(image, volume.blockSize, work.path());
    } else {
        volume = MakeExtVolume(work / "vol.img", c.mkfs, 64 * kMiB, work / "tree", remove);
        used = DumpeUsedRuns(volume.image);
    }
    ASSERT_EQ(used, BitmapRuns(volume));
    const std::string reference = Reference(volume.image, used, volume.blockSize, work / "ref.raw");

    SourceLoop source(volume.image);
    ASSERT_TRUE(source.ok());
    Session driver(source.rdev());
    ASSERT_TRUE(driver.ok());
    volinfo info;
    ASSERT_EQ(0, driver.Take(&info, static_cast<int64_t>(volume.deviceSize)));
    ASSERT_EQ(c.unit, info.size4bit);
    emutest::Bytes needed = NeededUnits(volume, c.unit, info.bitmap_len);
    ASSERT_EQ(0, driver.Bitmap(TROVCTL_NR_SET_EXPBITMAP, &needed));
    Volume snapshot = volume;
    snapshot.image = emutest::SnapshotDevice(info);

    trovtest::Sh("mkdir -p " + Quote(work / "dest"));
    zeltest::Engine session(work / "dest");
    std::vector<std::string> images;
    uint8_t disk = 1;
    std::vector<Kind> kinds = {Kind::Sync};
    if (c.async) kinds.push_back(Kind::Async);
    for (Kind kind : kinds) {
        SCOPED_TRACE(KindName(kind));
        ASSERT_EQ(0, WriteFullImage(kind, session, snapshot, c.unit, disk));
        images.push_back(session.ImagePath(disk++));
        std::string out;
        EXPECT_TRUE(QemuCheck(images.back(), &out)) << out;
        EXPECT_TRUE(QemuSame(images.back(), reference, &out)) << out;
    }
    if (c.async) {
        std::string out;
        EXPECT_TRUE(QemuSame(images[0], images[1], &out)) << out;
    }
    EXPECT_EQ(0, driver.Release(0, 0x11));
}

INSTANTIATE_TEST_SUITE_P(Volumes, StrictSnapshots,
                         ::testing::Values(EmuCase{"ext4_64k", false, 65536}, EmuCase{"ext4_1m", false, 1 << 20},
                                           EmuCase{"ext3_1k_64k", false, 65536, "mkfs.ext3 -b 1024", false},
                                           EmuCase{"xfs_64k", true, 65536}, EmuCase{"xfs_1m", true, 1 << 20}),
                         [](const ::testing::TestParamInfo<EmuCase>& info) { return info.param.name; });

}  // namespace

}  // namespace test_bvwriters_emu
