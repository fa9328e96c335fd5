// xfs volumes made by mkfs.xfs (v4 and v5, 1 and 4 KiB blocks, one- and
// multi-level free-space trees): the reader's bitmap, per AG or whole, must
// equal what xfs_db and partclone.xfs report.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"
#include "xfsfixture.h"

namespace test_xfs_maps {

using trovtest::Quote;
using trovtest::SameBytes;
using trovtest::TempDir;
using xfsfixture::FsPtr;
using xfsfixture::XfsCase;

namespace {

// Image size shared by most cases: 300 MiB, which fits in an int even before widening to uint64_t.
constexpr uint64_t kImage = 300 << 20;
// Fields are name, mkfs.xfs options, image bytes, file count and whether every other file is freed
// afterwards, which fragments free space.
const XfsCase kV5OneLevel{"v5_4k_one_level", "-b size=4096", kImage, 300, false};
// 1 KiB blocks, 600 files and every other one freed: the test then requires some AG's by-block
// tree to have at least two levels.
const XfsCase kV5TwoLevel{"v5_1k_two_levels", "-b size=1024", kImage, 600, true};
const XfsCase kV4TwoLevel{"v4_4k_two_levels", "-m crc=0 -b size=4096", kImage, 1300, true};

// Pairs a case with whether the test demands a tree of two or more levels; this is separate from
// freeEveryOther, so the agsize case frees files yet demands no depth.
struct Volume {
    XfsCase c;
    bool multiLevel;
};

// Lets gtest print a parameter by its case name instead of raw bytes.
void PrintTo(const Volume& v, std::ostream* os) { *os << v.c.name; }

// Built once on first call; ValuesIn copies from it when the suite is instantiated.
const std::vector<Volume>& Volumes() {
    static const std::vector<Volume> volumes = {
        {kV5OneLevel, false},
        {kV5TwoLevel, true},
        {kV4TwoLevel, true},
        {{"v4_1k_one_level", "-m crc=0 -b size=1024", kImage, 200, false}, false},
        // 100,001 blocks per AG: AG boundaries inside bitmap bytes.
        {{"agsize_not_a_multiple_of_8", "-d agsize=100001b", 1ULL << 30, 300, true}, false},
    };
    return volumes;
}

// Formats the 16 bytes as lowercase 8-4-4-4-12 hex groups, 36 characters plus the terminator,
// which is why text has 37.
std::string UuidText(const uint8_t* u) {
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
             u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

class XfsVolumes : public ::testing::TestWithParam<Volume> {};

// One volume checked five ways: a per-AG bitmap against xfs_db, a whole-volume fetch against the
// per-AG one, partclone against xfs_db, the command-line map's header and runs, and the volume
// UUID.
TEST_P(XfsVolumes, MapsMatchXfsDbAndPartclone) {
    const XfsCase& c = GetParam().c;
    TempDir dir;
    std::string image = dir / "vol.img";
    xfsfixture::MakeImage(c, image, dir.path());
    // The depth check keys on the name for one-level cases, so agsize_not_a_multiple_of_8 (neither
    // multiLevel nor named one_level) gets no depth check.
    if (GetParam().multiLevel) {
        ASSERT_GE(xfsfixture::MaxTreeLevels(image), 2u);
    } else if (std::string(c.name).find("one_level") != std::string::npos) {
        ASSERT_EQ(1u, xfsfixture::MaxTreeLevels(image));
    }
    std::vector<trovtest::BlockRun> expected = xfsfixture::XfsDbUsedRuns(image);

    FsPtr perAg = xfsfixture::OpenPerAg(image);
    ASSERT_TRUE(perAg);
    EXPECT_EQ(expected, xfsfixture::Runs(perAg.get()));
    // end is the index of the last block, not a count.
    EXPECT_EQ(xfsfixture::SbField(image, "dblocks") - 1, perAg->bitmap->end);
    // bitmap_len holds end+1 bits rounded up to whole bytes: with end 9, 10 bits need (9+8)/8 = 2
    // bytes.
    EXPECT_EQ((perAg->bitmap->end + 8) / 8, perAg->bitmap->bitmap_len);

    FsPtr whole(open_xfs_super_block(image.c_str()));
    ASSERT_TRUE(whole);
    ASSERT_EQ(0, fetch_xfs_bitmap(whole.get()));
    // Compares all bitmap_len bytes, including the unused bits of the last byte.
    EXPECT_TRUE(SameBytes(xfsfixture::BitmapBytes(perAg.get()), xfsfixture::BitmapBytes(whole.get())));

    EXPECT_EQ(xfsfixture::PartcloneUsedRuns(image, dir.path()), expected);

    std::string out, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(image), &out, &err)) << err;
    // find must return 0: the header line has to open the output, not merely appear in it.
    EXPECT_EQ(0u, out.find("type=xfs block_size=" + std::to_string(xfsfixture::SbField(image, "blocksize")) +
                           " blocks=" + std::to_string(xfsfixture::SbField(image, "dblocks")) + "\n"));
    EXPECT_EQ(expected, trovtest::ParseFsMap(out).at(0).runs);

