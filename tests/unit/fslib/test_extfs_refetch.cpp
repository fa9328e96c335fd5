// Re-reading the groups whose bitmap or descriptor blocks lie in changed
// units: the result must equal a fresh read of the changed volume.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "extfixture.h"
#include "trovimage.h"
#include "trovfs.h"
#include "trovtest.h"

namespace test_extfs_refetch {

using trovtest::Quote;
using trovtest::TempDir;
using extfixture::FsPtr;

namespace {

// Each entry of the change map stands for 64 KiB of the image.
constexpr unsigned kUnit = 64 * 1024;

// One volume layout; bytes is the image size passed to MakeImage.
struct RefetchCase {
    const char* name;
    const char* mkfs;
    uint64_t bytes;
};

void PrintTo(const RefetchCase& c, std::ostream* os) { *os << c.name; }

class ExtRefetch : public ::testing::TestWithParam<RefetchCase> {};

// Opens the volume, changes it behind the reader's back with debugfs, refetches only the changed
// units into the old handle, and compares the result with a fresh open.
TEST_P(ExtRefetch, ChangedUnitsMatchAFreshRead) {
    const RefetchCase& c = GetParam();
    TempDir dir;
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage({c.name, c.mkfs, c.bytes}, image, dir / "src");
    // The sparse copy is the pre-change snapshot that ChangedUnits compares the image against.
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(image) + " " + Quote(dir / "before.img")));
    FsPtr fs(trovextfs_fs_open(image.c_str(), 1024, O_RDONLY));
    ASSERT_TRUE(fs);

    // Free some blocks and fill others, far enough to reach groups whose
    // bitmaps were never written.
    trovtest::WriteFile(dir / "big", std::string(3 << 20, 'b'));
    // Removing a file frees blocks, and writing 3 MiB allocates far enough to reach later groups.
    // The && runs the write only if the rm succeeded.
    std::string cmd = "debugfs -w -R 'rm /sub/file5' " + Quote(image) + " && debugfs -w -R 'write " +
                      (dir / "big") + " /big' " + Quote(image);
    // debugfs output is discarded; only the exit status decides the assert.
    ASSERT_EQ(0, trovtest::Sh("(" + cmd + ") >/dev/null 2>&1"));

    size_t changed = 0;
    std::vector<uint8_t> units = trovtest::ChangedUnits(dir / "before.img", image, kUnit, &changed);
    ASSERT_GT(changed, 0u);
    FsPtr fresh(trovextfs_fs_open(image.c_str(), 1024, O_RDONLY));
    ASSERT_TRUE(fresh);
    // If the change had left the bitmap as it was, a match after the refetch would prove nothing.
    ASSERT_NE(extfixture::BitText(fresh->bitmap), extfixture::BitText(fs->bitmap));

    ASSERT_EQ(0, trovextfs_refetch_changed_bitmap(fs.get(), units.data(), kUnit));
    EXPECT_EQ(extfixture::BitText(fresh->bitmap), extfixture::BitText(fs->bitmap));
    EXPECT_EQ(extfixture::NaiveRuns(fresh.get()), extfixture::NaiveRuns(fs.get()));
}

// The cases vary block size, group size, ext3 versus ext4, and meta_bg, which moves where
// descriptor blocks lie.
INSTANTIATE_TEST_SUITE_P(Volumes, ExtRefetch,
                         ::testing::Values(RefetchCase{"flex_uninit_groups", "mkfs.ext4 -b 1024 -g 256 -N 2048", 32 << 20},
                                           RefetchCase{"ext4_4k", "mkfs.ext4 -b 4096 -g 1024", 64 << 20},
                                           RefetchCase{"ext3_1k", "mkfs.ext3 -b 1024 -g 1024", 32 << 20},
                                           RefetchCase{"meta_bg", "mkfs.ext4 -b 1024 -g 256 -O meta_bg,^resize_inode",
                                                       32 << 20}),
                         [](const ::testing::TestParamInfo<RefetchCase>& info) { return std::string(info.param.name); });

class ExtRefetchUnits : public ::testing::Test {
protected:
    // Each test gets a fresh 32 MiB volume with 4 KiB blocks and an open handle on it.
    void SetUp() override {
        extfixture::MakeImage({"4k", "mkfs.ext4 -b 4096", 32 << 20}, dir_ / "vol.img");
        fs_.reset(trovextfs_fs_open((dir_ / "vol.img").c_str(), 1024, O_RDONLY));
        ASSERT_TRUE(fs_);
    }
    TempDir dir_;
    FsPtr fs_;
};

// An empty map must leave the bitmap untouched. A full map with 4096-byte units rereads an
// unchanged image and so must yield the same bitmap.
TEST_F(ExtRefetchUnits, NoChangedUnitLeavesTheBitmap) {
    std::string before = extfixture::BitText(fs_->bitmap);
    std::vector<uint8_t> none(64, 0);
    EXPECT_EQ(0, trovextfs_refetch_changed_bitmap(fs_.get(), none.data(), kUnit));
    EXPECT_EQ(before, extfixture::BitText(fs_->bitmap));
    std::vector<uint8_t> all(512, 0xFF);
    EXPECT_EQ(0, trovextfs_refetch_changed_bitmap(fs_.get(), all.data(), 4096));
    EXPECT_EQ(before, extfixture::BitText(fs_->bitmap));
}

// Unit sizes 0 and 1024, both below the 4096-byte block, return -1, as do a null map and a null
// handle.
TEST_F(ExtRefetchUnits, UnitsSmallerThanABlockAreRefused) {
    std::vector<uint8_t> all(8192, 0xFF);
    EXPECT_EQ(-1, trovextfs_refetch_changed_bitmap(fs_.get(), all.data(), 0));
    EXPECT_EQ(-1, trovextfs_refetch_changed_bitmap(fs_.get(), all.data(), 1024));
    EXPECT_EQ(-1, trovextfs_refetch_changed_bitmap(fs_.get(), nullptr, kUnit));
    EXPECT_EQ(-1, trovextfs_refetch_changed_bitmap(nullptr, all.data(), kUnit));
}

}  // namespace

}  // namespace test_extfs_refetch
