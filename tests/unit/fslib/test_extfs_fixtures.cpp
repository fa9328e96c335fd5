// The ext2/3/4 reader on volumes made at test time, checked against
// independent readers: partclone's used-block map, dumpe2fs, blkid, and
// e2fsck on a copy that holds only the blocks the map names.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "extfixture.h"
#include "trovextfs_geometry.h"
#include "trovextfs_groups.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_extfs_fixtures {

using extfixture::ExtCase;
using trovtest::BlockRun;
using trovtest::Quote;
using trovtest::TempDir;
using extfixture::BitmapPtr;
using extfixture::FsPtr;

namespace {

FsPtr Open(const std::string& image) { return FsPtr(trovextfs_fs_open(image.c_str(), 1024, O_RDONLY)); }
FsPtr Open2(const std::string& image) { return FsPtr(trovextfs_fs_open2(image.c_str(), 1024, O_RDONLY)); }

// An empty volume made by mkfs (program and options) in a file of bytes.
std::string FreshImage(const TempDir& dir, const char* mkfs, uint64_t bytes) {
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"fresh", mkfs, bytes}, image);
    return image;
}

// A populated volume of the case, with one file removed again so that free
// blocks hold stale data.
std::string PopulatedImage(const ExtCase& c, const TempDir& dir) {
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage(c, image, dir / "src");
    EXPECT_EQ(0, trovtest::Sh("debugfs -w -R 'rm /sub/file3' " + Quote(image) + " >/dev/null 2>&1"));
    return image;
}

trovtest::FsMapSection MapOf(const std::string& image) {
    std::string out, err;
    EXPECT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    EXPECT_EQ("", err);
    std::vector<trovtest::FsMapSection> sections = trovtest::ParseFsMap(out);
    EXPECT_EQ(1u, sections.size()) << out;
    return sections.empty() ? trovtest::FsMapSection{} : sections[0];
}

class ExtFixture : public ::testing::TestWithParam<ExtCase> {};

// Checks one populated volume against four outside views: blkid's type, dumpe2fs's block size,
// block count, free count, first block and UUID, and partclone's used-block runs. The reader's own
// runs and counts must agree with all of them.
TEST_P(ExtFixture, MapMatchesPartcloneDumpe2fsAndBlkid) {
    TempDir dir;
    std::string image = PopulatedImage(GetParam(), dir);
    trovtest::FsMapSection map = MapOf(image);

    // blkid prints the value with a trailing newline, so only the text before the first newline is
    // compared.
    std::string blkidType = trovtest::ShOutput("blkid -p -o value -s TYPE " + Quote(image));
    EXPECT_EQ(blkidType.substr(0, blkidType.find('\n')), map.type);
    EXPECT_EQ(extfixture::DumpeField(image, "Block size"), std::to_string(map.blockSize));
    EXPECT_EQ(extfixture::DumpeField(image, "Block count"), std::to_string(map.blocks));
    ASSERT_GT(map.runs.size(), 0u);
    // Partclone's used-block map is an independent reader, so equal runs show the map is right,
    // not merely self-consistent.
    EXPECT_EQ(trovtest::PartcloneUsedRuns(image, map.blockSize, dir.path()), map.runs);

    FsPtr fs = Open(image);
    ASSERT_TRUE(fs);
    EXPECT_EQ(map.runs, extfixture::NaiveRuns(fs.get()));
    uint64_t blocks = std::stoull(extfixture::DumpeField(image, "Block count"));
    uint64_t freeBlocks = std::stoull(extfixture::DumpeField(image, "Free blocks"));
    // The used count is derived as total minus free. A volume of 8,192 blocks with 6,000 free must
    // report 2,192.
    EXPECT_EQ(blocks - freeBlocks, trovextfs_get_usedblocks(fs.get()));
    // The block end is inclusive, so it is one less than the block count.
    EXPECT_EQ(blocks - 1, trovextfs_bitmap_get_block_end(fs.get()));
    // The first block is 1 on 1 KiB-block volumes and 0 otherwise, and the bitmap start must
    // follow it.
    EXPECT_EQ(std::stoull(extfixture::DumpeField(image, "First block")),
              trovextfs_bitmap_get_block_start(fs.get()));

    uint8_t uuid[16];
    ASSERT_EQ(0, get_ext_volume_uuid(image.c_str(), uuid));
    // The 16 bytes become 32 lowercase hex digits in 8-4-4-4-12 groups plus four dashes, which is
    // 36 characters and the terminating NUL.
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
             uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
             uuid[12], uuid[13], uuid[14], uuid[15]);
    EXPECT_EQ(extfixture::DumpeField(image, "Filesystem UUID"), text);
}

