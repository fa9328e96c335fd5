// A 20 TiB xfs volume (more than 2^32 blocks) with files in AGs past block
// 2^32: the map must equal xfs_db's. The sparse image lies on an xfs
// container, since ext4 cannot hold a file over 16 TiB.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"
#include "xfsfixture.h"

namespace test_xfs_large {

using trovtest::Quote;
using trovtest::TempDir;

namespace {

TEST(XfsLarge, TwentyTiBVolumeWithFilesPastBlock2To32) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string container = dir / "container.img", outer = dir / "outer", inner = dir / "inner";
    trovtest::MakeSparseFile(container, 16ULL << 30);
    ASSERT_EQ(0, trovtest::Sh("mkfs.xfs -q -f -K " + Quote(container) + " >/dev/null 2>&1"));
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(outer) + " " + Quote(inner)));
    trovtest::LoopDevice containerLoop(container);
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + Quote(containerLoop.path()) + " " + Quote(outer)) == 0);
        std::string image = outer + "/20t.img";
        trovtest::MakeSparseFile(image, 20ULL << 40);
        CHILD_EXPECT(trovtest::Sh("mkfs.xfs -q -f -K " + Quote(image) + " >/dev/null 2>&1") == 0);
        const uint64_t agblocks = xfsfixture::SbField(image, "agblocks");
        const uint64_t agcount = xfsfixture::SbField(image, "agcount");
        CHILD_EXPECT(xfsfixture::SbField(image, "dblocks") > (1ULL << 32));
        {
            // New directories go to the AGs in turn: two rounds put files
            // into every AG.
            trovtest::LoopDevice loop(image);
            CHILD_EXPECT(trovtest::Sh("mount " + Quote(loop.path()) + " " + Quote(inner)) == 0);
            for (uint64_t d = 0; d < 2 * agcount; ++d) {
                std::string sub = inner + "/d" + std::to_string(d);
                CHILD_EXPECT(trovtest::Sh("mkdir " + Quote(sub)) == 0);
                trovtest::WriteFile(sub + "/file", std::string(1 << 20, (char)('a' + d % 26)));
            }
            CHILD_EXPECT(trovtest::Sh("umount " + Quote(inner)) == 0);
        }
        std::string out, err;
        CHILD_EXPECT(extfixture::RunFsMap(Quote(image), &out, &err) == 0);
        std::vector<trovtest::FsMapSection> map = trovtest::ParseFsMap(out);
        CHILD_EXPECT(map.size() == 1);
        CHILD_EXPECT(map[0].runs == xfsfixture::XfsDbUsedRuns(image));
        // File data (runs of at least 1 MiB) in the AGs wholly past 2^32.
        uint64_t firstHighAg = ((1ULL << 32) + agblocks - 1) / agblocks;
        uint64_t highFiles = 0;
        for (const trovtest::BlockRun& run : map[0].runs) {
            if (run.first >= firstHighAg * agblocks && run.count >= 256) ++highFiles;
        }
        CHILD_EXPECT(highFiles >= agcount - firstHighAg);
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(outer)) == 0);
        return 0;
    }));
}

}  // namespace

}  // namespace test_xfs_large
