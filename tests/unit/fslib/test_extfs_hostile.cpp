// Damaged and hostile ext images: every one is refused with a reason (or,
// for random damage, either refused or read within bounds), never a crash,
// a hang or an out-of-bounds access (these tests also run under the
// sanitizers).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "extfixture.h"
#include "trovextfs_geometry.h"
#include "trovfs.h"
#include "trovtest.h"

namespace test_extfs_hostile {

using extfixture::PatchValue;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

// The superblock begins 1024 bytes into the image, so each superblock patch below adds a field
// offset to this.
constexpr uint64_t kSuper = 1024;     // byte offset of the superblock
// With 1 KiB blocks the superblock fills block 1, so the descriptor table begins at block 2 (byte
// 2048). Every descriptor patch below is relative to this.
constexpr uint64_t kDescs = 2 * 1024;  // descriptor table of the 1 KiB base image

// Builds an 8 MiB 64-bit ext4 volume with 1 KiB blocks and 1024 blocks per group. That gives about
// eight groups, which the descriptor offsets and per-group damages below depend on.
std::string BaseImage(const TempDir& dir) {
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"base", "mkfs.ext4 -b 1024 -g 1024 -N 256 -O 64bit", 8 << 20}, image, dir / "src");
    return image;
}

// ASSERT_EQ in a void helper only returns from this helper. A failed truncate therefore leaves the
// test running on the undamaged image, where the later expectations fail.
void Truncate(const std::string& path, off_t size) { ASSERT_EQ(0, truncate(path.c_str(), size)); }

// One named corruption: apply edits the image file in place, and every refusal message for it must
// contain reason as a substring.
struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* reason;  // a word the reason must contain
};

// Built once on first call and kept as a function-local static, so ValuesIn can copy the entries
// at registration and the returned reference stays valid.
const std::vector<Damage>& Damages() {
    static const std::vector<Damage> damages = {
        {"empty_file", [](const std::string& p) { Truncate(p, 0); }, "superblock"},
        {"cut_in_superblock", [](const std::string& p) { Truncate(p, 1500); }, "superblock"},
        {"cut_in_descriptors", [](const std::string& p) { Truncate(p, 2100); }, "truncated"},
        {"cut_in_half", [](const std::string& p) { Truncate(p, 4 << 20); }, "truncated"},
        {"bad_magic", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 56, 0x1234); }, "magic"},
        {"block_size_128k", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 24, 7); }, "block size"},
        {"block_size_shift_31", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 24, 31); }, "block size"},
        {"block_size_all_ones", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 24, ~0u); }, "block size"},
        {"zero_blocks_per_group", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 32, 0); }, "per group"},
        {"tiny_groups", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 32, 8); }, "per group"},
        {"odd_blocks_per_group", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 32, 1001); }, "per group"},
        {"groups_beyond_a_bitmap_block", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 32, 8200); },
         "per group"},
        {"zero_blocks", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 4, 0); }, "block count"},
        {"absurd_block_count", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 336, 1000); }, "truncated"},
        {"absurd_group_count",
         [](const std::string& p) {
             // Both count fields are raised together so the volume claims an enormous size. The
             // test only requires the refusal to mention truncation.
             PatchValue<uint32_t>(p, kSuper + 4, 0xFFFFFFFF);
             PatchValue<uint32_t>(p, kSuper + 336, 0xFFFF);
         },
         "truncated"},
        {"first_data_block_5", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 20, 5); }, "first data block"},
        {"descriptor_size_0", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 254, 0); }, "descriptor size"},
        {"descriptor_size_48", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 254, 48); }, "descriptor size"},
        {"descriptor_size_2048", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 254, 2048); },
         "descriptor size"},
        {"inode_size_100", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 88, 100); }, "inode size"},
        {"zero_inodes_per_group", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 40, 0); }, "inodes per group"},
        {"reserved_descriptors_fill_a_group", [](const std::string& p) { PatchValue<uint16_t>(p, kSuper + 206, 65535); },
         "does not fit"},
        {"bigalloc", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 100, 0x0200 | 0x0400); }, "bigalloc"},
        {"journal_device", [](const std::string& p) { PatchValue<uint32_t>(p, kSuper + 96, 0x0008); }, "journal"},
        {"bitmap_beyond_the_volume", [](const std::string& p) { PatchValue<uint32_t>(p, kDescs + 0, 0xFFFFFF00); },
         "outside"},
        {"bitmap_at_block_zero",
         [](const std::string& p) {
             // Offset 32 is the field bitmap_high_half patches. Zeroing it along with offset 0
             // makes the whole location zero, rather than leaving a nonzero upper part.
             PatchValue<uint32_t>(p, kDescs + 0, 0);
             PatchValue<uint32_t>(p, kDescs + 32, 0);
         },
         "outside"},
        {"bitmap_high_half", [](const std::string& p) { PatchValue<uint32_t>(p, kDescs + 32, 1); }, "outside"},
    };
    return damages;
}

