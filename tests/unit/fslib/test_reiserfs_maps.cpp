// reiserfs volumes made by mkreiserfs, their bitmap blocks rewritten with
// patterns: the reader's bitmap, read whole or in batches, must equal what
// debugreiserfs -m reports; a copy of only the used blocks must pass
// reiserfsck.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "extfixture.h"
#include "reiserfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_reiserfs_maps {

using reiserfixture::BitmapPtr;
using reiserfixture::FsPtr;
using reiserfixture::ReiserCase;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

// kUnit is the size of the pieces that ChangedUnits compares between the old and new image and
// that the refetch takes as its unit.
constexpr unsigned kUnit = 64 * 1024;
// 100,000 blocks of 4 KiB: four groups, the last one 212 bytes of bitmap.
const ReiserCase kPartial{"v3_6_4k_partial_last_group", "", 409600000};

// The three volumes are the partial one, a 3.5-format volume of 200 MiB, and one of 1 KiB blocks
// and 41,000 KiB. Every ReiserVolumes test runs on each.
const std::vector<ReiserCase>& Cases() {
    static const std::vector<ReiserCase> cases = {
        kPartial,
        {"v3_5_4k", "--format 3.5", 200 << 20},
        {"v3_6_1k", "-b 1024", 41000 * 1024},
    };
    return cases;
}

uint64_t BlockSizeOf(const std::string& image) { return std::stoull(reiserfixture::DebugField(image, "Blocksize")); }

// Patterns in the first, a middle and the last group's bitmap blocks, past
// the blocks mkreiserfs keeps for itself at the start of group 0.
void PlantPatterns(const std::string& image, uint8_t seed) {
    // One bitmap block covers bs * 8 blocks, so the group count is rounded up. For 100,000 blocks
    // of 4 KiB, 32,768 blocks per group give 4 groups.
    uint64_t bs = BlockSizeOf(image);
    uint64_t count = std::stoull(reiserfixture::DebugField(image, "Count of blocks on the device"));
    uint64_t groups = (count + bs * 8 - 1) / (bs * 8);
    // The fourth argument is where the pattern starts in the group's bitmap block. For group 0 it
    // is half a block in, so the reserved blocks keep their bits. Each group gets its own seed so
    // the patterns differ.
    reiserfixture::PlantPattern(image, bs, 0, bs / 2, seed);
    // A middle group is patched only when there are more than two, so it is neither the first nor
    // the last; with 4 groups it is group 2.
    if (groups > 2) reiserfixture::PlantPattern(image, bs, groups / 2, 1, seed + 1);
    reiserfixture::PlantPattern(image, bs, groups - 1, 1, seed + 2);
}

// Every bit from bm_blocks to the end of the bm_size-byte map must be 0, so no block past the
// volume counts as used.
bool PaddingClear(const reiserfs_fs* fs) {
    const reiserfs_bitmap* bm = fs->bitmap;
    for (uint64_t bit = bm->bm_blocks; bit < bm->bm_size * 8; ++bit) {
        if ((bm->bm_map[bit >> 3] >> (bit & 7)) & 1) return false;
    }
    return true;
}

class ReiserVolumes : public ::testing::TestWithParam<ReiserCase> {};

