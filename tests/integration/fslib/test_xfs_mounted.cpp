// xfs v5 volumes filled and changed through loop mounts (in a private mount
// namespace): the map of a frozen mounted volume matches xfs_db, a copy of
// only the used blocks passes xfs_repair and holds the same files, and the
// refetch after changes equals a fresh read.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"
#include "xfsfixture.h"

namespace test_xfs_mounted {

using trovtest::Quote;
using trovtest::TempDir;
using xfsfixture::FsPtr;

namespace {

std::string Data(int i, size_t size) {
    std::string data(size, '\0');
    uint32_t seed = 977u * (uint32_t)i + 1;
    for (char& c : data) {
        seed = seed * 1103515245 + 12345;
        c = (char)(seed >> 16);
    }
    return data;
}

void MakeVolume(const std::string& image, const char* options) {
    trovtest::MakeSparseFile(image, 300 << 20);
    ASSERT_EQ(0, trovtest::Sh(std::string("mkfs.xfs -q -f ") + options + " " + Quote(image) + " >/dev/null 2>&1"));
}

int Mount(const std::string& device, const std::string& dir, const std::string& options = "") {
    return trovtest::Sh("mount " + options + " " + Quote(device) + " " + Quote(dir));
}

// 3,000 small files in one directory of a volume with 1 KiB blocks, every
// other one deleted: a two-level free-space tree. Mapped while mounted and
// frozen, then restored from its used blocks alone.
TEST(XfsMounted, FragmentedVolumeMapsWhileFrozenAndRestoresFromItsUsedBlocks) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string image = dir / "vol.img", mnt = dir / "mnt", src = dir / "src";
    MakeVolume(image, "-b size=1024");
    ASSERT_EQ(0, trovtest::Sh("mkdir -p " + Quote(mnt) + " " + Quote(src + "/d")));
    for (int i = 0; i < 3000; ++i) {
        if (i % 2 == 0) trovtest::WriteFile(src + "/d/f" + std::to_string(i), Data(i, 500 + (i * 37) % 1800));
    }
    {
        trovtest::LoopDevice loop(image);
        EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
            CHILD_EXPECT(Mount(loop.path(), mnt) == 0);
            CHILD_EXPECT(trovtest::Sh("mkdir " + Quote(mnt + "/d")) == 0);
            for (int i = 0; i < 3000; ++i) {
                trovtest::WriteFile(mnt + "/d/f" + std::to_string(i), Data(i, 500 + (i * 37) % 1800));
            }
            // Allocated before half of them go again.
            CHILD_EXPECT(trovtest::Sh("sync") == 0);
            for (int i = 1; i < 3000; i += 2) CHILD_EXPECT(unlink((mnt + "/d/f" + std::to_string(i)).c_str()) == 0);
            CHILD_EXPECT(trovtest::Sh("sync && fsfreeze -f " + Quote(mnt) + " && blockdev --flushbufs " +
                                      Quote(loop.path())) == 0);
            std::string out, err;
            int rc = extfixture::RunFsMap(Quote(loop.path()), &out, &err);
            bool multiLevel = xfsfixture::MaxTreeLevels(loop.path()) >= 2;
            bool same = rc == 0 && trovtest::ParseFsMap(out).at(0).runs == xfsfixture::XfsDbUsedRuns(loop.path());
            CHILD_EXPECT(trovtest::Sh("fsfreeze -u " + Quote(mnt) + " && umount " + Quote(mnt)) == 0);
            CHILD_EXPECT(multiLevel);
            CHILD_EXPECT(same);
            return 0;
        }));
    }

    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    auto map = trovtest::ParseFsMap(out);
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(xfsfixture::XfsDbUsedRuns(image), map[0].runs);
    EXPECT_EQ(xfsfixture::PartcloneUsedRuns(image, dir.path()), map[0].runs);
    trovtest::CopyRuns(image, dir / "copy.img", map[0].runs, map[0].blockSize);
    trovtest::ShResult repair = trovtest::ShCapture("xfs_repair -n " + Quote(dir / "copy.img"));
    EXPECT_EQ(0, repair.status) << repair.output;
    trovtest::LoopDevice copy(dir / "copy.img");
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Mount(copy.path(), mnt, "-o ro") == 0);
        int same = trovtest::Sh("diff -r " + Quote(src) + " " + Quote(mnt));
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        CHILD_EXPECT(same == 0);
        return 0;
    }));
}

// Files deleted and written through a mount in the first, the middle and
// the last AG: the AGs holding changed units are rebuilt and the bitmap
// equals a fresh read.
TEST(XfsMounted, RefetchAfterChangesThroughAMountMatchesAFreshRead) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string image = dir / "vol.img", mnt = dir / "mnt";
    MakeVolume(image, "-b size=4096");
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(mnt)));
    trovtest::LoopDevice loop(image);
    // New directories go to the AGs in turn: d0 and d4 to AG 0, d3 and d7
    // to AG 3.
    ASSERT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Mount(loop.path(), mnt) == 0);
        for (int d = 0; d < 8; ++d) {
            std::string sub = mnt + "/d" + std::to_string(d);
            CHILD_EXPECT(trovtest::Sh("mkdir " + Quote(sub)) == 0);
            for (int i = 0; i < 20; ++i) trovtest::WriteFile(sub + "/f" + std::to_string(i), Data(d * 100 + i, 50000));
        }
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        return 0;
    }));
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(image) + " " + Quote(dir / "before.img")));
    FsPtr fs = xfsfixture::OpenPerAg(loop.path());
    ASSERT_TRUE(fs);
    const uint64_t agblocks = fs->super->sb_agblocks, agcount = fs->super->sb_agcount;
    ASSERT_EQ(4u, agcount);

    ASSERT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Mount(loop.path(), mnt) == 0);
        for (int d : {0, 3, 5}) {
            for (int i = 0; i < 20; i += 2) {
                CHILD_EXPECT(unlink((mnt + "/d" + std::to_string(d) + "/f" + std::to_string(i)).c_str()) == 0);
            }
        }
        for (int d : {2, 4, 7}) trovtest::WriteFile(mnt + "/d" + std::to_string(d) + "/new", Data(d, 300000));
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        return 0;
    }));
    ASSERT_EQ(0, trovtest::Sh("blockdev --flushbufs " + Quote(loop.path())));
    size_t changed = 0;
    std::vector<uint8_t> units = trovtest::ChangedUnits(dir / "before.img", image, 64 * 1024, &changed);
    FsPtr fresh = xfsfixture::OpenPerAg(loop.path());
    ASSERT_TRUE(fresh);
    std::string old = xfsfixture::BitmapBytes(fs.get()), now = xfsfixture::BitmapBytes(fresh.get());
    for (uint64_t ag : {(uint64_t)0, (uint64_t)1, agcount - 1}) {
        EXPECT_NE(old.substr(ag * agblocks / 8, agblocks / 8), now.substr(ag * agblocks / 8, agblocks / 8)) << ag;
    }
    ASSERT_EQ(0, xfs_refetch_changed_bitmap(fs.get(), units.data(), 64 * 1024));
    EXPECT_TRUE(trovtest::SameBytes(now, xfsfixture::BitmapBytes(fs.get())));
}

}  // namespace

}  // namespace test_xfs_mounted