    uint8_t uuid[16];
    // The library's UUID bytes must match, after formatting, what xfs_db's uuid command prints.
    ASSERT_EQ(0, get_xfs_volume_uuid(image.c_str(), uuid));
    EXPECT_EQ("UUID = " + UuidText(uuid) + "\n", xfsfixture::XfsDb(image, {"uuid"}));
}

// Test names come from the case names, so each volume shows up as its own test.
INSTANTIATE_TEST_SUITE_P(Volumes, XfsVolumes, ::testing::ValuesIn(Volumes()),
                         [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.c.name); });

// Two volumes of other block sizes and node formats in one process give
// what each gives alone.
TEST(XfsSeveralVolumes, OneCallGivesTheSectionsOfSeparateCalls) {
    TempDir dir;
    std::string v4 = dir / "v4.img", v5 = dir / "v5.img";
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "a") + " " + Quote(dir / "b")));
    // Each image gets its own scratch directory, since MakeImage writes src and proto files into
    // it.
    xfsfixture::MakeImage(kV4TwoLevel, v4, dir / "a");
    xfsfixture::MakeImage(kV5TwoLevel, v5, dir / "b");
    ASSERT_GE(xfsfixture::MaxTreeLevels(v4), 2u);
    ASSERT_GE(xfsfixture::MaxTreeLevels(v5), 2u);
    std::string one, two, both, err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(v4), &one, &err)) << err;
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(v5), &two, &err)) << err;
    // v5 follows v4 in the same process, so any state left by the 4 KiB volume would show up as a
    // difference in the third section.
    ASSERT_EQ(0, extfixture::RunFsMap(Quote(v5) + " " + Quote(v4) + " " + Quote(v5), &both, &err)) << err;
    auto sections = trovtest::ParseFsMap(both);
    ASSERT_EQ(3u, sections.size());
    EXPECT_EQ(trovtest::ParseFsMap(two)[0].runs, sections[0].runs);
    EXPECT_EQ(trovtest::ParseFsMap(one)[0].runs, sections[1].runs);
    EXPECT_EQ(trovtest::ParseFsMap(two)[0].runs, sections[2].runs);
    // The v5 case uses 1 KiB blocks and the v4 case 4 KiB, so the block sizes must not carry over
    // between sections.
    EXPECT_EQ(1024u, sections[0].blockSize);
    EXPECT_EQ(4096u, sections[1].blockSize);
}

// Operations on one volume with four AGs.
class XfsVolume : public ::testing::Test {
protected:
    // Allocates the bitmap but fetches nothing; the tests expect AGs never fetched to read as all
    // 0xFF bytes.
    void SetUp() override {
        xfsfixture::MakeImage(kV5OneLevel, image_, dir_.path());
        fs_.reset(open_xfs_super_block(image_.c_str()));
        ASSERT_TRUE(fs_);
        ASSERT_EQ(0, alloc_xfs_bitmap(fs_.get()));
        agblocks_ = fs_->super->sb_agblocks;
        agcount_ = fs_->super->sb_agcount;
        ASSERT_EQ(4u, agcount_);
    }
    // The bitmap bytes of AG ag (its blocks rounded out to whole bytes).
    std::string AgBytes(const xfs_fs* fs, uint64_t ag) {
        // Takes agblocks/8 bytes starting at byte ag*agblocks/8: with agblocks 19200, AG 2 is
        // bytes 4800 to 7199.
        return xfsfixture::BitmapBytes(fs).substr(ag * agblocks_ / 8, agblocks_ / 8);
    }
    TempDir dir_;
    // Depends on dir_ being declared above, so the directory exists before its path is used.
    std::string image_ = dir_ / "vol.img";
    FsPtr fs_;
    uint64_t agblocks_ = 0, agcount_ = 0;
};

