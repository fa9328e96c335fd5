// Shared helpers of the file-system readers: signatures, buffers, block
// reads, the base directory of a path, device numbers, btrfs probes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_fslibtools {

using trovtest::TempDir;

namespace {

// Each case gives a type, the 16-bit magic and the text checked against it, and want is the return
// value expected from trovfs_tools_check_signature. The table shows ext accepting 0xEF53 and
// 0xEF51 but not 0xEF52, whatever the text. reiserfs matches "ReIsErFs", "ReIsEr2Fs" and
// "ReIsEr3Fs" only as a prefix, as the trailing " and more" shows. It refuses "ReIsEr4Fs", a bare
// "ReIsEr" and null text.
TEST(FsTools, SignatureCheck) {
    struct Case {
        trov_fs_type type;
        uint16_t magic;
        const char* text;
        int want;
    } cases[] = {
        {extfs, 0xEF53, nullptr, 1},
        {extfs, 0xEF51, "", 1},
        {extfs, 0xEF52, nullptr, 0},
        {extfs, 0x0000, "ReIsErFs", 0},
        {reiserfs, 0, "ReIsErFs", 1},
        {reiserfs, 0, "ReIsEr2Fs and more", 1},
        {reiserfs, 0, "ReIsEr3Fs", 1},
        {reiserfs, 0, "ReIsEr4Fs", 0},
        {reiserfs, 0xEF53, "ReIsEr", 0},
        {reiserfs, 0, nullptr, 0},
    };
    // The failure message prints null text as "(null)", because streaming a null char pointer is
    // undefined.
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, trovfs_tools_check_signature(c.type, c.magic, c.text))
            << c.type << " " << c.magic << " " << (c.text ? c.text : "(null)");
    }
}

// power_of_two returns 1 for 0. The last case has only the top bit of an unsigned long set, the
// largest power of two the type holds.
TEST(FsTools, PowerOfTwo) {
    EXPECT_EQ(1, power_of_two(0));
    EXPECT_EQ(1, power_of_two(1));
    EXPECT_EQ(1, power_of_two(1024));
    EXPECT_EQ(0, power_of_two(1000));
    EXPECT_EQ(0, power_of_two(3));
    EXPECT_EQ(1, power_of_two(1ul << (sizeof(long) * 8 - 1)));
}

// get_base_dir drops everything after the last slash. "/a/b/" keeps "/a/b", a bare name gives "",
// and a path that is only the root stays "/".
TEST(FsTools, BaseDir) {
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {{"name", ""}, {"/x", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"a/b", "a"}, {"/", "/"}, {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(c.dir, get_base_dir(c.path)) << c.path;
}

TEST(FsTools, AllocationsFillAndFree) {
    // The second argument of lib_calloc is a fill byte, not an element size: all 100 bytes come
    // back as 0xAB.
    auto* p = static_cast<unsigned char*>(lib_calloc(100, (char)0xAB));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0xAB, p[i]);
    lib_free(p);

    // trov_fs_block_alloc(size, number, fill) refuses a zero size. Its address is size times
    // number (4096 * 3 = 12,288), and its data is filled up to the last index with the fill byte.
    EXPECT_EQ(nullptr, trov_fs_block_alloc(0, 1, 0));
    trov_fs_block* b = trov_fs_block_alloc(4096, 3, 'x');
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(3u * 4096, b->address);
    EXPECT_EQ('x', b->data[4095]);
    trov_fs_block_free(b);
    // The free functions must accept null without crashing.
    trov_fs_block_free(nullptr);
    put_file_fibmap(nullptr);
    put_file_fiemap(nullptr);
}

TEST(FsTools, BlockReadNeedsTheWholeBlock) {
    TempDir dir;
    std::string data(3000, '\0');
    // Byte i holds i % 251. Since 251 does not divide 1024, the same offset in different blocks
    // holds different bytes, so a read from the wrong block fails the memcmp.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i % 251);
    trovtest::WriteFile(dir / "dev", data);
    int fd = open((dir / "dev").c_str(), O_RDONLY);
    ASSERT_GE(fd, 1);

    // Block 1 of 1,024 bytes spans bytes 1,024 to 2,047, wholly inside the 3,000-byte file.
    trov_fs_block* b = trov_fs_block_read(fd, 1024, 1);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1024u, b->address);
    EXPECT_EQ(0, memcmp(b->data, data.data() + 1024, 1024));
    trov_fs_block_free(b);

    // The third block is cut short by the end of the file.
    EXPECT_EQ(nullptr, trov_fs_block_read(fd, 1024, 2));
    // Block 5 starts past the end of the file. Zero and negative sizes are refused. Descriptor 0
    // is not the file. A block number of ~0 / 8 times 1,024 does not fit in 64 bits.
    EXPECT_EQ(nullptr, trov_fs_block_read(fd, 1024, 5));
    EXPECT_EQ(nullptr, trov_fs_block_read(fd, 0, 0));
    EXPECT_EQ(nullptr, trov_fs_block_read(fd, -1024, 0));
    EXPECT_EQ(nullptr, trov_fs_block_read(0, 1024, 0));
    EXPECT_EQ(nullptr, trov_fs_block_read(fd, 1024, ~0ULL / 8));
    close(fd);
}