// Reads the volume twice, once whole through Open and once through Open2 in group batches merged
// one by one. The two bitmaps must end up equal bit for bit.
TEST_P(ExtFixture, GroupRangeBatchesMergeIntoTheWholeBitmap) {
    TempDir dir;
    std::string image = PopulatedImage(GetParam(), dir);
    FsPtr whole = Open(image);
    FsPtr batched = Open2(image);
    ASSERT_TRUE(whole && batched);
    ASSERT_EQ(whole->bitmap->bitmap_len, batched->bitmap->bitmap_len);
    uint64_t groups = batched->geo.groups;
    // Batches are five groups wide, and the last one is clamped to the final group. With 12 groups
    // they are {0,4}, {5,9} and {10,11}.
    for (uint64_t g = 0; g < groups; g += 5) {
        extfs_blk_group_range range{g, std::min(g + 4, groups - 1)};
        BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(batched.get(), &range));
        ASSERT_TRUE(bm) << g;
        // A batch's bitmap starts at the first block of its first group, which is first_data_block
        // + g * blocks_per_group.
        EXPECT_EQ(whole->geo.first_data_block + g * whole->geo.blocks_per_group, bm->start);
        ASSERT_EQ(0, trovextfs_merge_blk_group_range_bitmap(batched.get(), bm.get(), nullptr));
    }
    // Only after every batch has been merged does the batched bitmap cover the whole volume. Until
    // then, unmerged bytes still hold Open2's initial 0xFF.
    EXPECT_EQ(extfixture::BitText(whole->bitmap), extfixture::BitText(batched->bitmap));
    // Past the end of the volume the merge leaves the padding as it was.
    const extfs_bitmap* b = batched->bitmap;
    // The first padding byte follows the byte holding the last real block. With start 0 and end
    // 9,999 that is (9,999 >> 3) + 1 = 1,250, and bytes 1,250 up to bitmap_len must stay 0xFF.
    for (uint64_t i = ((b->end - b->start) >> 3) + 1; i < b->bitmap_len; ++i) {
        ASSERT_EQ((char)0xFF, b->bitmap[i]) << i;
    }
}

// Copies only the blocks the map lists into a fresh file and checks that e2fsck finds that copy as
// sound as the original. This proves no block the volume needs was left out of the map.
TEST_P(ExtFixture, UsedBlocksAloneRestoreACleanVolume) {
    TempDir dir;
    std::string image = PopulatedImage(GetParam(), dir);
    trovtest::FsMapSection map = MapOf(image);
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "orig") + " " + Quote(dir / "copy")));
    // The original is kept in its own directory under the same file name as the copy. The e2fsck
    // runs below can then use the relative name vol.img, so any path in their output is identical
    // for both.
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(image) + " " + Quote(dir / "orig/vol.img")));
    trovtest::CopyRuns(image, dir / "copy/vol.img", map.runs, map.blockSize);

    // The -f flag forces a full check and -n makes no changes. Status 0 means e2fsck found nothing
    // to report.
    trovtest::ShResult check = trovtest::ShCapture("e2fsck -fn " + Quote(dir / "copy/vol.img"));
    EXPECT_EQ(0, check.status) << check.output;

    // Through a backup superblock e2fsck must see the copy exactly as it sees
    // the original (it may find the same stale summary counts in both).
    std::vector<uint64_t> backups = extfixture::BackupSuperblocks(image);
    ASSERT_FALSE(backups.empty());
    for (uint64_t sb : {backups.front(), backups.back()}) {
        // The -b flag names a backup superblock and -B gives the block size, which e2fsck needs to
        // locate that backup.
        std::string cmd = "e2fsck -fn -b " + std::to_string(sb) + " -B " + std::to_string(map.blockSize) + " vol.img";
        trovtest::ShResult orig = trovtest::ShCapture("cd " + Quote(dir / "orig") + " && " + cmd);
        trovtest::ShResult copy = trovtest::ShCapture("cd " + Quote(dir / "copy") + " && " + cmd);
        // e2fsck statuses of 8 and above mean the check itself failed to run, which would make the
        // comparison meaningless.
        EXPECT_LT(orig.status, 8) << orig.output;
        EXPECT_EQ(orig.status, copy.status) << "superblock " << sb;
        EXPECT_EQ(orig.output, copy.output) << "superblock " << sb;
    }
    // And it can rebuild the volume from the last backup alone.
    std::string fix = "e2fsck -fy -b " + std::to_string(backups.back()) + " -B " + std::to_string(map.blockSize) +
                      " " + Quote(dir / "copy/vol.img");
    // The -y flag answers yes to every repair. Status 0 or 1 means the volume had no errors or had
    // them corrected.
    check = trovtest::ShCapture(fix);
    EXPECT_LE(check.status, 1) << check.output;
    check = trovtest::ShCapture("e2fsck -fn " + Quote(dir / "copy/vol.img"));
    EXPECT_EQ(0, check.status) << check.output;
}