TEST_P(ReiserVolumes, PlantedBitmapsMatchDebugreiserfs) {
    TempDir dir;
    std::string image = dir / "vol.img";
    reiserfixture::MakeImage(GetParam(), image);
    PlantPatterns(image, 3);
    // An empty expectation would make the comparisons below pass trivially.
    std::vector<trovtest::BlockRun> expected = reiserfixture::DebugBusyRuns(image);
    ASSERT_FALSE(expected.empty());

    FsPtr whole(trovreiserfs_fs_open(image.c_str(), 4096, O_RDONLY));
    ASSERT_TRUE(whole);
    EXPECT_EQ(expected, reiserfixture::Runs(whole.get()));
    EXPECT_TRUE(PaddingClear(whole.get()));
    // A whole-volume bitmap numbers its bits from block 0.
    EXPECT_EQ(0u, whole->bitmap->bm_start);
    // Batches of 1, 2 and 100 groups must give the same bytes as one read. 100 is more than any of
    // these volumes has: 4, 2 and 6 groups.
    for (uint64_t batch : {1, 2, 100}) {
        FsPtr batched = reiserfixture::OpenInBatches(image, batch);
        ASSERT_TRUE(batched) << batch;
        EXPECT_TRUE(
            trovtest::SameBytes(reiserfixture::BitmapBytes(whole.get()), reiserfixture::BitmapBytes(batched.get())))
            << batch;
    }

    uint64_t bs = BlockSizeOf(image);
    uint64_t count = std::stoull(reiserfixture::DebugField(image, "Count of blocks on the device"));
    uint64_t free = std::stoull(reiserfixture::DebugField(image, "Free blocks (count of blocks - used"));
    EXPECT_EQ(bs, trov_reiserfs_tool_get_blocksize(whole.get()));
    EXPECT_EQ(count, trov_reiserfs_tool_get_blockcount(whole.get()));
    // The used count is the block count minus the free count that debugreiserfs reports.
    EXPECT_EQ((int64_t)(count - free), trovreiserfs_get_usedblocks(whole.get()));

    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    auto map = trovtest::ParseFsMap(out);
    ASSERT_EQ(1u, map.size());
    // Output for one path starts with a header line without a device field.
    EXPECT_EQ(0u,
              out.find("type=reiserfs block_size=" + std::to_string(bs) + " blocks=" + std::to_string(count) + "\n"));
    EXPECT_EQ(expected, map[0].runs);

    uint8_t uuid[16];
    ASSERT_EQ(0, get_reiser_volume_uuid(image.c_str(), uuid));
    char text[37];
    // The sixteen bytes are printed in the 8-4-4-4-12 hex form that debugreiserfs prints.
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
             uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
             uuid[12], uuid[13], uuid[14], uuid[15]);
    // The 3.5 format has no UUID.
    std::string expectedUuid = reiserfixture::DebugField(image, "UUID");
    EXPECT_EQ(expectedUuid.empty() ? "00000000-0000-0000-0000-000000000000" : expectedUuid, text);
}

// Only the runs in the map are copied into a new image. reiserfsck reads stdin from /dev/null so
// it cannot wait for an answer.
TEST_P(ReiserVolumes, CopyOfTheUsedBlocksPassesReiserfsck) {
    TempDir dir;
    std::string image = dir / "vol.img";
    reiserfixture::MakeImage(GetParam(), image);
    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    auto map = trovtest::ParseFsMap(out);
    ASSERT_EQ(1u, map.size());
    trovtest::CopyRuns(image, dir / "copy.img", map[0].runs, map[0].blockSize);
    trovtest::ShResult fsck =
        trovtest::ShCapture("reiserfsck --check --yes " + Quote(dir / "copy.img") + " </dev/null");
    EXPECT_EQ(0, fsck.status) << fsck.output;
    // Dropping a used block is noticed: the check means something.
    ASSERT_GT(map[0].runs.size(), 1u);
    // At least two runs are needed so that dropping the last one still leaves a map to copy.
    std::vector<trovtest::BlockRun> fewer(map[0].runs.begin(), map[0].runs.end() - 1);
    trovtest::CopyRuns(image, dir / "short.img", fewer, map[0].blockSize);
    EXPECT_NE(0, trovtest::Sh("reiserfsck --check --yes " + Quote(dir / "short.img") + " </dev/null >/dev/null 2>&1"));
}

