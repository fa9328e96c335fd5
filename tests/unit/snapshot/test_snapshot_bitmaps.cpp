// The arithmetic between the file system's block bitmap and the driver's
// units: batches of groups, the conversion of a group range, the
// incremental restriction, the block counts and the dump of used blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "fakedriver.h"
#include "fsimpl.h"
#include "fsimpl_units.h"
#include "snapshot.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_snapshot_bitmaps {

using fakedriver::Fake;

namespace {

using Bits = std::vector<uint8_t>;

bool Bit(const Bits& map, uint64_t i) { return (map[i / 8] >> (i % 8)) & 1; }
void Set(Bits& map, uint64_t i) { map[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// A record over a bitmap of the test's own: bit i = block start + i.
struct TestVolume {
    Bits bits;
    uint64_t start = 0, end = 0;

    static int Test(void* fs, uint64_t block, int limit) {
        auto* v = static_cast<TestVolume*>(fs);
        int run = 0;
        while (run < limit && block + run >= v->start && block + run <= v->end && Bit(v->bits, block + run - v->start))
            ++run;
        return run;
    }
    std::unique_ptr<snapshot_ctl, void (*)(snapshot_ctl*)> Record(uint32_t block_size, uint32_t unit = 65536) {
        std::unique_ptr<snapshot_ctl, void (*)(snapshot_ctl*)> r(new snapshot_ctl, [](snapshot_ctl* s) {
            s->fs = nullptr;  // not a reader's handle
            snapshot_free(s);
        });
        r->block_size = block_size;
        r->bitmap_start = start;
        r->bitmap_end = end;
        r->bitmap_len = bits.size();
        r->bitmap = bits.data();
        r->fs = this;
        r->fs_bitmap_test_block = Test;
        r->snap_size4bit = unit;
        return r;
    }
};

TestVolume Volume(uint64_t start, uint64_t end, std::initializer_list<uint64_t> used) {
    TestVolume v;
    v.start = start;
    v.end = end;
    v.bits.assign((end - start + 8) / 8, 0);
    for (uint64_t b : used) Set(v.bits, b - start);
    return v;
}

std::vector<std::pair<uint64_t, uint64_t>> Batches(uint32_t first, uint32_t last, uint32_t count,
                                                    const char* env = nullptr) {
    if (env) setenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES", env, 1);
    else unsetenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES");
    std::vector<extfs_blk_no_range> out;
    EXPECT_EQ(0, cut_group_range_to_batchs(first, last, count, out));
    unsetenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES");
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (auto& r : out) pairs.push_back({r.start, r.end});
    return pairs;
}

}  // namespace

TEST(GroupBatches, SizesByGroupCountAndByTheVariable) {
    using P = std::vector<std::pair<uint64_t, uint64_t>>;
    struct {
        uint32_t count;
        const char* env;
        uint64_t size;
    } const sizes[] = {{2000, nullptr, 100}, {2001, nullptr, 500}, {10000, nullptr, 500}, {10001, nullptr, 1000},
                       {2000, "2000", 100},  {2000, "0", 100},     {2000, "abc", 100},    {2000, "-3", 100},
                       {2001, "1001", 500},  {2000, "1000", 2},    {2000, "7", 286}};
    for (const auto& c : sizes) {
        auto batches = Batches(0, c.count - 1, c.count, c.env);
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(c.size, batches[0].second + 1) << c.count << " " << (c.env ? c.env : "-");
        EXPECT_EQ(c.count - 1, batches.back().second);
    }
    EXPECT_EQ((P{{0, 2}, {3, 5}, {6, 8}, {9, 9}}), Batches(0, 9, 10, "4"));
    EXPECT_EQ((P{{0, 9}}), Batches(0, 9, 10, "1"));
    EXPECT_EQ(10u, Batches(0, 9, 10, "50").size());
    // Part of the groups, sized by the whole file system.
    EXPECT_EQ((P{{7, 9}}), Batches(7, 9, 10, "1"));
    EXPECT_EQ((P{{4, 103}, {104, 120}}), Batches(4, 120, 1000));
    EXPECT_TRUE(Batches(5, 4, 10).empty());
}

TEST(UnitConversion, SharedUnitsStayAndFreeUnitsInsideTheRangeGo) {
    // 4 KiB blocks, 64 KiB units: 16 blocks a unit; a "group" of 40 blocks
    // ends inside unit 2.
    Bits used((200 + 7) / 8, 0);
    for (uint64_t b : {5u, 70u, 130u}) Set(used, b);
    fsimpl::UsedBlocks view{used.data(), 0, 199, false};
    Bits units(2, 0xFF);
    uint64_t set = 0;
    // Groups of 40 blocks: blocks 40-79 are the second group. Unit 2
    // (32-47) and unit 4 (64-79) ... unit 4 lies wholly inside; unit 2 is
    // shared with the first group.
    ASSERT_EQ(0, fsimpl::ConvertRange(view, 4096, 65536, {40, 79, false, false}, units.data(), 2, &set));
    EXPECT_TRUE(Bit(units, 2));   // shared with group 1: stays
    EXPECT_FALSE(Bit(units, 3));  // 48-63 free
    EXPECT_TRUE(Bit(units, 4));   // 64-79 holds block 70
    EXPECT_TRUE(Bit(units, 5));   // 80-95: not in this range
    EXPECT_EQ(1u, set);
    // The last range reaches to the end of the device; xfs keeps the unit
    // of its last block.
    units.assign(2, 0xFF);
    ASSERT_EQ(0, fsimpl::ConvertRange(view, 4096, 65536, {80, 199, true, false}, units.data(), 2, &set));
    EXPECT_EQ(0x1F, units[0] | 0x1F);
    EXPECT_EQ(0x01, units[1]);  // unit 8 holds block 130; 9-15 beyond the end go
    EXPECT_FALSE(Bit(units, 5) || Bit(units, 6) || Bit(units, 7));
    units.assign(2, 0xFF);
    ASSERT_EQ(0, fsimpl::ConvertRange(view, 4096, 65536, {80, 199, false, true}, units.data(), 2, &set));
    EXPECT_TRUE(Bit(units, 12));  // holds block 199
    EXPECT_FALSE(Bit(units, 11));
    // Blocks below the first data block count as used.
    fsimpl::UsedBlocks ext{used.data(), 1, 199, true};
    units.assign(2, 0);
    ASSERT_EQ(0, fsimpl::ConvertRange(ext, 1024, 65536, {0, 63, false, false}, units.data(), 2, &set));
    EXPECT_TRUE(Bit(units, 0));
    // A unit smaller than a block is not met.
    EXPECT_EQ(-1, fsimpl::ConvertRange(view, 65536, 4096, {0, 9, false, false}, units.data(), 2, &set));
}

TEST(IncrementalRestriction, WorkedExamples) {
    // bitmap_start 1, 1 KiB blocks, 64 KiB units (8 bytes of bitmap a unit).
    TestVolume v = Volume(1, 64 * 5, {});
    v.bits.assign(v.bits.size(), 0xFF);
    auto r = v.Record(1024);
    volinfo info{};
    info.size4bit = 65536;
    info.bitmap_len = 1;
    Bits changed = {0x02};  // unit 1 changed; 0, 2, 3, 4 not
    ASSERT_EQ(r->bitmap, trov_inc_bitmap_to_fs_bitmap(&info, changed.data(), r.get()));
    // Unit 0 (blocks 0-63): bits 0-62 cleared, bit 63 (block 64) kept.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(0, v.bits[i]) << i;
    EXPECT_EQ(0x80, v.bits[7]);
    // Unit 1 changed: its blocks 64-127 (bits 63-126) stay.
    for (int i = 8; i < 15; ++i) EXPECT_EQ(0xFF, v.bits[i]) << i;
    EXPECT_EQ(0x7F, v.bits[15]);  // bit 127 is block 128, unit 2's first
    // Units 2 to 7 unchanged: everything from block 128 on goes.
    for (size_t i = 16; i < v.bits.size(); ++i) EXPECT_EQ(0, v.bits[i]) << i;
    ASSERT_NE(nullptr, r->src_bitmap);
    EXPECT_EQ(0xFF, r->src_bitmap[0]);
    EXPECT_EQ(0xFF, r->src_bitmap[20]);

    // A changed bitmap larger than the file-system bitmap: nothing is
    // written beyond it.
    TestVolume small = Volume(0, 31, {0, 17, 31});
    Bits guarded = small.bits;
    guarded.push_back(0xEE);
    auto r2 = small.Record(4096);
    r2->bitmap = guarded.data();
    volinfo wide{};
    wide.size4bit = 65536;
    wide.bitmap_len = 4;
    Bits none(4, 0);
    ASSERT_NE(nullptr, trov_inc_bitmap_to_fs_bitmap(&wide, none.data(), r2.get()));
    EXPECT_EQ(0, guarded[0] | guarded[1] | guarded[2] | guarded[3]);
    EXPECT_EQ(0xEE, guarded[4]);

    EXPECT_EQ(nullptr, trov_inc_bitmap_to_fs_bitmap(nullptr, none.data(), r2.get()));
    EXPECT_EQ(nullptr, trov_inc_bitmap_to_fs_bitmap(&wide, nullptr, r2.get()));
}

TEST(IncrementalRestriction, ChangedAndWrittenUnitsThroughTheDriver) {
    trovtest::TempDir dir;
    CloseLogFile();
    ZELInitLogger((dir / "debug.log").c_str(), 3);
    Fake().Reset();
    // 4 KiB blocks, 16 a unit; 80 units = 1280 blocks, all used.
    TestVolume v = Volume(0, 1279, {});
    v.bits.assign(v.bits.size(), 0xFF);
    auto r = v.Record(4096);
    volinfo info{};
    info.size4bit = 65536;
    info.bitmap_len = 10;
    info.mode = 0;
    EXPECT_EQ(-1, get_incremental_fs_bitmap(&info, r.get()));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "debug.log").find("Failed to get incremental backup bitmap."));
    EXPECT_TRUE(Fake().requests.empty());

