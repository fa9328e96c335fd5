// The bitmap synchronisation of reiserfs and xfs on images of the test's
// own, through the recording driver. Checked against debugreiserfs and
// xfs_db: every push keeps every unit that holds a used block, the pushes
// come batch by batch in their order (the cache file's groups first), a
// batch's units are set exactly where they hold used blocks, the record's
// bitmap is the used set without the cache file, and the re-read after the
// bitmap blocks changed takes exactly the groups marked as written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "extfixture.h"
#include "fakedriver.h"
#include "fsimpl.h"
#include "reiserfixture.h"
#include "sharedfixture.h"
#include "snapshot.h"
#include "trovctl_seam.h"
#include "trovimage.h"
#include "trovtest.h"
#include "xfsfixture.h"
#include "zellog.h"

namespace test_snapshot_fsimpl {

using fakedriver::Fake;

namespace {

using Bits = std::vector<uint8_t>;
using Range = std::pair<uint64_t, uint64_t>;  // inclusive groups

constexpr uint32_t kUnit = 65536;

bool Bit(const Bits& map, uint64_t i) { return (map[i / 8] >> (i % 8)) & 1; }
void Put(Bits& map, uint64_t i, bool v) {
    if (v)
        map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else
        map[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// A volume as the independent tool sees it.
struct View {
    uint64_t blockSize = 0, blocks = 0, perGroup = 0, groups = 0;
    Bits used;  // bit b = block b

    bool Used(uint64_t b) const { return b < blocks && Bit(used, b); }
    uint64_t Count() const {
        uint64_t n = 0;
        for (uint64_t b = 0; b < blocks; ++b) n += Used(b);
        return n;
    }
    uint64_t BlocksPerUnit() const { return kUnit / blockSize; }
};

View FromRuns(uint64_t block_size, uint64_t blocks, uint64_t per_group, uint64_t groups,
              const std::vector<trovtest::BlockRun>& runs) {
    View v{block_size, blocks, per_group, groups, Bits((blocks + 7) / 8, 0)};
    for (const trovtest::BlockRun& r : runs)
        for (uint64_t b = r.first; b < r.first + r.count && b < blocks; ++b) Put(v.used, b, true);
    return v;
}

View ReiserView(const std::string& image) {
    const uint64_t bs = std::stoull(reiserfixture::DebugField(image, "Blocksize"));
    const uint64_t count = std::stoull(reiserfixture::DebugField(image, "Count of blocks on the device"));
    return FromRuns(bs, count, bs * 8, (count + bs * 8 - 1) / (bs * 8), reiserfixture::DebugBusyRuns(image));
}

View XfsView(const std::string& image) {
    return FromRuns(xfsfixture::SbField(image, "blocksize"), xfsfixture::SbField(image, "dblocks"),
                    xfsfixture::SbField(image, "agblocks"), xfsfixture::SbField(image, "agcount"),
                    xfsfixture::XfsDbUsedRuns(image));
}

// Fills the bitmap blocks of reiserfs groups from byte `from` (of group 0
// from byte from0) with a mix, unit by unit, of free units, units with only
// their first or last block used, used units and random bytes.
void PlantReiserBitmaps(const std::string& image, uint64_t bs, uint64_t groups, size_t from, size_t from0,
                        uint32_t seed) {
    const size_t unit_bytes = kUnit / bs / 8;
    for (uint64_t g = 0; g < groups; ++g) {
        const size_t start = g == 0 ? from0 : from;
        if (start >= bs) continue;
        std::string bytes(bs - start, '\0');
        for (size_t at = 0; at < bytes.size(); at += unit_bytes) {
            seed = seed * 1103515245 + 12345;
            const unsigned kind = (seed >> 16) % 8;  // 0-3 free
            for (size_t i = at; i < at + unit_bytes && i < bytes.size(); ++i) {
                seed = seed * 1103515245 + 12345;
                bytes[i] = kind == 6 ? '\xFF' : kind == 7 ? static_cast<char>(seed >> 16) : '\0';
            }
            if (kind == 4) bytes[at] = 1;
            if (kind == 5 && at + unit_bytes <= bytes.size()) bytes[at + unit_bytes - 1] = '\x80';
        }
        extfixture::Patch(image, reiserfixture::BitmapBlock(bs, g) * bs + start, bytes.data(), bytes.size());
    }
}

// A block list of the test's own in the place of the cache file's.
fibmap* HandFibmap(const std::vector<uint64_t>& blocks) {
    auto* map = static_cast<fibmap*>(lib_calloc(sizeof(fibmap), 0));
    map->blks = static_cast<uint64_t*>(lib_calloc(std::max<size_t>(blocks.size(), 1) * sizeof(uint64_t), 0));
    std::copy(blocks.begin(), blocks.end(), map->blks);
    map->blk_cnt = blocks.size();
    map->blks_range = {*std::min_element(blocks.begin(), blocks.end()),
                       *std::max_element(blocks.begin(), blocks.end())};
    return map;
}

// Cache blocks in groups g0 ... g1: every used block of the first three
// units lying wholly inside them that hold a used block (so that these units
// hold no other used block and must be given up), and a few free blocks.
std::vector<uint64_t> PickCacheBlocks(const View& v, Range groups) {
    const uint64_t k = v.BlocksPerUnit();
    const uint64_t first = groups.first * v.perGroup, last = std::min((groups.second + 1) * v.perGroup, v.blocks) - 1;
    std::vector<uint64_t> blocks;
    int units = 0;
    for (uint64_t u = (first + k - 1) / k + 1; units < 3 && (u + 2) * k - 1 <= last; ++u) {
        bool any = false;
        for (uint64_t b = u * k; b < (u + 1) * k; ++b)
            if (v.Used(b)) {
                blocks.push_back(b);
                any = true;
            }
        units += any;
    }
    for (uint64_t b = first; b <= last; b += std::max<uint64_t>((last - first) / 100, 1))
        if (!v.Used(b)) blocks.push_back(b);
    if (!v.Used(last)) blocks.push_back(last);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    return blocks;
}

// A control record over an image: unit bitmap all set, as after a take.
SnapshotCtlPtr HandRecord(int type, const std::string& image) {
    SnapshotCtlPtr r(new snapshot_ctl);
    const snapshot_fs_kind& kind = snapshot_fs_kind_by_type(type);
    r->type = type;
    r->sync_snapshot_bitmap_cb = kind.sync_snapshot_bitmap;
    r->refetch_changed_bitmap_cb = kind.refetch_changed_bitmap;
    snprintf(r->snap_devname, sizeof r->snap_devname, "%s", image.c_str());
    struct stat st {};
    stat(image.c_str(), &st);
    const uint64_t bytes = static_cast<uint64_t>(st.st_size);
    r->snap_size4bit = kUnit;
    r->snap_bitmap_len = (bytes + 8ULL * kUnit - 1) / (8ULL * kUnit);
    r->snap_bitmap = static_cast<uint8_t*>(malloc(r->snap_bitmap_len));
    memset(r->snap_bitmap, 0xFF, r->snap_bitmap_len);
    r->ctl_fd = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);
    return r;
}

std::vector<Bits> Pushes() {
    std::vector<Bits> out;
    for (const fakedriver::Request& r : Fake().requests)
        if (r.nr() == TROVCTL_NR_SET_EXPBITMAP) out.push_back(r.buffer);
    return out;
}

// Units holding a used block that is not one of the cache file's.
Bits NeededUnits(const View& v, const std::set<uint64_t>& cache, uint64_t len) {
    Bits units(len, 0);
    for (uint64_t b = 0; b < v.blocks; ++b)
        if (v.Used(b) && !cache.count(b)) Put(units, b / v.BlocksPerUnit(), true);
    return units;
}

// What a batch of groups may change of the units, and what it decides.
struct BatchUnits {
    uint64_t touchFirst, touchEnd;  // units holding a block of the batch: [first, end)
    uint64_t ownFirst, ownEnd;      // units wholly inside it
    uint64_t keep;                  // xfs: the unit of the batch's last block stays set
};

BatchUnits UnitsOf(const View& v, Range g, uint64_t unit_count, bool xfs) {
    const uint64_t k = v.BlocksPerUnit();
    const uint64_t first = g.first * v.perGroup, last = std::min((g.second + 1) * v.perGroup, v.blocks) - 1;
    const bool tail = g.second + 1 == v.groups;
    BatchUnits u;
    u.touchFirst = first / k;
    u.touchEnd = tail ? unit_count : last / k + 1;
    u.ownFirst = (first + k - 1) / k;
    u.ownEnd = tail ? unit_count : (last + 1) / k;
    u.keep = xfs ? last / k : ~0ULL;
    return u;
}

// Checks the pushes against the expected batches: "" or what is wrong.
std::string CheckPushes(const View& v, const std::vector<Bits>& pushes, const std::vector<Range>& batches,
                        const Bits& needed, bool xfs) {
    if (pushes.size() != batches.size())
        return std::to_string(pushes.size()) + " pushes for " + std::to_string(batches.size()) + " batches";
    const uint64_t unit_count = needed.size() * 8;
    Bits before(needed.size(), 0xFF);
    for (size_t i = 0; i < pushes.size(); ++i) {
        const std::string at = "push " + std::to_string(i + 1) + " (groups " + std::to_string(batches[i].first) + "-" +
                               std::to_string(batches[i].second) + "): ";
        const Bits& p = pushes[i];
        if (p.size() != needed.size()) return at + "length " + std::to_string(p.size());
        const BatchUnits b = UnitsOf(v, batches[i], unit_count, xfs);
        for (uint64_t u = 0; u < unit_count; ++u) {
            const bool inside = u >= b.touchFirst && u < b.touchEnd;
            if (!inside && Bit(p, u) != Bit(before, u)) return at + "unit " + std::to_string(u) + " outside changed";
            if (Bit(needed, u) && !Bit(p, u)) return at + "needed unit " + std::to_string(u) + " given up";
            const bool own = u >= b.ownFirst && u < b.ownEnd;
            const bool want = Bit(needed, u) || u == b.keep;
            if (own && Bit(p, u) != want) return at + "unit " + std::to_string(u) + (want ? " clear" : " still set");
        }
        before = p;
    }
    return {};
}

std::string CompareBitmap(const View& v, const std::set<uint64_t>& cache, const snapshot_ctl* r) {
    if (r->bitmap_start != 0 || r->bitmap_end + 1 != v.blocks || r->block_size != v.blockSize)
        return "record geometry " + std::to_string(r->bitmap_end) + "/" + std::to_string(r->block_size);
    for (uint64_t b = 0; b < v.blocks; ++b)
        if (((r->bitmap[b / 8] >> (b % 8)) & 1) != (v.Used(b) && !cache.count(b))) return "block " + std::to_string(b);
    return {};
}

struct FsimplCase {
    const char* name;
    bool xfs;
    std::function<void(const std::string& image, const std::string& work)> make;
    const char* times;  // TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES, or null
    bool cache;         // a cache file in cacheGroups
    Range cacheGroups;
    std::vector<Range> batches;  // the expected pushes, in order
};

void PrintTo(const FsimplCase& c, std::ostream* os) { *os << c.name; }

// The volume make lays down, made once for all the tests of the program (in
// processes of their own) and copied to image: each test changes its copy.
void SharedVolume(const std::string& name, const std::string& image,
                  const std::function<void(const std::string& image, const std::string& work)>& make) {
    const std::string shared = trovtest::SharedFixture("fsimpl-" + name, [&make](const std::string& dir) {
        const std::string work = dir + "/work";
        if (mkdir(work.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + work);
        make(dir + "/fs.img", work);
        trovtest::MustSh("rm -rf " + trovtest::Quote(work));
    });
    trovtest::MustSh("cp --sparse=always " + trovtest::Quote(shared + "/fs.img") + " " + trovtest::Quote(image));
}

void Reiser4k(const std::string& image, const std::string&) {
    SharedVolume("reiserfs-4k", image, [](const std::string& made, const std::string&) {
        reiserfixture::MakeImage({"4k", "", 600ULL << 20}, made);
        // Group 0: the journal fills bytes up to 1,027.
        PlantReiserBitmaps(made, 4096, 5, 1, 1100, 7);
    });
}

void Reiser1k(const std::string& image, const std::string&) {
    SharedVolume("reiserfs-1k", image, [](const std::string& made, const std::string&) {
        // Six groups of 8,192 blocks, the last one 40 blocks long; group 0
        // and the start of group 1 hold the journal.
        reiserfixture::MakeImage({"1k", "-b 1024", 41000 * 1024}, made);
        PlantReiserBitmaps(made, 1024, 6, 16, 1024, 11);
    });
}

void XfsAgsize(const std::string& image, const std::string&) {
    SharedVolume("xfs-agsize", image, [](const std::string& made, const std::string& work) {
        // Four allocation groups of 100,001 blocks: every boundary inside a unit.
        xfsfixture::MakeImage({"agsize", "-d agsize=100001b", 400000ULL * 4096, 300, true}, made, work);
    });
}

void Xfs1kSmallAgs(const std::string& image, const std::string&) {
    SharedVolume("xfs-1k-small-ags", image, [](const std::string& made, const std::string& work) {
        // Fifteen allocation groups of 70,001 blocks (the log needs 64 MiB),
        // the last one shorter.
        xfsfixture::MakeImage({"small_ags", "-b size=1024 -d agsize=70001b", 1ULL << 30, 600, true}, made, work);
    });
}

const FsimplCase kCases[] = {
    {"reiserfs_4k_per_group", false, Reiser4k, "5", false, {}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
    {"reiserfs_4k_cache_in_the_middle", false, Reiser4k, "5", true, {2, 3}, {{2, 3}, {4, 4}, {0, 0}, {1, 1}}},
    {"reiserfs_1k_one_batch_after_the_cache", false, Reiser1k, nullptr, true, {0, 0}, {{0, 0}, {1, 5}}},
    {"reiserfs_1k_cache_in_the_last_group",
     false,
     Reiser1k,
     "6",
     true,
     {4, 5},
     {{4, 5}, {0, 0}, {1, 1}, {2, 2}, {3, 3}}},
    {"xfs_ags_inside_units", true, XfsAgsize, nullptr, false, {}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
    {"xfs_cache_first_then_from_ag_0", true, XfsAgsize, "1", true, {1, 2}, {{1, 2}, {0, 0}, {3, 3}}},
    {"xfs_1k_cache_in_the_last_ag",
     true,
     Xfs1kSmallAgs,
     nullptr,
     true,
     {14, 14},
     {{14, 14},
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 3},
      {4, 4},
      {5, 5},
      {6, 6},
      {7, 7},
      {8, 8},
      {9, 9},
      {10, 10},
      {11, 11},
      {12, 12},
      {13, 13}}},
};

class FsimplSync : public ::testing::TestWithParam<FsimplCase> {
protected:
    void SetUp() override {
        Fake().Reset();
        CloseLogFile();
        ZELInitLogger((dir_ / "debug.log").c_str(), 4);
    }
    void TearDown() override {
        unsetenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES");
        CloseLogFile();
    }
    std::string Log() const { return trovtest::ReadFile(dir_ / "debug.log"); }
    trovtest::TempDir dir_;
};

}  // namespace

TEST_P(FsimplSync, PushesInOrderKeepEveryUsedUnitAndTheBitmapIsTheUsedSet) {
    const FsimplCase& c = GetParam();
    const std::string image = dir_ / "fs.img";
    c.make(image, dir_.path());
    const View v = c.xfs ? XfsView(image) : ReiserView(image);
    uint64_t top = 0;
    for (const Range& b : c.batches) top = std::max(top, b.second);
    ASSERT_EQ(top + 1, v.groups);
    if (c.times) setenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES", c.times, 1);

    SnapshotCtlPtr r = HandRecord(c.xfs ? SNAPSHOT_FS_XFS : SNAPSHOT_FS_REISER, image);
    std::set<uint64_t> cache;
    if (c.cache) {
        const std::vector<uint64_t> blocks = PickCacheBlocks(v, c.cacheGroups);
        cache.insert(blocks.begin(), blocks.end());
        r->cow_flag = 1;
        r->cow_fibmap = HandFibmap(blocks);
    }
    ASSERT_EQ(0, r->sync_snapshot_bitmap_cb(r.get())) << Log();

    const Bits needed = NeededUnits(v, cache, r->snap_bitmap_len);
    const std::vector<Bits> pushes = Pushes();
    EXPECT_EQ("", CheckPushes(v, pushes, c.batches, needed, c.xfs));
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back(), Bits(r->snap_bitmap, r->snap_bitmap + r->snap_bitmap_len));
    if (c.cache) {
        EXPECT_EQ(c.cacheGroups.first, r->cow_fibmap->grps_range.start);
        EXPECT_EQ(c.cacheGroups.second, r->cow_fibmap->grps_range.end);
    }
    // Narrowed for real: most units of these volumes hold nothing.
    uint64_t set = 0;
    for (uint64_t u = 0; u < r->snap_bitmap_len * 8; ++u) set += Bit(pushes.back(), u);
    EXPECT_LT(set, r->snap_bitmap_len * 8 * 3 / 4);

    EXPECT_EQ("", CompareBitmap(v, cache, r.get()));
    volinfo info{};
    info.size4bit = kUnit;
    info.bitmap_len = static_cast<uint32_t>(r->snap_bitmap_len);
    uint64_t want = v.Count();
    for (uint64_t b : cache) want -= v.Used(b);
    EXPECT_EQ(want, get_used_block_count(&info, r.get()));
    EXPECT_NE(nullptr, r->fs);
    EXPECT_EQ(snapshot_fs_kind_by_type(r->type).test_block, r->fs_bitmap_test_block);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FsimplSync, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct FailureCase {
    const char* name;
    bool xfs;
    // Damages the image (or the driver) after it is made; returns the cache
    // blocks to give the record, none for no cache file.
    std::function<std::vector<uint64_t>(const std::string& image, const View& v)> damage;
    const char* line;  // the debug line that says why (image path as %s)
    size_t pushes;     // pushes made before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint64_t> FailPushes(const std::string&, const View&) {
    Fake().fail[TROVCTL_NR_SET_EXPBITMAP] = EIO;
    return {};
}
std::vector<uint64_t> Unformatted(const std::string& image, const View&) {
    const std::string zeros(1 << 20, '\0');
    extfixture::Patch(image, 0, zeros.data(), zeros.size());
    return {};
}
std::vector<uint64_t> CacheBeyondTheVolume(const std::string&, const View& v) {
    return {v.blocks + 3 * v.perGroup, v.blocks + 3 * v.perGroup + 9};
}
std::vector<uint64_t> BadAgf2(const std::string& image, const View& v) {
    const uint64_t sector = xfsfixture::SbField(image, "sectsize");
    extfixture::Patch(image, 2 * v.perGroup * v.blockSize + sector, "XXXX", 4);
    return {};
}

const FailureCase kFailures[] = {
    {"reiserfs_push_refused", false, FailPushes,
     "reiser_sync_snapshot_bitmap: set exception bitmap for group(0, 5) failed.", 1},
    {"reiserfs_not_a_volume", false, Unformatted, "reiser_sync_snapshot_bitmap: trovreiserfs_fs_open2(%s) failed.", 0},
    {"reiserfs_cache_beyond_the_volume", false, CacheBeyondTheVolume,
     "reiser_sync_snapshot_bitmap: fetch group(8, 8) bitmap failed.", 0},
    {"xfs_push_refused", true, FailPushes,
     "xfs_sync_snapshot_bitmap: set exception bitmap for group(0, 0) failed, rc=-1.", 1},
    {"xfs_not_a_volume", true, Unformatted, "xfs_sync_snapshot_bitmap: open_xfs_super_block(%s) failed.", 0},
    {"xfs_cache_beyond_the_volume", true, CacheBeyondTheVolume,
     "xfs_sync_snapshot_bitmap: xfs_group_range_bitmap_fetch failed, rc=-3.", 0},
    {"xfs_damaged_ag_2", true, BadAgf2, "xfs_sync_snapshot_bitmap: fetch group(2, 2) bitmap failed, rc=-1.", 2},
};

class FsimplFailure : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        Fake().Reset();
        CloseLogFile();
        ZELInitLogger((dir_ / "debug.log").c_str(), 4);
    }
    void TearDown() override { CloseLogFile(); }
    std::string Log() const { return trovtest::ReadFile(dir_ / "debug.log"); }
    trovtest::TempDir dir_;
};

}  // namespace

TEST_P(FsimplFailure, FailsWithItsLineAndLeavesTheRecordWithoutHandle) {
    const FailureCase& c = GetParam();
    const std::string image = dir_ / "fs.img";
    if (c.xfs)
        XfsAgsize(image, dir_.path());
    else
        Reiser1k(image, dir_.path());
    const View v = c.xfs ? XfsView(image) : ReiserView(image);
    SnapshotCtlPtr r = HandRecord(c.xfs ? SNAPSHOT_FS_XFS : SNAPSHOT_FS_REISER, image);
    const std::vector<uint64_t> cache = c.damage(image, v);
    if (!cache.empty()) {
        r->cow_flag = 1;
        r->cow_fibmap = HandFibmap(cache);
    }
    EXPECT_EQ(-1, r->sync_snapshot_bitmap_cb(r.get()));
    EXPECT_EQ(c.pushes, Fake().requests.size());
    char line[512];
    snprintf(line, sizeof line, c.line, image.c_str());
    EXPECT_NE(std::string::npos, Log().find(line)) << Log();
    EXPECT_EQ(nullptr, r->fs);
    EXPECT_EQ(nullptr, r->bitmap);
    EXPECT_EQ(nullptr, r->fs_bitmap_test_block);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FsimplFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FsimplConversion, RefusesWhatItCannotConvert) {
    trovtest::TempDir dir;
    const std::string reiser = dir / "r.img", xfs = dir / "x.img";
    Reiser1k(reiser, dir.path());
    XfsAgsize(xfs, dir.path());
    Bits units(128, 0xFF);
    reiserfixture::FsPtr rfs(trovreiserfs_fs_open2(reiser.c_str(), 4096, O_RDONLY));
    xfsfixture::FsPtr xfs_fs_handle(open_xfs_super_block(xfs.c_str()));
    ASSERT_TRUE(rfs && xfs_fs_handle);
    extfs_blk_no_range beyond{3, 9}, reversed{2, 1}, first{0, 0};
    // No bitmap yet (xfs), a range beyond the groups, a reversed range, a
    // unit below the block size: refused, the units untouched.
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_xfs(xfs_fs_handle.get(), kUnit, &first, units.data(), 128));
    ASSERT_EQ(0, alloc_xfs_bitmap(xfs_fs_handle.get()));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_xfs(xfs_fs_handle.get(), kUnit, &beyond, units.data(), 128));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_xfs(xfs_fs_handle.get(), 2048, &first, units.data(), 128));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_reiser(rfs.get(), kUnit, &beyond, units.data(), 128));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_reiser(rfs.get(), kUnit, &reversed, units.data(), 128));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_reiser(rfs.get(), 512, &first, units.data(), 128));
    EXPECT_EQ(-1, convert_group_range_bmp_to_trov_reiser(nullptr, kUnit, &first, units.data(), 128));
    EXPECT_EQ(Bits(128, 0xFF), units);
    // A group range whose bitmap reads all used keeps its units.
    EXPECT_EQ(0, convert_group_range_bmp_to_trov_xfs(xfs_fs_handle.get(), kUnit, &first, units.data(), 128));
    EXPECT_EQ(0, convert_group_range_bmp_to_trov_reiser(rfs.get(), kUnit, &first, units.data(), 128));
    EXPECT_EQ(Bits(128, 0xFF), units);
}