// Re-reading the groups whose bitmap blocks changed gives what a fresh read
// of the changed volume gives.
TEST_P(ReiserVolumes, RefetchOfChangedUnitsMatchesAFreshRead) {
    TempDir dir;
    std::string image = dir / "vol.img";
    reiserfixture::MakeImage(GetParam(), image);
    // The sparse copy keeps the state before the patterns, for ChangedUnits to compare against.
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(image) + " " + Quote(dir / "before.img")));
    // The handle is read before the patterns are planted, so its bitmap is stale.
    FsPtr fs = reiserfixture::OpenInBatches(image, 1);
    ASSERT_TRUE(fs);
    PlantPatterns(image, 7);
    size_t changed = 0;
    std::vector<uint8_t> units = trovtest::ChangedUnits(dir / "before.img", image, kUnit, &changed);
    // The patterns touch at least the first and last groups, which lie in different units.
    ASSERT_GE(changed, 2u);
    FsPtr fresh(trovreiserfs_fs_open(image.c_str(), 4096, O_RDONLY));
    ASSERT_TRUE(fresh);
    // This checks that the stale handle really differs, otherwise the refetch check would prove
    // nothing.
    ASSERT_FALSE(trovtest::SameBytes(reiserfixture::BitmapBytes(fresh.get()), reiserfixture::BitmapBytes(fs.get())));
    ASSERT_EQ(0, trovreiserfs_refetch_changed_bitmap(fs.get(), units.data(), kUnit));
    EXPECT_TRUE(trovtest::SameBytes(reiserfixture::BitmapBytes(fresh.get()), reiserfixture::BitmapBytes(fs.get())));
    EXPECT_TRUE(PaddingClear(fs.get()));
}

INSTANTIATE_TEST_SUITE_P(Volumes, ReiserVolumes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReiserCase>& info) { return std::string(info.param.name); });

// The 100,000-block volume: four groups, the last one partial.
class ReiserPartialVolume : public ::testing::Test {
protected:
    // Each test gets a volume opened with fs_open2.
    void SetUp() override {
        reiserfixture::MakeImage(kPartial, image_);
        fs_.reset(trovreiserfs_fs_open2(image_.c_str(), 4096, O_RDONLY));
        ASSERT_TRUE(fs_);
    }
    TempDir dir_;
    // image_ is built from dir_, so dir_ must be declared first: members are initialised in
    // declaration order.
    std::string image_ = dir_ / "vol.img";
    FsPtr fs_;
};

TEST_F(ReiserPartialVolume, GeometryOfFourGroups) {
    // 100,000 / 32,768 rounded up gives 4 groups. 100,000 / 8 gives a 12,500-byte map. 65,536 /
    // 4,096 puts the superblock at block 16.
    EXPECT_EQ(4u, fs_->geo.groups);
    EXPECT_EQ(4096u, fs_->blocksize);
    EXPECT_EQ(16u, fs_->super_blk);
    EXPECT_EQ(12500u, fs_->bitmap->bm_size);
    EXPECT_EQ(100000u, fs_->bitmap->bm_blocks);
    // Each group reads its own bitmap block: 17, 32,768, 65,536, 98,304.
    for (uint64_t g = 0; g < 4; ++g) {
        // Group 0's bitmap block follows the superblock at 17. Every other group's bitmap block is
        // the group's first block.
        EXPECT_EQ(g == 0 ? 17u : g * 32768, reiserfixture::BitmapBlock(4096, g));
        reiserfixture::PlantPattern(image_, 4096, g, 1, (uint8_t)(g + 1));
    }
    for (uint64_t g = 0; g < 4; ++g) {
        reiserfs_blk_group_range range{g, g};
        BitmapPtr bm(trovreiserfs_blk_group_range_bitmap_fetch(fs_.get(), &range));
        ASSERT_TRUE(bm);
        // A one-group fetch gives a full 4,096-byte block whose bits start at the group's first
        // block.
        EXPECT_EQ(g * 32768, bm->bm_start);
        EXPECT_EQ(4096u, bm->bm_size);
        std::string disk = trovtest::ReadFileRange(image_, reiserfixture::BitmapBlock(4096, g) * 4096, 4096);
        // The last group holds 100,000 - 98,304 = 1,696 blocks, which is 212 bytes. The rest of
        // its map must be zero. Byte 0 is left out of the comparison.
        size_t valid = g == 3 ? 212 : 4096;
        EXPECT_EQ(disk.substr(1, valid - 1), std::string(bm->bm_map + 1, valid - 1)) << g;
        EXPECT_EQ(std::string(4096 - valid, '\0'), std::string(bm->bm_map + valid, 4096 - valid)) << g;
    }
}

