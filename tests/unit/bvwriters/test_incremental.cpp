// Incremental images: after a full image, the volume changes (files written
// and deleted); the bitmap is narrowed to the units whose content changed,
// as the snapshot driver reports them; the incremental image's index names
// the full bitmap; the chain, converted to raw, equals a reference of the
// changed volume on its used blocks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "writerrun.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// The units of unit bytes whose content differs between two files of the
// same size; the first eight always count as changed.
std::vector<bool> ChangedUnits(const std::string& before, const std::string& after, uint32_t unit) {
    const int a = open(before.c_str(), O_RDONLY), b = open(after.c_str(), O_RDONLY);
    std::vector<char> x(unit), y(unit);
    std::vector<bool> changed;
    for (off_t at = 0;; at += unit) {
        const ssize_t na = pread(a, x.data(), unit, at), nb = pread(b, y.data(), unit, at);
        if (na <= 0 && nb <= 0) break;
        changed.push_back(changed.size() < 8 || na != nb || memcmp(x.data(), y.data(), static_cast<size_t>(na)) != 0);
    }
    close(a);
    close(b);
    return changed;
}

// The volume's bitmap with the blocks of unchanged units cleared.
std::vector<uint8_t> Narrow(const Volume& volume, const std::vector<bool>& changed, uint32_t unit) {
    std::vector<uint8_t> bits = volume.bitmap;
    const uint64_t perUnit = unit / volume.blockSize;
    for (uint64_t b = volume.start; b < volume.blocks; ++b) {
        const uint64_t u = b / perUnit;
        if (u < changed.size() && changed[u]) continue;
        const uint64_t i = b - volume.start;
        bits[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    }
    return bits;
}

struct IncrCase {
    const char* name;
    const char* mkfs;
    Kind kind;
    uint32_t unit;
};
void PrintTo(const IncrCase& c, std::ostream* os) { *os << c.name; }

class Incremental : public ::testing::TestWithParam<IncrCase> {};

TEST_P(Incremental, ChainEqualsTheChangedVolumeOnItsUsedBlocks) {
    const IncrCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> remove = MakeTree(dir / "tree", 16 * kMiB, 11);
    const Volume first = MakeExtVolume(dir / "vol.img", c.mkfs, 64 * kMiB, dir / "tree", remove);
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, WriteFullImage(c.kind, session, first, c.unit, 1));
    const std::string fullImage = session.ImagePath(1);
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(first.image) + " " + Quote(dir / "before.img")));

    // Changes: new files written, files removed.
    MakeTree(dir / "more", 3 * kMiB, 23);
    std::string script = "mkdir /new\n";
    for (int n = 0; n < 6; ++n)
        script += "write " + (dir / "more") + "/" + (n % 3 == 0 ? "a/b/" : n % 3 == 1 ? "c/" : "") + "f" +
                  std::to_string(n) + " /new/g" + std::to_string(n) + "\n";
    script += "rm /c/f4\nrm /a/b/f9\n";
    const Changed after = ChangeExtVolume(first, script, dir / "ref.raw");
    const Volume& second = after.volume;
    const std::vector<BlockRun>& used = after.used;
    const std::string& reference = after.reference;

    const std::vector<bool> changed = ChangedUnits(dir / "before.img", second.image, c.unit);
    Volume narrowed = second;
    narrowed.bitmap = Narrow(second, changed, c.unit);
    ASSERT_LT(narrowed.UsedBlocks(), second.UsedBlocks());

    ASSERT_EQ(0, session.NewPoint());
    ASSERT_EQ(0, OpenImage(session, narrowed, 1, 51, false, &second.bitmap));
    // The writer copies the spans that hold a changed block, with every
    // used block in them as it stands (a unit smaller than a span leaves
    // unchanged used blocks beside changed ones).
    WriterTarget target = TargetOf(narrowed, session.handle(), c.unit);
    target.used = second.Map();
    ASSERT_EQ(0, RunWriter(c.kind, target));
    ASSERT_EQ(0, session.CloseImage());
    ASSERT_EQ(0, session.SavePoint());
    const std::string incr = session.ImagePath(1);
    std::string out;
    EXPECT_TRUE(QemuCheck(incr, &out)) << out;
    // The index names the full bitmap, not the narrowed one.
    EXPECT_EQ(std::string(second.bitmap.begin(), second.bitmap.end()),
              trovtest::ReadFile(incr.substr(0, incr.size() - 6) + ".bitmap"));
    const std::string raw = ToRaw(incr, dir / "chain.raw");
    EXPECT_EQ(kNoBlock, FirstDifference(raw, reference, used, second.blockSize));
    // The full image alone is behind.
    EXPECT_NE(kNoBlock, FirstDifference(ToRaw(fullImage, dir / "full.raw"), reference, used, second.blockSize));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, Incremental,
    ::testing::Values(IncrCase{"ext4_async_64k", "mkfs.ext4 -b 4096", Kind::Async, 65536},
                      IncrCase{"ext4_sync_1m", "mkfs.ext4 -b 4096", Kind::Sync, 1 << 20},
                      IncrCase{"ext3_1k_sync_64k", "mkfs.ext3 -b 1024", Kind::Sync, 65536},
                      // Driver units smaller than a span.
                      IncrCase{"ext4_async_4k", "mkfs.ext4 -b 4096", Kind::Async, 4096},
                      IncrCase{"ext4_async_32k", "mkfs.ext4 -b 4096", Kind::Async, 32768},
                      IncrCase{"ext4_sync_16k", "mkfs.ext4 -b 4096", Kind::Sync, 16384},
                      IncrCase{"ext3_1k_sync_4k", "mkfs.ext3 -b 1024", Kind::Sync, 4096}),
    [](const ::testing::TestParamInfo<IncrCase>& info) { return info.param.name; });

}  // namespace
