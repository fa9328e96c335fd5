// trovfsmap's command line: output format, several paths, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extfixture.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_trovfsmap {

using extfixture::RunFsMap;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

TEST(Trovfsmap, PrintsHeaderAndAscendingMaximalRuns) {
    TempDir dir;
    std::string image = dir / "vol.img";
    // 16 MiB of 1 KiB blocks is 16,384 blocks.
    extfixture::MakeImage({"1k", "mkfs.ext4 -b 1024 -g 2048", 16 << 20}, image);
    std::string out, err;
    ASSERT_EQ(0, RunFsMap(Quote(image), &out, &err)) << err;
    EXPECT_EQ("", err);
    std::vector<std::string> lines = trovtest::SplitLines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("type=ext4 block_size=1024 blocks=16384", lines[0]);
    auto sections = trovtest::ParseFsMap(out);
    ASSERT_EQ(1u, sections.size());
    const auto& runs = sections[0].runs;
    // Runs are given as a first block and a count.
    EXPECT_EQ(0u, runs[0].first);  // the boot block in front of the bitmap counts as used
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_GT(runs[i].count, 0u);
        EXPECT_LE(runs[i].first + runs[i].count, 16384u);
        if (i) {
            // A strict gap is required: a run starting right where the previous one ends should
            // have been part of it.
            EXPECT_GT(runs[i].first, runs[i - 1].first + runs[i - 1].count) << "runs not maximal at " << i;
        }
    }
    // The same with the type given.
    std::string typed;
    // The type given with a space, or with "=" and a "--" ending the options, must give
    // byte-identical output.
    ASSERT_EQ(0, RunFsMap("--type ext " + Quote(image), &typed, &err));
    EXPECT_EQ(out, typed);
    ASSERT_EQ(0, RunFsMap("--type=ext -- " + Quote(image), &typed, &err));
    EXPECT_EQ(out, typed);
}

TEST(Trovfsmap, SeveralPathsGiveOneSectionEach) {
    TempDir dir;
    std::string a = dir / "a.img", b = dir / "b.img";
    extfixture::MakeImage({"a", "mkfs.ext2 -b 4096", 16 << 20}, a);
    extfixture::MakeImage({"b", "mkfs.ext3 -b 1024", 8 << 20}, b);
    std::string single, out, err;
    ASSERT_EQ(0, RunFsMap(Quote(a), &single, &err));
    // With several paths each section's header starts with device= and the path. a's runs must
    // equal those of a run on a alone.
    ASSERT_EQ(0, RunFsMap(Quote(a) + " " + Quote(b), &out, &err)) << err;
    auto sections = trovtest::ParseFsMap(out);
    ASSERT_EQ(2u, sections.size()) << out;
    EXPECT_EQ(a, sections[0].device);
    EXPECT_EQ("ext2", sections[0].type);
    EXPECT_EQ(b, sections[1].device);
    EXPECT_EQ("ext3", sections[1].type);
    EXPECT_EQ(trovtest::ParseFsMap(single)[0].runs, sections[0].runs);
    // 16 MiB at 4 KiB is 4,096 blocks.
    EXPECT_EQ(0u, out.find("device=" + a + " type=ext2 block_size=4096 blocks=4096\n"));
}

TEST(Trovfsmap, FailuresPrintOneLineAndNoMap) {
    TempDir dir;
    std::string good = dir / "good.img";
    extfixture::MakeImage({"good", "mkfs.ext4 -b 4096", 16 << 20}, good);
    // junk.img holds no known signature. xfs.img has only its magic and zeros, so its block size
    // reads as 0. btrfs.img has its magic text at 65,536 + 64 and zeros elsewhere.
    trovtest::WriteFile(dir / "junk.img", std::string(200000, 'j'));
    std::string xfs(8192, '\0');
    xfs.replace(0, 4, "XFSB");
    trovtest::WriteFile(dir / "xfs.img", xfs);
    std::string btrfs(70000, '\0');
    btrfs.replace(65536 + 64, 8, "_BHRfS_M");
    trovtest::WriteFile(dir / "btrfs.img", btrfs);
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "adir")));
    ASSERT_EQ(0, trovtest::Sh("mkfifo " + Quote(dir / "fifo")));

    struct Case {
        std::string args;
        std::string message;  // what the one line says after the path
    } cases[] = {
        {Quote(dir / "missing.img"), "cannot open: No such file or directory"},
        {Quote(dir / "junk.img"), "unknown file system"},
        {Quote(dir / "xfs.img"), "absurd block size 0"},
        {Quote(dir / "btrfs.img"), "Bad Superblock offset:0"},
        {"--type reiserfs " + Quote(good), "not a reiserfs file system"},
        {"--type xfs " + Quote(good), "not an xfs file system"},
        {"--type ext " + Quote(dir / "junk.img"), "bad magic"},
        {Quote(dir / "adir"), "cannot read"},
        // Neither waits for a writer.
        {Quote(dir / "fifo"), "not a block device or image file"},
        {"--type ext " + Quote(dir / "fifo"), "not a block device or image file"},
        {"--type ext /dev/zero", "not a block device or image file"},
        {Quote(good) + " " + Quote(dir / "junk.img"), "unknown file system"},
    };
    // Each failure must exit 1 with nothing on stdout and one stderr line that starts with the
    // program name and holds the message. The last case shows that a good image before a bad one
    // still gives no map at all.
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(1, RunFsMap(c.args, &out, &err)) << c.args;
        EXPECT_EQ("", out) << c.args;
        std::vector<std::string> lines = trovtest::SplitLines(err);
        ASSERT_EQ(1u, lines.size()) << c.args << ": " << err;
        EXPECT_EQ(0u, lines[0].find("trovfsmap: ")) << err;
        EXPECT_NE(std::string::npos, lines[0].find(c.message)) << err;
    }
}

TEST(Trovfsmap, UsageErrors) {
    std::string out, err;
    // Usage errors exit 2: no arguments, an unknown type or an unknown option. --help exits 0 and
    // prints the usage on stdout.
    EXPECT_EQ(2, RunFsMap("", &out, &err));
    EXPECT_NE(std::string::npos, err.find("usage: trovfsmap"));
    EXPECT_EQ(2, RunFsMap("--type ntfs /dev/null", &out, &err));
    EXPECT_EQ(2, RunFsMap("--bogus /dev/null", &out, &err));
    EXPECT_EQ("", out);
    EXPECT_EQ(0, RunFsMap("--help", &out, &err));
    EXPECT_NE(std::string::npos, out.find("usage: trovfsmap"));
}

}  // namespace

}  // namespace test_trovfsmap