TEST_F(ReiserPartialVolume, MergeOfTheLastGroupCopies212Bytes) {
    // The whole map is zeroed first so the merge shows exactly which bytes it writes.
    memset(fs_->bitmap->bm_map, 0, fs_->bitmap->bm_size);
    BitmapPtr bm(trovreiserfs_blk_group_range_bitmap_alloc(fs_.get(), nullptr));
    EXPECT_FALSE(bm);
    reiserfs_blk_group_range last{3, 3};
    bm.reset(trovreiserfs_blk_group_range_bitmap_alloc(fs_.get(), &last));
    ASSERT_TRUE(bm);
    // The one-group range counts 100,000 - 98,304 = 1,696 blocks.
    EXPECT_EQ(100000u - 3 * 32768, bm->bm_blocks);
    memset(bm->bm_map, 0xFF, bm->bm_size);
    // Only the 212 valid bytes of the group are merged. Bytes 0 to 12,287 (3 * 4,096) stay zero,
    // and 12,288 + 212 ends the 12,500-byte map.
    ASSERT_EQ(0, trovreiserfs_merge_blk_group_range_bitmap(fs_.get(), bm.get(), nullptr));
    std::string bytes = reiserfixture::BitmapBytes(fs_.get());
    EXPECT_EQ(std::string(12288, '\0'), bytes.substr(0, 12288));
    EXPECT_EQ(std::string(212, '\xff'), bytes.substr(12288));
}

TEST_F(ReiserPartialVolume, EveryBlockCountsAsUsedBeforeAnyMerge) {
    // The result is how many of the count blocks from start are marked, clipped at the volume's
    // end. Here every block is marked, so 99,995 + 10 gives 5, and a start of 100,000 or a count
    // of 0 gives 0. A null handle gives -1.
    EXPECT_EQ(10, trovreiserfs_bitmap_test_block(fs_.get(), 0, 10));
    EXPECT_EQ(1000, trovreiserfs_bitmap_test_block(fs_.get(), 40000, 1000));
    EXPECT_EQ(5, trovreiserfs_bitmap_test_block(fs_.get(), 99995, 10));
    EXPECT_EQ(0, trovreiserfs_bitmap_test_block(fs_.get(), 100000, 1));
    EXPECT_EQ(0, trovreiserfs_bitmap_test_block(fs_.get(), 5, 0));
    EXPECT_EQ(-1, trovreiserfs_bitmap_test_block(nullptr, 5, 1));
}

TEST_F(ReiserPartialVolume, GroupRangesAndBlockMapping) {
    // Group 4 does not exist, and start above end is refused by both fetch and alloc.
    for (auto range : {reiserfs_blk_group_range{3, 4}, {4, 4}, {2, 1}}) {
        EXPECT_FALSE(BitmapPtr(trovreiserfs_blk_group_range_bitmap_fetch(fs_.get(), &range)));
        EXPECT_FALSE(BitmapPtr(trovreiserfs_blk_group_range_bitmap_alloc(fs_.get(), &range)));
    }
    EXPECT_FALSE(BitmapPtr(trovreiserfs_blk_group_range_bitmap_fetch(fs_.get(), nullptr)));

    extfs_blk_no_range blocks{0, 32767};
    // groups starts at 9 so the test sees the mapping overwrite it. Blocks 0 to 32,767 are group
    // 0, and 32,768 to 99,999 span groups 1 to 3.
    reiserfs_blk_group_range groups{9, 9};
    ASSERT_EQ(0, trovreiserfs_map_block_range_to_block_group_range(fs_.get(), &blocks, &groups));
    EXPECT_EQ(0u, groups.start);
    EXPECT_EQ(0u, groups.end);
    blocks = {32768, 99999};
    ASSERT_EQ(0, trovreiserfs_map_block_range_to_block_group_range(fs_.get(), &blocks, &groups));
    EXPECT_EQ(1u, groups.start);
    EXPECT_EQ(3u, groups.end);
    EXPECT_EQ(-1, trovreiserfs_map_block_range_to_block_group_range(nullptr, &blocks, &groups));
    EXPECT_EQ(-1, trovreiserfs_map_block_range_to_block_group_range(fs_.get(), nullptr, &groups));

    // Flip works in the range bitmap's own numbering and leaves blocks of
    // other groups alone.
    reiserfs_blk_group_range middle{1, 2};
    // The range covers blocks 32,768 to 98,303, and bit 0 is block 32,768.
    BitmapPtr bm(trovreiserfs_blk_group_range_bitmap_alloc(fs_.get(), &middle));
    ASSERT_TRUE(bm);
    // 32,768 becomes bit 0 and 70,000 becomes bit 37,232. Block 5 and block 98,304 lie outside the
    // range and must be left alone, so two single-block runs result.
    uint64_t blks[] = {32768, 70000, 5, 98304};
    ASSERT_EQ(0, trovreiserfs_blk_group_range_bitmap_flip(bm.get(), blks, 4, 1));
    EXPECT_EQ(2u, trovtest::NaiveBitRuns(reinterpret_cast<unsigned char*>(bm->bm_map), bm->bm_blocks).size());
    EXPECT_EQ((trovtest::BlockRun{0, 1}),
              trovtest::NaiveBitRuns(reinterpret_cast<unsigned char*>(bm->bm_map), bm->bm_blocks)[0]);
    // The last argument is the value set: clearing the first block leaves only the run at 70,000 -
    // 32,768.
    ASSERT_EQ(0, trovreiserfs_blk_group_range_bitmap_flip(bm.get(), blks, 1, 0));
    EXPECT_EQ((trovtest::BlockRun{70000 - 32768, 1}),
              trovtest::NaiveBitRuns(reinterpret_cast<unsigned char*>(bm->bm_map), bm->bm_blocks)[0]);
}