// Each volume case becomes its own test instance, named by the case's name field.
INSTANTIATE_TEST_SUITE_P(Volumes, ExtFixture, ::testing::ValuesIn(extfixture::Cases()),
                         [](const ::testing::TestParamInfo<ExtCase>& info) { return std::string(info.param.name); });

// A volume of 10,000 4 KiB blocks in groups of 8,192: two groups, the last
// one partial.
TEST(ExtReader, PartialLastGroup) {
    // The sizes follow from 2 groups of 8,192 blocks each. real_end is 2 * 8,192 - 1 = 16,383 and
    // bitmap_len is 16,384 / 8 = 2,048 bytes, while end stops at the last real block, 9,999.
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext4 -b 4096 -g 8192", 10000ull * 4096);
    FsPtr fs = Open(image);
    ASSERT_TRUE(fs);
    EXPECT_EQ(2u, fs->group_count);
    EXPECT_EQ(0u, fs->bitmap->start);
    EXPECT_EQ(9999u, fs->bitmap->end);
    EXPECT_EQ(16383u, fs->bitmap->real_end);
    EXPECT_EQ(2048u, fs->bitmap->bitmap_len);

    FsPtr fs2 = Open2(image);
    ASSERT_TRUE(fs2);
    // Fetching group 1 alone gives a bitmap covering one group: 8,192 bits in 1,024 bytes,
    // starting at block 8,192.
    extfs_blk_group_range last{1, 1};
    BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(fs2.get(), &last));
    ASSERT_TRUE(bm);
    EXPECT_EQ(8192u, bm->start);
    EXPECT_EQ(9999u, bm->end);
    EXPECT_EQ(16383u, bm->real_end);
    EXPECT_EQ(1024u, bm->bitmap_len);
    ASSERT_EQ(0, trovextfs_merge_blk_group_range_bitmap(fs2.get(), bm.get(), nullptr));
    // ((9,999 - 8,192) >> 3) + 1 = 226 bytes are copied, the rest stays.
    EXPECT_EQ(0, memcmp(fs2->bitmap->bitmap + 1024, bm->bitmap, 226));
    for (int i = 1024 + 226; i < 2048; ++i) ASSERT_EQ((char)0xFF, fs2->bitmap->bitmap[i]) << i;
    // Group 0 was never merged, so its bytes still hold the all-set 0xFF that Open2's bitmap
    // starts with.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ((char)0xFF, fs2->bitmap->bitmap[i]) << i;
}