    info.mode = -2;
    Fake().changed.assign(10, 0);
    Fake().changed[5] = 0x01;  // unit 40 changed on the source
    Fake().written.assign(10, 0);
    Fake().written[7] = 0x80;  // unit 63 written through the snapshot
    ASSERT_EQ(0, get_incremental_fs_bitmap(&info, r.get()));
    EXPECT_EQ((std::vector<unsigned>{TROVCTL_NR_GET_INCRBITMAP, TROVCTL_NR_GET_SNAPBITMAP}), Fake().Numbers());
    // Units 0-7 (forced), 40 and 63 keep their blocks; the rest is gone.
    EXPECT_EQ(8u * 16 + 16 + 16, get_used_block_count(&info, r.get()));
    EXPECT_EQ(0xFF, v.bits[0]);
    EXPECT_EQ(0xFF, v.bits[40 * 2] & v.bits[63 * 2 + 1]);
    EXPECT_EQ(0, v.bits[41 * 2] | v.bits[62 * 2]);
    // A failing request fails the restriction.
    Fake().fail[TROVCTL_NR_GET_SNAPBITMAP] = EIO;
    EXPECT_EQ(-1, get_incremental_fs_bitmap(&info, r.get()));
    Fake().fail[TROVCTL_NR_GET_INCRBITMAP] = EIO;
    EXPECT_EQ(-1, get_incremental_fs_bitmap(&info, r.get()));
    CloseLogFile();
}