// The units of the first 64 KiB of a btrfs device go into the record's
// unit bitmap only when the length it is given holds them.
TEST(FsimplConversion, BtrfsFirstUnitsNeedABitmapThatHoldsThem) {
    snapshot_ctl ssctl{};
    ssctl.snap_size4bit = 4096;  // 16 units of 64 KiB
    Bits units(4, 0);
    EXPECT_EQ(0, btrfs_reserved_bitmap_for_backup(&ssctl, units.data(), 4));
    EXPECT_EQ(Bits({0xFF, 0xFF, 0, 0}), units);
    Bits untouched(4, 0);
    EXPECT_EQ(-1, btrfs_reserved_bitmap_for_backup(&ssctl, untouched.data(), 1));
    EXPECT_EQ(-1, btrfs_reserved_bitmap_for_backup(&ssctl, untouched.data(), 0));
    EXPECT_EQ(Bits(4, 0), untouched);
    ssctl.snap_size4bit = 0;
    EXPECT_EQ(-1, btrfs_reserved_bitmap_for_backup(&ssctl, untouched.data(), 4));
}

TEST(FsimplRefetch, ReiserfsRereadsTheMarkedGroupsAndGivesUpTheCacheBlocksAgain) {
    Fake().Reset();
    trovtest::TempDir dir;
    // The log goes to this test's directory, not to one an earlier test removed.
    CloseLogFile();
    ZELInitLogger((dir / "debug.log").c_str(), 4);
    const std::string image = dir / "fs.img";
    Reiser4k(image, dir.path());
    const View before = ReiserView(image);
    SnapshotCtlPtr r = HandRecord(SNAPSHOT_FS_REISER, image);
    const std::vector<uint64_t> blocks = PickCacheBlocks(before, {1, 1});
    const std::set<uint64_t> cache(blocks.begin(), blocks.end());
    r->cow_flag = 1;
    r->cow_fibmap = HandFibmap(blocks);
    ASSERT_EQ(0, r->sync_snapshot_bitmap_cb(r.get()));
    const size_t pushes = Pushes().size();

    // New bitmaps in groups 1, 2 and 3, as writes through the snapshot would
    // leave; the driver marks only the units of groups 1 and 2's bitmap blocks.
    PlantReiserBitmaps(image, 4096, 4, 1, 4096, 99);
    const View after = ReiserView(image);
    ASSERT_NE(before.used, after.used);
    const uint64_t per_unit = before.BlocksPerUnit();
    Fake().written.assign(r->snap_bitmap_len, 0);
    for (uint64_t g : {1, 2}) Put(Fake().written, reiserfixture::BitmapBlock(4096, g) / per_unit, true);
    volinfo info{};
    info.bitmap_len = static_cast<uint32_t>(r->snap_bitmap_len);
    info.size4bit = kUnit;
    ASSERT_EQ(0, refetch_changed_bitmap_for_snapshot(r->ctl_fd, &info, r.get()));
    for (uint64_t b = 0; b < before.blocks; ++b) {
        const uint64_t g = b / before.perGroup;
        const bool want = (g == 1 || g == 2 ? after.Used(b) : before.Used(b)) && !cache.count(b);
        ASSERT_EQ(want, ((r->bitmap[b / 8] >> (b % 8)) & 1) != 0) << "block " << b;
    }
    // The unit bitmap is not pushed again.
    EXPECT_EQ(pushes, Pushes().size());

    // A driver unit below the block size cannot be met.
    CloseLogFile();
    ZELInitLogger((dir / "debug.log").c_str(), 4);
    r->snap_size4bit = 1024;
    EXPECT_EQ(-1, reiser_refetch_changed_bitmap(r.get(), Fake().written.data()));
    EXPECT_NE(std::string::npos,
              trovtest::ReadFile(dir / "debug.log")
                  .find("reiser_refetch_changed_bitmap: reiserfs_refetch_changed_bitmap failed: rc=-1."));
    CloseLogFile();
}