// gtest calls this to print a parameter, so failure output shows the damage name instead of raw
// struct bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Each instance builds its image in a fresh TempDir, so damages never stack.
class HostileImage : public ::testing::TestWithParam<Damage> {};

// Puts one damaged file through four readers: the full open, the open without bitmaps plus a
// bitmap fetch, the UUID reader and the trovfsmap command.
TEST_P(HostileImage, IsRefusedWithAReason) {
    TempDir dir;
    std::string image = BaseImage(dir);
    // Opening before the damage shows the base image is readable, so any later refusal comes from
    // the applied damage.
    extfs_fs* sound = trovextfs_fs_open(image.c_str(), 1024, O_RDONLY);
    ASSERT_TRUE(sound != nullptr);  // before the damage
    trovextfs_fs_close(sound);
    GetParam().apply(image);
    std::string why;
    // With true the open also reads the bitmaps, so here it must fail and why must name the
    // expected reason.
    EXPECT_EQ(nullptr, trovextfs_open_volume(image.c_str(), 1024, O_RDONLY, true, &why));
    EXPECT_NE(std::string::npos, why.find(GetParam().reason)) << why;
    // Without reading bitmaps the open may succeed; the groups then cannot
    // be fetched.
    why.clear();
    extfs_fs* fs = trovextfs_open_volume(image.c_str(), 1024, O_RDONLY, false, &why);
    if (fs) {
        // The upper bound groups - 1 covers every group the open reported. The fetch over them
        // must return null because the damaged data is what it needs to read.
        extfs_blk_group_range all{0, fs->geo.groups - 1};
        EXPECT_EQ(nullptr, trovextfs_blk_group_range_bitmap_fetch(fs, &all));
        trovextfs_fs_close(fs);
    } else {
        EXPECT_NE(std::string::npos, why.find(GetParam().reason)) << why;
    }
    uint8_t uuid[16];
    // Damages with reason "outside" only patch descriptors and leave the superblock intact. For
    // every other damage get_ext_volume_uuid must return -1.
    if (std::string(GetParam().reason) != "outside") {
        EXPECT_EQ(-1, get_ext_volume_uuid(image.c_str(), uuid));
    }

    std::string out, err;
    // trovfsmap must exit with 1, print nothing on stdout, and write exactly one stderr line.
    EXPECT_EQ(1, extfixture::RunFsMap(Quote(image), &out, &err));
    EXPECT_EQ("", out);
    std::vector<std::string> lines = trovtest::SplitLines(err);
    ASSERT_EQ(1u, lines.size()) << err;
    // find returning 0 means the "trovfsmap: <image>: " prefix starts the line, not merely appears
    // inside it.
    EXPECT_EQ(0u, lines[0].find("trovfsmap: " + image + ": ")) << err;
}