// For an existing path get_path_devno equals stat's st_dev. A missing path or null gives all ones.
TEST(FsTools, DeviceNumberOfAPathOffBtrfs) {
    TempDir dir;
    trovtest::WriteFile(dir / "f", "x");
    struct stat st;
    ASSERT_EQ(0, stat((dir / "f").c_str(), &st));
    EXPECT_EQ((uint64_t)st.st_dev, get_path_devno((dir / "f").c_str()));
    EXPECT_EQ(~0ULL, get_path_devno((dir / "missing").c_str()));
    EXPECT_EQ(~0ULL, get_path_devno(nullptr));
}

TEST(FsTools, BtrfsProbesSayNoOffBtrfs) {
    TempDir dir;
    // The temporary directory is expected not to lie on btrfs, so both probes answer 0, as they do
    // for null.
    EXPECT_EQ(0, btrfs_is_path_on_btrfs_filesystem(dir.path().c_str()));
    EXPECT_EQ(0, btrfs_is_mount_point(dir.path().c_str()));
    EXPECT_EQ(0, btrfs_is_path_on_btrfs_filesystem(nullptr));
    EXPECT_EQ(0, btrfs_is_mount_point(nullptr));
}

TEST(FsTools, BtrfsProbesTakeThePathAsOneArgument) {
    TempDir dir;
    // Text that a shell would run as a second command.
    std::string marker = dir / "ran";
    // Each string must reach the probe as one argument. The shell text must not run touch, and the
    // leading dashes must not be read as options; the marker staying absent shows nothing ran.
    std::vector<std::string> paths = {dir.path() + "; touch " + marker, dir.path() + "$(touch " + marker + ")",
                                      "-h", "--help"};
    for (const std::string& path : paths) {
        EXPECT_EQ(0, btrfs_is_path_on_btrfs_filesystem(path.c_str())) << path;
        EXPECT_EQ(0, btrfs_is_mount_point(path.c_str())) << path;
    }
    EXPECT_FALSE(trovtest::Exists(marker));
}

TEST(FsTools, BtrfsProbesWithoutTheToolSayNo) {
    TempDir dir;
    // The child clears PATH so no external tool can be found, and the probes must then answer 0
    // rather than fail. Running in a child keeps the changed environment out of the test process.
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("PATH", "/nonexistent", 1);
        CHILD_EXPECT(btrfs_is_path_on_btrfs_filesystem("/") == 0);
        CHILD_EXPECT(btrfs_is_mount_point("/") == 0);
        return 0;
    }));
}

TEST(FsTools, FileMapsOfMissingFilesFail) {
    TempDir dir;
    EXPECT_EQ(nullptr, get_file_fibmap((dir / "missing").c_str()));
    EXPECT_EQ(nullptr, get_file_fiemap((dir / "missing").c_str()));
    EXPECT_EQ(nullptr, get_file_fibmap(nullptr));
    EXPECT_EQ(nullptr, get_file_fiemap(nullptr));
    // range, blks and count start out non-zero so the test can see a failing fetch reset them:
    // blks to null, count to 0 and range.start to 0.
    extfs_blk_no_range range{7, 7};
    uint64_t* blks = reinterpret_cast<uint64_t*>(&range);
    uint64_t count = 9;
    EXPECT_EQ(-1, trovextfs_fetch_file_blocks((dir / "missing").c_str(), &range, &blks, &count));
    EXPECT_EQ(nullptr, blks);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, range.start);
    EXPECT_EQ(-1, trovextfs_fetch_file_blocks((dir / "missing").c_str(), nullptr, &blks, &count));
    EXPECT_EQ(-1, trovextfs_fetch_file_block_range((dir / "missing").c_str(), &range));
}

}  // namespace

}  // namespace test_fslibtools
