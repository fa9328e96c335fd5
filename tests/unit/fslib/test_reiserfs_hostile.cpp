// Damaged reiserfs superblocks and truncated images: one clear refusal, no
// crash, no partial map.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "extfixture.h"
#include "reiserfixture.h"
#include "trovfs.h"
#include "trovtest.h"

namespace test_reiserfs_hostile {

using extfixture::PatchValue;
using reiserfixture::FsPtr;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

// kSuper is the byte offset of the superblock; every patch below is relative to it.
constexpr uint64_t kSuper = 65536;

// Damage is one way of breaking the image, with the text the single error line must contain.
struct Damage {
    const char* name;
    std::function<void(const std::string& image)> apply;
    const char* message;  // what trovfsmap's line says
};

// PrintTo makes gtest print a parameter by its name instead of as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// An ASSERT inside a void helper only leaves the helper, not the test.
void Truncate(const std::string& image, uint64_t bytes) { ASSERT_EQ(0, truncate(image.c_str(), (off_t)bytes)); }

const std::vector<Damage>& Damages() {
    // Relative to kSuper: the block count is at +0, the free count at +4, the 16-bit block size at
    // +44 and the magic text at +52. The image has 100,000 blocks, so 100,001 free is one above
    // the count. Truncating cuts 409,600,000 bytes to 300,000,000, and 66,000 bytes end inside the
    // superblock block.
    static const std::vector<Damage> damages = {
        {"bad_magic", [](const std::string& i) { extfixture::Patch(i, kSuper + 52, "ReIsEr4Fs", 9); },
         "not a reiserfs file system"},
        {"block_size_3000", [](const std::string& i) { PatchValue<uint16_t>(i, kSuper + 44, 3000); },
         "absurd block size 3000"},
        {"block_size_0", [](const std::string& i) { PatchValue<uint16_t>(i, kSuper + 44, 0); }, "absurd block size 0"},
        {"block_size_256", [](const std::string& i) { PatchValue<uint16_t>(i, kSuper + 44, 256); },
         "absurd block size 256"},
        {"block_count_0", [](const std::string& i) { PatchValue<uint32_t>(i, kSuper, 0); }, "block count 0"},
        {"free_above_count", [](const std::string& i) { PatchValue<uint32_t>(i, kSuper + 4, 100001); },
         "free block count 100001 above the block count 100000"},
        {"count_beyond_image", [](const std::string& i) { PatchValue<uint32_t>(i, kSuper, 200000); }, "truncated"},
        {"count_too_small",
         [](const std::string& i) {
             // 17 blocks with 0 free stay consistent with each other, so only the size check can
             // refuse them.
             PatchValue<uint32_t>(i, kSuper, 17);
             PatchValue<uint32_t>(i, kSuper + 4, 0);
         },
         "too small"},
        {"truncated_image", [](const std::string& i) { Truncate(i, 300000000); }, "truncated"},
        {"shorter_than_the_superblock", [](const std::string& i) { Truncate(i, 66000); }, "cannot read the superblock"},
    };
    return damages;
}

class DamagedReiser : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedReiser, IsRefusedWithOneClearError) {
    TempDir dir;
    std::string image = dir / "vol.img";
    // 409,600,000 bytes make 100,000 blocks of 4 KiB.
    reiserfixture::MakeImage({"4k", "", 409600000}, image);
    GetParam().apply(image);

    // Both open functions and the UUID reader must refuse the same image. The exit status 1, the
    // empty stdout and the single stderr line show that trovfsmap prints no partial map.
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open(image.c_str(), 4096, O_RDONLY)));
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open2(image.c_str(), 4096, O_RDONLY)));
    uint8_t uuid[16];
    EXPECT_EQ(-1, get_reiser_volume_uuid(image.c_str(), uuid));

    std::string out, err;
    EXPECT_EQ(1, extfixture::RunFsMap("--type reiserfs " + Quote(image), &out, &err));
    EXPECT_EQ("", out);
    std::vector<std::string> lines = trovtest::SplitLines(err);
    ASSERT_EQ(1u, lines.size()) << err;
    EXPECT_NE(std::string::npos, lines[0].find(GetParam().message)) << err;
}

// Each instance is named after its damage.
INSTANTIATE_TEST_SUITE_P(Superblocks, DamagedReiser, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_reiserfs_hostile