TEST_F(ReiserPartialVolume, BlockSizeArgument) {
    // 3,000 is not a power of two.
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open(image_.c_str(), 3000, O_RDONLY)));
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open2(image_.c_str(), 3000, O_RDONLY)));
    // A power of two passes, but only 4,096 finds the superblock at 64 KiB.
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open2(image_.c_str(), 1024, O_RDONLY)));
    // A zero block size and a null path are refused.
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open2(image_.c_str(), 0, O_RDONLY)));
    EXPECT_FALSE(FsPtr(trovreiserfs_fs_open2(nullptr, 4096, O_RDONLY)));
}

TEST_F(ReiserPartialVolume, RefetchRefusesUnitsSmallerThanABlock) {
    // all has every bit set, so every unit counts as changed.
    std::vector<uint8_t> all(100000 / 8, 0xFF);
    // A unit of 0, a unit smaller than the 4,096-byte block, a null change map and a null handle
    // each give -1.
    EXPECT_EQ(-1, trovreiserfs_refetch_changed_bitmap(fs_.get(), all.data(), 0));
    EXPECT_EQ(-1, trovreiserfs_refetch_changed_bitmap(fs_.get(), all.data(), 2048));
    EXPECT_EQ(-1, trovreiserfs_refetch_changed_bitmap(fs_.get(), nullptr, kUnit));
    EXPECT_EQ(-1, trovreiserfs_refetch_changed_bitmap(nullptr, all.data(), kUnit));
    // Unit equal to the block size: every group re-read.
    ASSERT_EQ(0, trovreiserfs_refetch_changed_bitmap(fs_.get(), all.data(), 4096));
    FsPtr whole(trovreiserfs_fs_open(image_.c_str(), 4096, O_RDONLY));
    EXPECT_TRUE(trovtest::SameBytes(reiserfixture::BitmapBytes(whole.get()), reiserfixture::BitmapBytes(fs_.get())));
}