// 24 MiB of 1 KiB blocks gives 24,576 blocks, and block 0 lies before the first data block. Group
// g therefore covers blocks 1 + 8,192g through 8,192 + 8,192g, so block 8,192 is the last block of
// group 0.
TEST(ExtReader, OneKiBBlocksStartAtBlockOne) {
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext3 -b 1024", 24 << 20);
    FsPtr fs = Open(image);
    ASSERT_TRUE(fs);
    EXPECT_EQ(1u, fs->bitmap->start);
    EXPECT_EQ(8192u, fs->geo.blocks_per_group);
    // The groups argument is pre-filled with {9, 9} so the checks below prove the call overwrites
    // it. Blocks 8,192 and 8,193 straddle groups 0 and 1.
    extfs_blk_no_range blocks{8192, 8193};
    extfs_blk_group_range groups{9, 9};
    ASSERT_EQ(0, trovextfs_map_block_range_to_block_group_range(fs.get(), &blocks, &groups));
    EXPECT_EQ(0u, groups.start);
    EXPECT_EQ(1u, groups.end);
    // Block 0 precedes the first group but still maps to group 0. Block 24,575 = 1 + 2 * 8,192 +
    // 8,190 lies in group 2.
    blocks = {0, 24575};
    ASSERT_EQ(0, trovextfs_map_block_range_to_block_group_range(fs.get(), &blocks, &groups));
    EXPECT_EQ(0u, groups.start);
    EXPECT_EQ(2u, groups.end);
    EXPECT_EQ(-1, trovextfs_map_block_range_to_block_group_range(fs.get(), nullptr, &groups));
    EXPECT_EQ(-1, trovextfs_map_block_range_to_block_group_range(nullptr, &blocks, &groups));

    // Group 1 starts at block 1 + 8,192 = 8,193. Its 8,192 bits match bytes 1,024 to 2,047 of the
    // whole-volume bitmap, because that bitmap also counts from block 1.
    extfs_blk_group_range one{1, 1};
    BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(fs.get(), &one));
    ASSERT_TRUE(bm);
    EXPECT_EQ(8193u, bm->start);
    EXPECT_EQ(0, memcmp(fs->bitmap->bitmap + 1024, bm->bitmap, 1024));
}

// trovextfs_bitmap_test_block(fs, block, n) returns how many consecutive set bits start at block,
// capped by n and by the bitmap end. It returns 0 when block lies outside the bitmap or n is not
// positive, and -1 when fs is null.
TEST(ExtReader, RunTest) {
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext4 -b 1024", 16 << 20);
    FsPtr all = Open2(image);
    ASSERT_TRUE(all);
    uint64_t end = all->bitmap->end;
    // Nothing has been merged into Open2's bitmap, so every bit is set and only the caps limit the
    // result. At end the run is cut to 1, and at end - 4 it is cut to 5.
    EXPECT_EQ(100, trovextfs_bitmap_test_block(all.get(), 1, 100));
    EXPECT_EQ(1, trovextfs_bitmap_test_block(all.get(), end, 10));
    EXPECT_EQ(5, trovextfs_bitmap_test_block(all.get(), end - 4, 10));
    EXPECT_EQ(0, trovextfs_bitmap_test_block(all.get(), 0, 10));
    EXPECT_EQ(0, trovextfs_bitmap_test_block(all.get(), end + 1, 10));
    EXPECT_EQ(0, trovextfs_bitmap_test_block(all.get(), 5, 0));
    EXPECT_EQ(0, trovextfs_bitmap_test_block(all.get(), 5, -3));
    EXPECT_EQ(-1, trovextfs_bitmap_test_block(nullptr, 5, 3));

    FsPtr fs = Open(image);
    ASSERT_TRUE(fs);
    std::vector<BlockRun> runs = extfixture::NaiveRuns(fs.get());
    ASSERT_GE(runs.size(), 2u);
    for (const BlockRun& run : runs) {
        // Runs that begin before the bitmap start, such as block 0 on 1 KiB volumes, cannot be
        // tested.
        if (run.first < fs->bitmap->start) continue;
        EXPECT_EQ((int)std::min<uint64_t>(run.count, 1000), trovextfs_bitmap_test_block(fs.get(), run.first, 1000));
        EXPECT_EQ(3, trovextfs_bitmap_test_block(fs.get(), run.first, 3));
        // The block just past a used run is free, so the count there is 0. This is only checked
        // when that block is still inside the volume.
        if (run.first + run.count <= end) {
            EXPECT_EQ(0, trovextfs_bitmap_test_block(fs.get(), run.first + run.count, 5));
        }
    }
}