// Names each instance after its damage, so a failure reads as
// Damage/HostileImage.IsRefusedWithAReason/bad_magic.
INSTANTIATE_TEST_SUITE_P(Damage, HostileImage, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Damage to one descriptor of a 4 KiB volume (superblock in block 0,
// descriptor table in block 1).
struct DescriptorDamage {
    const char* name;
    const char* mkfs;
    size_t offset;      // within the descriptor of group 0
    // At offset 18 the test ORs these 16 bits into the existing field. At any other offset it
    // overwrites 32 bits.
    uint32_t value;     // written there (16 bits at the flags)
    // An empty reason selects the success path: exit 0, runs equal to partclone's, and output
    // identical to the pre-damage map.
    const char* reason; // "" when the volume must still be read as partclone reads it
};

class DamagedDescriptor : public ::testing::TestWithParam<DescriptorDamage> {};

void PrintTo(const DescriptorDamage& d, std::ostream* os) { *os << d.name; }

// Builds a 64 MiB image with the case's mkfs options, maps it, damages group 0's descriptor, then
// maps it again.
TEST_P(DamagedDescriptor, IsRefusedOrReadAsPartcloneReadsIt) {
    const DescriptorDamage& d = GetParam();
    TempDir dir;
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"desc", d.mkfs, 64 << 20}, image, dir / "src");
    std::string before, after, err;
    // The pre-damage map is kept so the success path can require that the damage changed nothing.
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &before, &err)) << err;
    // With 4 KiB blocks the superblock lies inside block 0, so group 0's descriptor starts at
    // block 1, byte 4096.
    constexpr uint64_t kGroup0 = 4096;
    // The flags are read and the new flag ORed in, so flags mkfs already set stay as they were.
    if (d.offset == 18) {
        uint16_t flags = 0;
        int fd = open(image.c_str(), O_RDONLY);
        // A return of 2 confirms both bytes were read. A short read would leave flags at zero, and
        // the patch would then clear the existing flags.
        ASSERT_EQ(2, pread(fd, &flags, 2, kGroup0 + 18));
        close(fd);
        PatchValue<uint16_t>(image, kGroup0 + 18, (uint16_t)(flags | d.value));
    } else {
        // For example, value 1 at offset 0 points group 0's bitmap at block 1, which is the
        // descriptor table itself.
        PatchValue<uint32_t>(image, kGroup0 + d.offset, d.value);
    }
    int rc = extfixture::RunFsMap(Quote(image), &after, &err);
    // A non-empty reason requires refusal: exit 1, empty stdout, and the reason in stderr. The
    // return skips the success checks.
    if (*d.reason) {
        EXPECT_EQ(1, rc);
        EXPECT_EQ("", after);
        EXPECT_NE(std::string::npos, err.find(d.reason)) << err;
        return;
    }
    ASSERT_EQ(0, rc) << err;
    std::vector<trovtest::FsMapSection> sections = trovtest::ParseFsMap(after);
    ASSERT_EQ(1u, sections.size());
    // Runs must equal partclone's used runs at 4096-byte blocks, and the whole output must equal
    // the undamaged map.
    EXPECT_EQ(trovtest::PartcloneUsedRuns(image, 4096, dir.path()), sections[0].runs);
    EXPECT_EQ(before, after);
}

// The first three cases add the uninit flag under three checksum setups; the last two point the
// bitmap into metadata blocks.
const DescriptorDamage kDescriptorDamages[] = {
    // A flag whose descriptor checksum does not match is not believed: the
    // group's bitmap block is read, as e2fsprogs does.
    {"uninit_flag_without_checksum_crc32c", "mkfs.ext4 -b 4096 -g 4096 -O ^flex_bg", 18, EXTFS_BG_BLOCK_UNINIT, ""},
    {"uninit_flag_without_checksum_crc16", "mkfs.ext4 -b 4096 -g 4096 -O ^flex_bg,^metadata_csum,uninit_bg", 18,
     EXTFS_BG_BLOCK_UNINIT, ""},
    {"uninit_flag_without_checksum_64bit", "mkfs.ext4 -b 4096 -g 4096 -O ^flex_bg,64bit", 18, EXTFS_BG_BLOCK_UNINIT,
     ""},
    // Block 0 holds the boot sector and the superblock, block 1 the
    // descriptors: neither is a bitmap.
    {"bitmap_at_block_zero", "mkfs.ext4 -b 4096 -g 4096 -O ^flex_bg", 0, 0, "outside"},
    {"bitmap_in_the_descriptor_table", "mkfs.ext4 -b 4096 -g 4096 -O ^flex_bg", 0, 1, "outside"},
};