TEST(FsimplRefetch, XfsFailsWithItsLineAndWithoutHandle) {
    Fake().Reset();
    trovtest::TempDir dir;
    // The log goes to this test's directory, not to one an earlier test removed.
    CloseLogFile();
    ZELInitLogger((dir / "debug.log").c_str(), 4);
    const std::string image = dir / "fs.img";
    XfsAgsize(image, dir.path());
    SnapshotCtlPtr r = HandRecord(SNAPSHOT_FS_XFS, image);
    Bits written(r->snap_bitmap_len, 0xFF);
    EXPECT_EQ(-1, r->refetch_changed_bitmap_cb(r.get(), written.data()));  // not synchronised
    ASSERT_EQ(0, r->sync_snapshot_bitmap_cb(r.get()));
    CloseLogFile();
    ZELInitLogger((dir / "debug.log").c_str(), 4);
    r->snap_size4bit = 2048;
    EXPECT_EQ(-1, r->refetch_changed_bitmap_cb(r.get(), written.data()));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "debug.log")
                                     .find("xfs_refetch_changed_bitmap: xfs_refetch_changed_bitmap failed: rc=-1."));
    CloseLogFile();
    // Nothing changed on the volume: a re-read of every group gives the same.
    r->snap_size4bit = kUnit;
    const Bits synced(r->bitmap, r->bitmap + r->bitmap_len);
    EXPECT_EQ(0, r->refetch_changed_bitmap_cb(r.get(), written.data()));
    EXPECT_EQ(synced, Bits(r->bitmap, r->bitmap + r->bitmap_len));
}

}  // namespace test_snapshot_fsimpl