// 64 MiB of 4 KiB blocks gives 16,384 blocks in two groups, and group 1 is blocks 8,192 to 16,383.
// Blocks 5, 16,384 and 40,000 lie outside that range and must be ignored. The listed blocks inside
// it sit at bit offsets 0, 100 and 8,191.
TEST(ExtReader, FlipChangesOnlyListedBlocksInsideTheRange) {
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext4 -b 4096 -g 8192", 64 << 20);
    FsPtr fs = Open2(image);
    ASSERT_TRUE(fs);
    extfs_blk_group_range range{1, 1};
    BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(fs.get(), &range));
    ASSERT_TRUE(bm);
    std::string before = extfixture::BitText(bm.get());
    uint64_t listed[] = {8192, 8192 + 100, 16383, 5, 16384, 40000};
    // The last argument chooses the direction: 1 sets the listed bits and 0 clears them. All other
    // bits must keep their earlier value either way.
    ASSERT_EQ(0, trovextfs_blk_group_range_bitmap_flip(bm.get(), listed, 6, 1));
    std::string set = extfixture::BitText(bm.get());
    ASSERT_EQ(0, trovextfs_blk_group_range_bitmap_flip(bm.get(), listed, 6, 0));
    std::string cleared = extfixture::BitText(bm.get());
    for (size_t i = 0; i < before.size(); ++i) {
        bool listedHere = i == 0 || i == 100 || i == 8191;
        EXPECT_EQ(listedHere ? '1' : before[i], set[i]) << i;
        EXPECT_EQ(listedHere ? '0' : before[i], cleared[i]) << i;
    }
    ASSERT_EQ(0, trovextfs_merge_blk_group_range_bitmap(fs.get(), bm.get(), nullptr));
    EXPECT_EQ(0, trovextfs_bitmap_test_block(fs.get(), 8192, 1));
    // Block 5 lies in group 0, which was never merged, so it still reads as set. That shows the
    // out-of-range entry did not reach the volume bitmap.
    EXPECT_EQ(1, trovextfs_bitmap_test_block(fs.get(), 5, 1));
    EXPECT_EQ(-1, trovextfs_blk_group_range_bitmap_flip(nullptr, listed, 1, 1));
    EXPECT_EQ(0, trovextfs_blk_group_range_bitmap_free(nullptr));
}

TEST(ExtReader, GroupRangesOutsideTheVolumeAreRefused) {
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext4 -b 4096 -g 8192", 64 << 20);
    FsPtr fs = Open2(image);
    ASSERT_TRUE(fs);
    ASSERT_EQ(2u, fs->group_count);
    // The three ranges are refused for different reasons: the first lies past the two groups, the
    // second runs backwards, and the third ends far beyond the volume.
    for (extfs_blk_group_range range : {extfs_blk_group_range{2, 2}, extfs_blk_group_range{1, 0},
                                        extfs_blk_group_range{0, ~0ULL}}) {
        EXPECT_EQ(nullptr, trovextfs_blk_group_range_bitmap_fetch(fs.get(), &range));
        EXPECT_EQ(nullptr, trovextfs_blk_group_range_bitmap_alloc(fs.get(), &range));
    }
    EXPECT_EQ(nullptr, trovextfs_blk_group_range_bitmap_fetch(fs.get(), nullptr));

    // A bitmap that claims to start inside a group, or to reach past the
    // volume, is not merged.
    extfs_blk_group_range both{0, 1};
    BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(fs.get(), &both));
    ASSERT_TRUE(bm);
    // Moving the start by 8 blocks puts it inside group 0 rather than on a group boundary.
    extfs_bitmap shifted = *bm;
    shifted.start += 8;
    EXPECT_EQ(-1, trovextfs_merge_blk_group_range_bitmap(fs.get(), &shifted, nullptr));
    extfs_bitmap beyond = *bm;
    // Shifting by two groups, or 16,384 blocks, places the whole bitmap past the volume's end.
    beyond.start += 2 * 8192;
    beyond.real_end += 2 * 8192;
    beyond.end += 2 * 8192;
    EXPECT_EQ(-1, trovextfs_merge_blk_group_range_bitmap(fs.get(), &beyond, nullptr));
    // The unaltered bitmap merges, so the two refusals above come only from the changed bounds.
    EXPECT_EQ(0, trovextfs_merge_blk_group_range_bitmap(fs.get(), bm.get(), nullptr));
    EXPECT_EQ(-1, trovextfs_merge_blk_group_range_bitmap(nullptr, bm.get(), nullptr));
}

