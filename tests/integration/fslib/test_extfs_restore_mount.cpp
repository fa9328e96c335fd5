// A volume rebuilt from nothing but the blocks the map names mounts and
// holds the same files as the original.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "extfixture.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_extfs_restore_mount {

using extfixture::ExtCase;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

class RestoredVolume : public ::testing::TestWithParam<ExtCase> {};

TEST_P(RestoredVolume, MountsWithTheSameFiles) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage(GetParam(), image, dir / "src");
    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    auto map = trovtest::ParseFsMap(out);
    ASSERT_EQ(1u, map.size());
    trovtest::CopyRuns(image, dir / "copy.img", map[0].runs, map[0].blockSize);
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));

    trovtest::LoopDevice loop(dir / "copy.img");
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount -o ro " + Quote(loop.path()) + " " + Quote(dir / "mnt")) == 0);
        int same = trovtest::Sh("diff -r --no-dereference " + Quote(dir / "src") + " " + Quote(dir / "mnt") +
                                " -x lost+found");
        int lostFound = trovtest::Sh("test -d " + Quote(dir / "mnt/lost+found"));
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(dir / "mnt")) == 0);
        CHILD_EXPECT(same == 0);
        CHILD_EXPECT(lostFound == 0);
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Volumes, RestoredVolume, ::testing::ValuesIn(extfixture::Cases()),
                         [](const ::testing::TestParamInfo<ExtCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_extfs_restore_mount