// Two volumes of different block sizes read side by side, with superblock
// reads of a third in between: each handle keeps its own geometry.
TEST(ReiserHandles, InterleavedVolumesKeepTheirOwnGeometry) {
    TempDir dir;
    std::string small = dir / "1k.img", big = dir / "4k.img";
    reiserfixture::MakeImage({"1k", "-b 1024", 41000 * 1024}, small);
    reiserfixture::MakeImage(kPartial, big);
    PlantPatterns(small, 11);
    PlantPatterns(big, 13);
    // Each handle is opened with the same block-size argument, and each must find its own block
    // size.
    FsPtr a(trovreiserfs_fs_open2(small.c_str(), 4096, O_RDONLY));
    FsPtr b(trovreiserfs_fs_open2(big.c_str(), 4096, O_RDONLY));
    ASSERT_TRUE(a && b);
    uint8_t uuid[16];
    for (uint64_t g = 0; g < 6; ++g) {
        for (reiserfs_fs* fs : {a.get(), b.get()}) {
            // The 1 KiB volume has 41,000 / 8,192 rounded up = 6 groups and the other has 4, so g
            // goes up to 5 and the smaller volume is skipped at 4 and 5.
            if (g >= fs->geo.groups) continue;
            // Between fetches, each handle's turn reads the superblock of the other image.
            ASSERT_EQ(0, get_reiser_volume_uuid(fs == a.get() ? big.c_str() : small.c_str(), uuid));
            reiserfs_blk_group_range range{g, g};
            BitmapPtr bm(trovreiserfs_blk_group_range_bitmap_fetch(fs, &range));
            ASSERT_TRUE(bm);
            // Each one-group bitmap is merged into its handle's whole map. Once every group is in,
            // the map must match debugreiserfs.
            ASSERT_EQ(0, trovreiserfs_merge_blk_group_range_bitmap(fs, bm.get(), nullptr));
        }
    }
    EXPECT_EQ(reiserfixture::DebugBusyRuns(small), reiserfixture::Runs(a.get()));
    EXPECT_EQ(reiserfixture::DebugBusyRuns(big), reiserfixture::Runs(b.get()));
    EXPECT_EQ(1024, trov_reiserfs_tool_get_blocksize(a.get()));
    EXPECT_EQ(4096, trov_reiserfs_tool_get_blocksize(b.get()));
}

// A 6 GiB volume: the bitmap blocks of groups 32 and up lie beyond 4 GiB.
TEST(ReiserLarge, GroupsBeyondFourGiB) {
    TempDir dir;
    std::string image = dir / "6g.img";
    // 6 GiB of 4 KiB blocks is 1,572,864 blocks, which is 48 groups. Group 32 starts at block
    // 1,048,576, byte 4 GiB, an offset that needs more than 32 bits.
    reiserfixture::MakeImage({"6g", "", 6ULL << 30}, image);
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(image) + " " + Quote(dir / "before.img")));
    // A batch of 100 groups covers all 48 groups in one read.
    FsPtr old = reiserfixture::OpenInBatches(image, 100);
    ASSERT_TRUE(old);
    for (uint64_t g : {32, 40, 47}) reiserfixture::PlantPattern(image, 4096, g, 1, (uint8_t)g);
    std::vector<trovtest::BlockRun> expected = reiserfixture::DebugBusyRuns(image);
    FsPtr whole(trovreiserfs_fs_open(image.c_str(), 4096, O_RDONLY));
    ASSERT_TRUE(whole);
    EXPECT_EQ(48u, whole->geo.groups);
    EXPECT_EQ(expected, reiserfixture::Runs(whole.get()));
    FsPtr batched = reiserfixture::OpenInBatches(image, 10);
    ASSERT_TRUE(batched);
    EXPECT_TRUE(
        trovtest::SameBytes(reiserfixture::BitmapBytes(whole.get()), reiserfixture::BitmapBytes(batched.get())));
    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    EXPECT_EQ(expected, trovtest::ParseFsMap(out).at(0).runs);

    // The handle read before the patterns catches up.
    size_t changed = 0;
    std::vector<uint8_t> units = trovtest::ChangedUnits(dir / "before.img", image, kUnit, &changed);
    // The three patched bitmap blocks lie in three different 64 KiB units.
    EXPECT_EQ(3u, changed);
    ASSERT_EQ(0, trovreiserfs_refetch_changed_bitmap(old.get(), units.data(), kUnit));
    EXPECT_TRUE(trovtest::SameBytes(reiserfixture::BitmapBytes(whole.get()), reiserfixture::BitmapBytes(old.get())));
}

}  // namespace

}  // namespace test_reiserfs_maps