// Error codes seen here: -3 for a start past the last AG or a start above the end, -2 for a null
// range, -1 for a null volume or one whose bitmap was never allocated.
TEST_F(XfsVolume, AgRangesAreChecked) {
    xfs_alloc_group_range range{agcount_, agcount_};
    EXPECT_EQ(-3, xfs_group_range_bitmap_fetch(fs_.get(), &range));
    range = {1, 0};
    EXPECT_EQ(-3, xfs_group_range_bitmap_fetch(fs_.get(), &range));
    EXPECT_EQ(-2, xfs_group_range_bitmap_fetch(fs_.get(), nullptr));
    FsPtr bare(open_xfs_super_block(image_.c_str()));
    range = {0, 0};
    EXPECT_EQ(-1, xfs_group_range_bitmap_fetch(bare.get(), &range));
    EXPECT_EQ(-1, xfs_group_range_bitmap_fetch(nullptr, &range));
    // A range rebuilds its AGs only.
    range = {1, 2};
    ASSERT_EQ(0, xfs_group_range_bitmap_fetch(fs_.get(), &range));
    FsPtr fresh = xfsfixture::OpenPerAg(image_);
    for (uint64_t ag = 0; ag < agcount_; ++ag) {
        if (ag == 1 || ag == 2) {
            EXPECT_EQ(AgBytes(fresh.get(), ag), AgBytes(fs_.get(), ag)) << ag;
        } else {
            // AGs outside the range keep the all-set bytes from allocation.
            EXPECT_EQ(std::string(agblocks_ / 8, '\xff'), AgBytes(fs_.get(), ag)) << ag;
        }
    }
}

TEST_F(XfsVolume, BlockRangesMapToAgs) {
    xfs_blk_no_range blocks{0, agblocks_ - 1};
    // Starts at 9 so that an output the call never wrote would fail the checks.
    xfs_alloc_group_range ags{9, 9};
    ASSERT_EQ(0, xfs_map_block_range2alloc_group_range(fs_.get(), &blocks, &ags));
    EXPECT_EQ(0u, ags.start);
    EXPECT_EQ(0u, ags.end);
    blocks = {agblocks_, fs_->bitmap->end};
    ASSERT_EQ(0, xfs_map_block_range2alloc_group_range(fs_.get(), &blocks, &ags));
    EXPECT_EQ(1u, ags.start);
    EXPECT_EQ(agcount_ - 1, ags.end);
    EXPECT_EQ(-1, xfs_map_block_range2alloc_group_range(nullptr, &blocks, &ags));
    EXPECT_EQ(-2, xfs_map_block_range2alloc_group_range(fs_.get(), nullptr, &ags));
}

TEST_F(XfsVolume, RunTestAndFlip) {
    const uint64_t end = fs_->bitmap->end;
    // Returns the length of the run of set bits from start, capped by count and by end: 10 at
    // block 0, but only 1 at end, and 0 past end or for a count of 0.
    EXPECT_EQ(10, xfs_test_bitmap_block(fs_.get(), 0, 10));
    EXPECT_EQ(1, xfs_test_bitmap_block(fs_.get(), end, 10));
    EXPECT_EQ(0, xfs_test_bitmap_block(fs_.get(), end + 1, 1));
    EXPECT_EQ(0, xfs_test_bitmap_block(fs_.get(), 0, 0));
    EXPECT_EQ(-1, xfs_test_bitmap_block(nullptr, 0, 1));
    uint64_t blks[] = {5, 7, end, end + 1, ~0ULL};
    // With flag 0, blocks 5, 7 and end are cleared; entries end+1 and ~0 lie outside and do not
    // make the call fail.
    ASSERT_EQ(0, xfs_flip_exception_from_bitmap(fs_->bitmap, blks, 5, 0));
    // The run from 0 now stops at the cleared block 5, giving 5; from 6 it stops at 7, giving 1.
    EXPECT_EQ(5, xfs_test_bitmap_block(fs_.get(), 0, 10));
    EXPECT_EQ(0, xfs_test_bitmap_block(fs_.get(), 5, 10));
    EXPECT_EQ(1, xfs_test_bitmap_block(fs_.get(), 6, 10));
    EXPECT_EQ(0, xfs_test_bitmap_block(fs_.get(), end, 10));
    // With flag 1, only blks[0] (block 5) is set again, so the run from 0 reaches the still-clear
    // block 7, giving 7.
    ASSERT_EQ(0, xfs_flip_exception_from_bitmap(fs_->bitmap, blks, 1, 1));
    EXPECT_EQ(7, xfs_test_bitmap_block(fs_.get(), 0, 10));
    EXPECT_EQ(-1, xfs_flip_exception_from_bitmap(nullptr, blks, 1, 1));
    // Free extents outside the bitmap are clipped, not written past it.
    std::vector<xfs_alloc_rec_abs> extents = {{end - 1, 100}, {end + 5, 3}};
    // Block end-1 must come out clear, since the first extent covers it.
    ASSERT_EQ(0, gen_bitmap_by_freeblocks(fs_.get(), extents, nullptr));
    EXPECT_EQ(0, xfs_test_bitmap_block(fs_.get(), end - 1, 10));
}