INSTANTIATE_TEST_SUITE_P(Damage, DamagedDescriptor, ::testing::ValuesIn(kDescriptorDamages),
                         [](const ::testing::TestParamInfo<DescriptorDamage>& info) {
                             return std::string(info.param.name);
                         });

// What a reader that accepted a volume hands out must hold together.
void ExerciseHandle(extfs_fs* fs) {
    // The bitmap bounds must nest as start <= end <= real_end. bitmap_len must count the bytes
    // spanning start..real_end: for example, start 1 and real_end 8192 give (8191 >> 3) + 1 =
    // 1024.
    const extfs_bitmap* bm = fs->bitmap;
    ASSERT_TRUE(bm);
    ASSERT_LE(bm->start, bm->end);
    ASSERT_LE(bm->end, bm->real_end);
    ASSERT_EQ(((bm->real_end - bm->start) >> 3) + 1, bm->bitmap_len);
    // Probing every 97th block samples positions across byte and word boundaries cheaply. Each
    // probe must return a non-negative result.
    for (uint64_t b = bm->start; b <= bm->end; b += 97) ASSERT_GE(trovextfs_bitmap_test_block(fs, b, 500), 0);
    // An all-0xFF change map marks every unit changed, so the refetch rereads what it covers. Its
    // return value is ignored; the test only requires that it runs under the sanitizers without
    // fault.
    std::vector<uint8_t> all(1 << 16, 0xFF);
    trovextfs_refetch_changed_bitmap(fs, all.data(), 1 << 16);
    extfs_blk_group_range range{0, fs->geo.groups - 1};
    extfs_bitmap* part = trovextfs_blk_group_range_bitmap_fetch(fs, &range);
    // part is merged only when the fetch succeeded, but the free call receives part even when it
    // is null.
    if (part) trovextfs_merge_blk_group_range_bitmap(fs, part, nullptr);
    trovextfs_blk_group_range_bitmap_free(part);
}

// Random damage to the superblock and the descriptor table.
TEST(HostileImageFuzz, RandomDamageIsReadOrRefused) {
    TempDir dir;
    std::string image = BaseImage(dir);
    // Saves the first 64 KiB, which holds the superblock and the descriptor table. Every round
    // starts from this copy, so damage never accumulates.
    std::string pristine = trovtest::ReadFileRange(image, 0, 64 * 1024);
    // A fixed seed makes every run apply the same 400 damage patterns, so a failure reproduces.
    std::mt19937 rng(20240611);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string head = pristine;
        // Each round changes 1 to 6 bytes.
        int flips = 1 + (int)(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            // About one change in three lands in the first 1024 bytes of the descriptor table; the
            // rest land in the first 400 bytes of the superblock.
            size_t offset = rng() % 3 == 0 ? kDescs + rng() % 1024 : kSuper + rng() % 400;
            // One write in three is 0xFF, which pushes fields to extremes; the others write a
            // random byte.
            head[offset] = (char)(rng() % 3 == 0 ? 0xFF : rng());
        }
        // Writing the whole saved head back also restores every byte the previous round changed.
        extfixture::Patch(image, 0, head.data(), head.size());
        // Each damaged image is opened both with and without reading bitmaps, so both paths see
        // it.
        for (bool whole : {true, false}) {
            std::string why;
            extfs_fs* fs = trovextfs_open_volume(image.c_str(), 1024, O_RDONLY, whole, &why);
            if (fs) {
                ++accepted;
                ExerciseHandle(fs);
                trovextfs_fs_close(fs);
            } else {
                ++refused;
                // A refusal must always come with a reason.
                ASSERT_FALSE(why.empty());
            }
        }
    }
    // Requiring both counts to be nonzero shows the damage was neither too mild nor too harsh, so
    // both the accept and the refuse paths ran.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace

}  // namespace test_extfs_hostile