// BLOCK_UNINIT means something only where descriptors carry checksums.
TEST(ExtReader, BlockUninitIgnoredWithoutDescriptorChecksums) {
    TempDir dir;
    extfixture::MakeSourceTree(dir / "src");
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"nocsum", "mkfs.ext4 -b 1024 -g 1024 -O ^metadata_csum,^uninit_bg", 16 << 20}, image,
                          dir / "src");
    trovtest::FsMapSection before = MapOf(image);
    // The volume has 16,384 blocks in 16 groups. Flag value 2 is BLOCK_UNINIT, as the check for
    // "[Block not init]" below confirms, and it is set on every group except group 0.
    for (int g = 1; g < 16; ++g) {
        ASSERT_EQ(0, trovtest::Sh("debugfs -w -R 'set_bg " + std::to_string(g) + " flags 2' " + Quote(image) +
                                  " >/dev/null 2>&1"));
    }
    ASSERT_NE(std::string::npos, trovtest::ShOutput("debugfs -R show_super_stats " + Quote(image) + " 2>/dev/null")
                                     .find("[Block not init]"));
    trovtest::FsMapSection after = MapOf(image);
    // Without descriptor checksums the flag must not change the map, and partclone agrees with the
    // result.
    EXPECT_EQ(before.runs, after.runs);
    EXPECT_EQ(trovtest::PartcloneUsedRuns(image, after.blockSize, dir.path()), after.runs);
    FsPtr fs = Open(image);
    ASSERT_TRUE(fs);
    uint32_t first = 0;
    ASSERT_EQ(0, trovextfs_fetch_unalloc_group_start(fs.get(), &first));
    // ~0u is the value the call leaves when no group counts as uninitialised.
    EXPECT_EQ(~0u, first);
}

TEST(ExtReader, FirstUninitialisedGroupUnderChecksums) {
    TempDir dir;
    // 32 MiB in groups of 256 blocks gives 128 groups. With only 2,048 inodes, mkfs leaves some
    // groups marked BLOCK_UNINIT.
    std::string image = FreshImage(dir, "mkfs.ext4 -b 1024 -g 256 -N 2048", 32 << 20);
    uint32_t expected = ~0u;
    for (const std::string& line : trovtest::SplitLines(trovtest::ShOutput("dumpe2fs " + Quote(image) + " 2>/dev/null"))) {
        if (line.rfind("Group ", 0) == 0 && line.find("BLOCK_UNINIT") != std::string::npos) {
            // dumpe2fs lines read "Group N: ...". substr(6) starts at N, and stoul stops at the
            // colon.
            expected = (uint32_t)std::stoul(line.substr(6));
            break;
        }
    }
    ASSERT_NE(~0u, expected);
    FsPtr fs = Open2(image);
    ASSERT_TRUE(fs);
    uint32_t first = 0;
    ASSERT_EQ(0, trovextfs_fetch_unalloc_group_start(fs.get(), &first));
    EXPECT_EQ(expected, first);
    EXPECT_EQ(EXTFS_BG_BLOCK_UNINIT, trovextfs_get_bg_flags(fs.get(), first) & EXTFS_BG_BLOCK_UNINIT);
}