TEST(BlockCounts, WorkedExamplesAndLongRuns) {
    TestVolume ext = Volume(1, 8191, {100});
    EXPECT_EQ(2u, get_used_block_count(nullptr, ext.Record(1024).get()));
    TestVolume one = Volume(0, 1000, {100});
    EXPECT_EQ(1u, get_used_block_count(nullptr, one.Record(4096).get()));
    EXPECT_EQ(16u, get_used_estimate_block_count(nullptr, one.Record(4096).get()));
    TestVolume at_end = Volume(0, 100, {100});
    EXPECT_EQ(5u, get_used_estimate_block_count(nullptr, at_end.Record(4096).get()));
    // Blocks below the start always count, chunk 0 with them.
    EXPECT_EQ(128u, get_used_estimate_block_count(nullptr, ext.Record(1024).get()));
    // Long runs and runs across chunks.
    TestVolume runs = Volume(0, 99999, {});
    for (uint64_t b = 1000; b < 50000; ++b) Set(runs.bits, b);
    Set(runs.bits, 99999);
    EXPECT_EQ(49001u, get_used_block_count(nullptr, runs.Record(4096).get()));
    // chunks 62 (992-1007) ... 3124 (49984-49999), and the last one (99984-99999)
    EXPECT_EQ((3124u - 62 + 1) * 16 + 16, get_used_estimate_block_count(nullptr, runs.Record(4096).get()));
    TestVolume empty = Volume(0, 99999, {});
    EXPECT_EQ(0u, get_used_block_count(nullptr, empty.Record(4096).get()));
    EXPECT_EQ(0u, get_used_estimate_block_count(nullptr, empty.Record(4096).get()));
    EXPECT_EQ(0u, get_used_block_count(nullptr, nullptr));
}

TEST(DumpVolume, UsedBlocksAtTheirPlacesAndAnEarlyEndIsAFailure) {
    trovtest::TempDir dir;
    const std::string device = dir / "snap", target = dir / "copy";
    std::string content(64 * 1024, 'a');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i / 1024);
    trovtest::WriteFile(device, content);
    TestVolume v = Volume(1, 63, {2, 3, 40});
    auto r = v.Record(1024);
    ASSERT_EQ(0, dump_volume(device.c_str(), r.get(), target.c_str(), true));
    struct stat st;
    ASSERT_EQ(0, lstat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string copy = trovtest::ReadFile(target);
    EXPECT_EQ(41u * 1024, copy.size());
    for (uint64_t b : {0, 2, 3, 40}) EXPECT_EQ(content.substr(b * 1024, 1024), copy.substr(b * 1024, 1024)) << b;
    EXPECT_EQ(std::string(1024, '\0'), copy.substr(1024, 1024));
    // A link at the target is not followed.
    const std::string victim = dir / "victim";
    trovtest::WriteFile(victim, "keep");
    ASSERT_EQ(0, symlink(victim.c_str(), (dir / "link").c_str()));
    EXPECT_EQ(-1, dump_volume(device.c_str(), r.get(), (dir / "link").c_str(), true));
    EXPECT_EQ("keep", trovtest::ReadFile(victim));
    // A used block beyond the device's end: the copy ends early.
    TestVolume beyond = Volume(0, 99, {1, 90});
    EXPECT_EQ(-1, dump_volume(device.c_str(), beyond.Record(1024).get(), (dir / "short").c_str(), true));
    EXPECT_EQ(-1, dump_volume((dir / "missing").c_str(), r.get(), target.c_str(), true));
}

}  // namespace test_snapshot_bitmaps
