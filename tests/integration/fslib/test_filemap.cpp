// Block maps of files on a mounted ext4 volume, compared with what debugfs
// finds on the unmounted volume: holes, preallocated, delayed and inline
// files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_filemap {

using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t kBlock = 4096;

// The physical blocks debugfs lists for a file, in logical order.
std::vector<uint64_t> DebugfsBlocks(const std::string& image, const std::string& file) {
    std::string text = trovtest::ShOutput("debugfs -R " + Quote("blocks " + file) + " " + Quote(image) + " 2>/dev/null");
    std::vector<uint64_t> blocks;
    std::istringstream in(text);
    for (uint64_t b; in >> b;) blocks.push_back(b);
    return blocks;
}

bool WriteBlocks(int fd, uint64_t firstBlock, uint64_t count, char fill) {
    std::string data(count * kBlock, fill);
    return pwrite(fd, data.data(), data.size(), (off_t)(firstBlock * kBlock)) == (ssize_t)data.size();
}

// What the mounted volume said about one file.
struct Seen {
    std::vector<uint64_t> fibmap;
    extfs_blk_no_range range{};
    std::set<uint64_t> fiemapBlocks;
    uint32_t fiemapExtents = 0;
    uint32_t fiemapFlags = 0;  // all flags of the extents returned
};

// Writes "file blocks...; range; extents flags; fiemap blocks..." for the
// parent, who cannot see the child's memory.
std::string Describe(const std::string& path) {
    std::ostringstream out;
    // The extent map first: it must sync delayed blocks itself (the block
    // walk would flush them too).
    struct fiemap* fm = get_file_fiemap(path.c_str());
    fibmap* fb = get_file_fibmap(path.c_str());
    if (!fb || !fm) return "failed\n";
    for (uint64_t i = 0; i < fb->blk_cnt; ++i) out << fb->blks[i] << ' ';
    out << "\n" << fb->blks_range.start << ' ' << fb->blks_range.end << "\n";
    uint32_t flags = 0;
    out << fm->fm_mapped_extents << ' ';
    for (uint32_t i = 0; i < fm->fm_mapped_extents; ++i) flags |= fm->fm_extents[i].fe_flags;
    out << flags << "\n";
    for (uint32_t i = 0; i < fm->fm_mapped_extents; ++i) {
        const struct fiemap_extent& e = fm->fm_extents[i];
        for (uint64_t b = e.fe_physical / kBlock; b < (e.fe_physical + e.fe_length) / kBlock; ++b) out << b << ' ';
    }
    out << "\n";
    put_file_fibmap(fb);
    put_file_fiemap(fm);
    return out.str();
}

Seen Parse(const std::string& text) {
    Seen s;
    std::vector<std::string> lines = trovtest::SplitLines(text);
    EXPECT_EQ(4u, lines.size()) << text;
    if (lines.size() != 4) return s;
    std::istringstream l0(lines[0]), l1(lines[1]), l2(lines[2]), l3(lines[3]);
    for (uint64_t b; l0 >> b;) s.fibmap.push_back(b);
    l1 >> s.range.start >> s.range.end;
    l2 >> s.fiemapExtents >> s.fiemapFlags;
    for (uint64_t b; l3 >> b;) s.fiemapBlocks.insert(b);
    return s;
}

TEST(FileMaps, MatchDebugfsForHolesPreallocationDelayedAndInlineData) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"inline", "mkfs.ext4 -b 4096 -O inline_data", 128 << 20}, image);
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));
    trovtest::LoopDevice loop(image);
    std::string mnt = dir / "mnt";
    const char* names[] = {"holes", "prealloc", "delayed", "inline", "empty", "big"};

    ASSERT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + Quote(loop.path()) + " " + Quote(mnt)) == 0);
        int holes = open((mnt + "/holes").c_str(), O_CREAT | O_WRONLY, 0644);
        CHILD_EXPECT(WriteBlocks(holes, 0, 16, 'h') && WriteBlocks(holes, 32, 16, 'H') && fsync(holes) == 0);
        close(holes);
        int pre = open((mnt + "/prealloc").c_str(), O_CREAT | O_WRONLY, 0644);
        CHILD_EXPECT(fallocate(pre, 0, 0, 32 * kBlock) == 0 && WriteBlocks(pre, 0, 4, 'p') && fsync(pre) == 0);
        close(pre);
        int delayed = open((mnt + "/delayed").c_str(), O_CREAT | O_WRONLY, 0644);
        CHILD_EXPECT(WriteBlocks(delayed, 0, 8, 'd'));  // no sync: the map must sync it
        close(delayed);
        trovtest::WriteFile(mnt + "/inline", "tiny");
        trovtest::WriteFile(mnt + "/empty", "");
        int big = open((mnt + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
        CHILD_EXPECT(WriteBlocks(big, 0, 10000, 'b') && fsync(big) == 0);
        close(big);
        for (const char* name : names) trovtest::WriteFile(dir / (std::string(name) + ".seen"), Describe(mnt + "/" + name));
        // The block walk logs every thousandth block.
        ZELInitLogger((dir / "walk.log").c_str(), 4);
        put_file_fibmap(get_file_fibmap((mnt + "/big").c_str()));
        CloseLogFile();
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        return 0;
    }));

    for (const char* name : names) {
        SCOPED_TRACE(name);
        Seen seen = Parse(trovtest::ReadFile(dir / (std::string(name) + ".seen")));
        std::vector<uint64_t> onDisk = DebugfsBlocks(image, std::string("/") + name);
        std::set<uint64_t> onDiskSet(onDisk.begin(), onDisk.end());
        std::vector<uint64_t> written = onDisk;
        if (std::string(name) == "prealloc") written.resize(4);  // the rest is unwritten
        EXPECT_EQ(written, seen.fibmap);
        for (uint64_t b : seen.fibmap) EXPECT_NE(0u, b);
        if (!seen.fibmap.empty()) {
            EXPECT_EQ(*std::min_element(written.begin(), written.end()), seen.range.start);
            EXPECT_EQ(*std::max_element(written.begin(), written.end()), seen.range.end);
        } else {
            EXPECT_EQ(0u, seen.range.start);
            EXPECT_EQ(0u, seen.range.end);
        }
        EXPECT_EQ(onDiskSet, seen.fiemapBlocks);
        EXPECT_EQ(0u, seen.fiemapFlags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE |
                                          FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_UNKNOWN));
    }
    EXPECT_EQ(0u, Parse(trovtest::ReadFile(dir / "inline.seen")).fiemapExtents);
    EXPECT_EQ(0u, Parse(trovtest::ReadFile(dir / "empty.seen")).fiemapExtents);
    EXPECT_NE(0u, Parse(trovtest::ReadFile(dir / "prealloc.seen")).fiemapFlags & FIEMAP_EXTENT_UNWRITTEN);
    EXPECT_EQ(10000u, Parse(trovtest::ReadFile(dir / "big.seen")).fibmap.size());

    std::string log = trovtest::ReadFile(dir / "walk.log");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Cache file block no: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(10u, lines);
    EXPECT_NE(std::string::npos, log.find("Cache file block count: 10000."));
}

}  // namespace

}  // namespace test_filemap