TEST_F(XfsVolume, RefetchRebuildsTheAgsOfChangedUnits) {
    // Units are 64 KiB, and 4096 is this case's block size. With 76800 blocks: 76800*4096/65536 +
    // 1 = 4801 units, in 601 map bytes.
    const unsigned unit = 64 * 1024;
    const uint64_t units = (fs_->bitmap->end + 1) * 4096 / unit + 1;
    std::vector<uint8_t> none((units + 7) / 8, 0), all((units + 7) / 8, 0xFF);
    std::string before = xfsfixture::BitmapBytes(fs_.get());
    // No changed units leaves the bitmap byte for byte as it was.
    EXPECT_EQ(0, xfs_refetch_changed_bitmap(fs_.get(), none.data(), unit));
    EXPECT_EQ(before, xfsfixture::BitmapBytes(fs_.get()));

    // The only changed unit lies inside AG 2: AG 2 alone is rebuilt.
    std::vector<uint8_t> one((units + 7) / 8, 0);
    // Unit holding block 2*agblocks+100. With agblocks 19200, block 38500 is at byte 157696000,
    // which is unit 2406: bit 6 of map byte 300.
    uint64_t u = (2 * agblocks_ + 100) * 4096 / unit;
    one[u / 8] |= (uint8_t)(1 << (u % 8));
    ASSERT_EQ(0, xfs_refetch_changed_bitmap(fs_.get(), one.data(), unit));
    FsPtr fresh = xfsfixture::OpenPerAg(image_);
    EXPECT_EQ(AgBytes(fresh.get(), 2), AgBytes(fs_.get(), 2));
    // AGs 0, 1 and 3 were never fetched, so they still read as all 0xFF.
    for (uint64_t ag : {0, 1, 3}) EXPECT_EQ(std::string(agblocks_ / 8, '\xff'), AgBytes(fs_.get(), ag)) << ag;

    // Every unit changed: every AG rebuilt once, and the call returns.
    ASSERT_EQ(0, xfs_refetch_changed_bitmap(fs_.get(), all.data(), unit));
    EXPECT_TRUE(SameBytes(xfsfixture::BitmapBytes(fresh.get()), xfsfixture::BitmapBytes(fs_.get())));

    // Refused: a unit size of 0 or 2048, a null change map and a null volume.
    EXPECT_EQ(-1, xfs_refetch_changed_bitmap(fs_.get(), all.data(), 0));
    EXPECT_EQ(-1, xfs_refetch_changed_bitmap(fs_.get(), all.data(), 2048));
    EXPECT_EQ(-1, xfs_refetch_changed_bitmap(fs_.get(), nullptr, unit));
    EXPECT_EQ(-1, xfs_refetch_changed_bitmap(nullptr, all.data(), unit));
}

TEST_F(XfsVolume, DumpOfTheUsedBlocksPassesXfsRepair) {
    ASSERT_EQ(0, fetch_xfs_bitmap(fs_.get()));
    std::string dump = dir_ / "dump.img";
    // Clears the umask so that the 0600 checked below comes from the dump itself, not from the
    // process mask.
    mode_t old = umask(0);
    dump_xfs_to_file(fs_.get(), dump.c_str());
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(dump.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The dump is as long as the whole volume, (end+1) 4096-byte blocks.
    EXPECT_EQ((uint64_t)(fs_->bitmap->end + 1) * 4096, (uint64_t)st.st_size);
    // xfs_repair -n only checks; a zero status means the copy is a consistent xfs volume.
    trovtest::ShResult repair = trovtest::ShCapture("xfs_repair -n " + Quote(dump));
    EXPECT_EQ(0, repair.status) << repair.output;
    // Only used blocks were written: the copy stays sparse.
    EXPECT_LT((uint64_t)st.st_blocks * 512, (uint64_t)st.st_size / 4);

    // Never through a symbolic link, never over the volume itself.
    trovtest::WriteFile(dir_ / "victim", "keep");
    // Dumping to a symbolic link must leave the file it points to unchanged.
    ASSERT_EQ(0, symlink((dir_ / "victim").c_str(), (dir_ / "link").c_str()));
    dump_xfs_to_file(fs_.get(), (dir_ / "link").c_str());
    EXPECT_EQ("keep", trovtest::ReadFile(dir_ / "victim"));
    struct stat before, after;
    ASSERT_EQ(0, stat(image_.c_str(), &before));
    // Dumping onto the source image must not write to it: its allocated block count stays the same
    // and it still passes xfs_repair -n.
    dump_xfs_to_file(fs_.get(), image_.c_str());
    ASSERT_EQ(0, stat(image_.c_str(), &after));
    EXPECT_EQ(before.st_blocks, after.st_blocks);
    EXPECT_EQ(0, trovtest::Sh("xfs_repair -n " + Quote(image_) + " >/dev/null 2>&1"));
    // A null volume must return without crashing; the call has no result to check.
    dump_xfs_to_file(nullptr, dump.c_str());
}

}  // namespace

}  // namespace test_xfs_maps