// Every descriptor that mkfs wrote carries a checksum the reader accepts,
// under crc16 and crc32c, with 32- and 64-byte descriptors and a stored
// seed; one changed byte makes it fail.
TEST(ExtReader, DescriptorChecksumsOfFreshVolumesMatch) {
    const char* const kinds[] = {
        "mkfs.ext4 -b 1024 -g 1024 -O ^64bit",
        "mkfs.ext4 -b 4096 -g 1024 -O 64bit",
        "mkfs.ext4 -b 2048 -g 1024 -O 64bit,metadata_csum_seed",
        "mkfs.ext4 -b 1024 -g 1024 -O ^metadata_csum,uninit_bg,^64bit",
        "mkfs.ext4 -b 4096 -g 1024 -O ^metadata_csum,uninit_bg,64bit",
    };
    for (const char* mkfs : kinds) {
        SCOPED_TRACE(mkfs);
        TempDir dir;
        std::string image = FreshImage(dir, mkfs, 32 << 20);
        // tune2fs -U random changes the UUID. With metadata_csum_seed the stored seed stays put,
        // so checksums only match if the reader uses that seed.
        if (std::string(mkfs).find("csum_seed") != std::string::npos) {
            // A seed kept apart from the UUID must be what counts.
            ASSERT_EQ(0, trovtest::Sh("tune2fs -U random " + Quote(image) + " >/dev/null 2>&1"));
        }
        FsPtr fs = Open2(image);
        ASSERT_TRUE(fs);
        ASSERT_TRUE(fs->geo.group_csum);
        // More than four groups guarantees that groups 2 and 3 both exist for the tamper check
        // below.
        ASSERT_GT(fs->geo.groups, 4u);
        for (uint64_t g = 0; g < fs->geo.groups; ++g) EXPECT_TRUE(trovfs::ext::DescChecksumMatches(fs.get(), g)) << g;
        // Descriptors are packed desc_size bytes apart in the raw group table. Flipping one bit
        // inside group 2's descriptor must break only group 2's checksum.
        fs->group[2 * fs->geo.desc_size + 12] ^= 1;
        EXPECT_FALSE(trovfs::ext::DescChecksumMatches(fs.get(), 2));
        EXPECT_TRUE(trovfs::ext::DescChecksumMatches(fs.get(), 3));
    }
}

TEST(ExtReader, BigallocIsRefused) {
    TempDir dir;
    std::string image = FreshImage(dir, "mkfs.ext4 -b 4096 -O bigalloc -C 16384", 64 << 20);
    EXPECT_FALSE(Open(image));
    EXPECT_FALSE(Open2(image));
    std::string why;
    // The detailed open reports its refusal reason through the string, which must name bigalloc.
    EXPECT_EQ(nullptr, trovextfs_open_volume(image.c_str(), 1024, O_RDONLY, true, &why));
    EXPECT_NE(std::string::npos, why.find("bigalloc")) << why;
}

// Each handle keeps the geometry of its own volume.
TEST(ExtReader, SeveralVolumesOpenAtOnce) {
    TempDir dir;
    std::string small = dir / "small.img", large = dir / "large.img";
    extfixture::MakeImage({"1k", "mkfs.ext4 -b 1024 -g 2048", 16 << 20}, small);
    extfixture::MakeImage({"4k", "mkfs.ext4 -b 4096 -O ^64bit", 96 << 20}, large);
    FsPtr a = Open2(small);
    FsPtr b = Open2(large);
    ASSERT_TRUE(a && b);
    uint8_t uuid[16];
    ASSERT_EQ(0, get_ext_volume_uuid(large.c_str(), uuid));
    for (uint64_t g = 0; g < std::max(a->geo.groups, b->geo.groups); ++g) {
        for (extfs_fs* fs : {a.get(), b.get()}) {
            if (g >= fs->geo.groups) continue;
            extfs_blk_group_range range{g, g};
            BitmapPtr bm(trovextfs_blk_group_range_bitmap_fetch(fs, &range));
            ASSERT_TRUE(bm);
            ASSERT_EQ(0, trovextfs_merge_blk_group_range_bitmap(fs, bm.get(), nullptr));
        }
    }
    // Fresh whole-volume reads serve as the reference for the interleaved batched results.
    FsPtr freshA = Open(small), freshB = Open(large);
    ASSERT_TRUE(freshA && freshB);
    EXPECT_EQ(extfixture::BitText(freshA->bitmap), extfixture::BitText(a->bitmap));
    EXPECT_EQ(extfixture::BitText(freshB->bitmap), extfixture::BitText(b->bitmap));
    EXPECT_EQ(1024u, a->blocksize);
    EXPECT_EQ(4096u, b->blocksize);
}

}  // namespace

}  // namespace test_extfs_fixtures
