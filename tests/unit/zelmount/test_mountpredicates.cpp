// Volume predicates and slash normalisation.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trovcpp/mount.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zelmount.h"

namespace test_mountpredicates {

using trovtest::TempDir;

// The bool only exists to register the log sandbox for this file during static initialisation.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);
// Names are matched exactly but in any letter case: "ext", "ext44" and "xfs " with a trailing
// space are all refused, and null gives 0.
TEST(MountPredicates, SupportedTypes) {
    for (const char* t : {"ext2", "ext3", "ext4", "reiserfs", "xfs", "btrfs", "EXT4", "Xfs", "BTRFS"}) {
        EXPECT_EQ(1, IsSupportedFSType(t)) << t;
    }
    for (const char* t : {"", "ext", "ext44", "tmpfs", "nfs", "cifs", "vfat", "zfs", "xfs "}) {
        EXPECT_EQ(0, IsSupportedFSType(t)) << t;
    }
    EXPECT_EQ(0, IsSupportedFSType(nullptr));
}

// Only a non-empty run of decimal digits counts, so a sign, a space, a letter, empty text and null
// all give 0.
TEST(MountPredicates, IsNumber) {
    EXPECT_EQ(1, IsNumber("0"));
    EXPECT_EQ(1, IsNumber("0123456789"));
    EXPECT_EQ(0, IsNumber(""));
    EXPECT_EQ(0, IsNumber(nullptr));
    EXPECT_EQ(0, IsNumber("12a"));
    EXPECT_EQ(0, IsNumber("-1"));
    EXPECT_EQ(0, IsNumber(" 1"));
}

// A name of "/dev/loop" plus digits or nothing, in any letter case, is a loop device. Failing
// that, a "loop=" entry in the options counts, but only in lower case. A null name falls back to
// the options alone. "/dev/mapper/loop0p1" is not a loop device here.
TEST(MountPredicates, LoopDevices) {
    struct Case {
        const char* name;
        const char* opts;
        int loop;
    } cases[] = {
        {"/dev/loop", nullptr, 1},
        {"/dev/loop12", nullptr, 1},
        {"/DEV/LOOP3", "rw", 1},
        {"/dev/loop1a", nullptr, 0},
        {"/dev/loop1a", "rw,loop=/dev/loop1", 1},
        {"/dev/loop1a", "rw,LOOP=/dev/loop1", 0},
        {"/dev/loo", nullptr, 0},
        {"/dev/sda1", "", 0},
        {"/dev/sda1", "rw,relatime", 0},
        {nullptr, "loop=/dev/loop0", 1},
        {nullptr, nullptr, 0},
        {"/dev/mapper/loop0p1", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.loop, IsLoopDevice(c.name, c.opts)) << (c.name ? c.name : "(null)") << " "
                                                        << (c.opts ? c.opts : "(null)");
    }
}

// A "/dev/mapper/loop<digits>p<digits>" name matches with a case-free prefix and a lower-case p.
// Otherwise the "velmoratrov_" marker is tested. Under /dev/mapper the text between it and a
// following '-' must be digits, and with no '-' nothing further is checked. Under /dev/md the rest
// must be digits or empty, so "velmoratrov_" alone passes and "velmoratrov_1a" fails.
TEST(MountPredicates, ProductDevices) {
    struct Case {
        const char* name;
        int product;
    } cases[] = {
        {"/dev/mapper/loop3p2", 1},
        {"/dev/MAPPER/LOOP3p2", 1},
        {"/dev/mapper/LOOP3P2", 0},  // the partition letter is a lower-case p
        {"/dev/mapper/loop12p10", 1},
        {"/dev/mapper/loop3", 0},       // no 'p': marker test next, no marker
        {"/dev/mapper/loopXp1", 0},
        {"/dev/mapper/loop3p2x", 0},
        {"/dev/mapper/vg-root", 0},
        {"/dev/mapper/velmoratrov_12-part1", 1},
        {"/dev/mapper/velmoratrov_1a-part1", 0},
        {"/dev/mapper/x_velmoratrov_7", 1},  // no '-' after the marker: nothing tested
        {"/dev/mapper/loop3velmoratrov_5", 1},
        {"/dev/md/velmoratrov_12", 1},
        {"/dev/md/velmoratrov_", 1},
        {"/dev/md/velmoratrov_1a", 0},
        {"/dev/md/home", 0},
        {"/dev/md0x", 0},
        {"/dev/sda1", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.product, IsRARAMountedDevice(c.name)) << (c.name ? c.name : "(null)");
    }
}

// The directory must hold a link whose name carries the marker followed by a digit, and whose
// target names exactly this array. "md12" and "md1270" do not match the "../md127" link, and a
// missing directory gives false.
TEST(MountPredicates, ProductMdArrayNeedsAMarkedLinkToExactlyThatArray) {
    TempDir dir;
    ASSERT_EQ(0, symlink("../md127", (dir / "host_velmoratrov_0").c_str()));
    ASSERT_EQ(0, symlink("../md5", (dir / "data").c_str()));
    ASSERT_EQ(0, symlink("../md6", (dir / "x_velmoratrov_a").c_str()));
    EXPECT_TRUE(trov::mnt::IsProductMdDevice("md127", dir.path().c_str()));
    EXPECT_FALSE(trov::mnt::IsProductMdDevice("md12", dir.path().c_str()));  // a prefix is not the array
    EXPECT_FALSE(trov::mnt::IsProductMdDevice("md1270", dir.path().c_str()));
    EXPECT_FALSE(trov::mnt::IsProductMdDevice("md5", dir.path().c_str()));   // link without the marker
    EXPECT_FALSE(trov::mnt::IsProductMdDevice("md6", dir.path().c_str()));   // marker without a digit
    EXPECT_FALSE(trov::mnt::IsProductMdDevice("md127", (dir / "missing").c_str()));
}

TEST(MountPredicates, ProgramNameFromCmdline) {
    TempDir dir;
    // Explicit lengths keep the embedded NUL separators, which would otherwise end each literal
    // early. Only the first field counts, and only after its last slash: "/opt/x/trovbackupvol"
    // gives "trovbackupvol".
    struct Case {
        std::string raw;
        std::string name;
    } cases[] = {
        {std::string("/opt/x/trovbackupvol\0--jobscript\0/a.js\0", 35), "trovbackupvol"},
        {std::string("trovbmr\0-x\0", 11), "trovbmr"},
        {std::string("./bin/trov_ea\0", 14), "trov_ea"},
    };
    for (const Case& c : cases) {
        trovtest::WriteFile(dir / "cmdline", c.raw);
        std::string name;
        ASSERT_TRUE(trov::mnt::ReadProgramName((dir / "cmdline").c_str(), name));
        EXPECT_EQ(c.name, name);
    }
    std::string name;
    EXPECT_FALSE(trov::mnt::ReadProgramName((dir / "missing").c_str(), name));
    trovtest::WriteFile(dir / "empty", "");
    EXPECT_FALSE(trov::mnt::ReadProgramName((dir / "empty").c_str(), name));
}

TEST(MountPredicates, ThisTestProgramCountsAsRestoreSide) {
    // The name of this program does not contain "trovbackup".
    EXPECT_TRUE(IsPerformingRestore());
}

// format_string_with_slash edits in place and returns its argument. Runs of slashes collapse to
// one, and a trailing slash is dropped unless the whole text is "/". "//a///b/" becomes "/a/b".
TEST(SlashNormalisation, FormatStringWithSlash) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"//a///b/", "/a/b"}, {"///", "/"}, {"/", "/"}, {"a//", "a"}, {"a", "a"},
        {"/a/b", "/a/b"},     {"", ""},     {"a/b//c//", "a/b/c"},    {"//", "/"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        // Equal pointers show the result is the caller's own buffer.
        EXPECT_EQ(s.data(), format_string_with_slash(s.data()));
        EXPECT_STREQ(c.out, s.c_str()) << c.in;
    }
    EXPECT_EQ(nullptr, format_string_with_slash(nullptr));
}

// Unlike format_string_with_slash, two or more leading slashes become exactly two:
// "///host//share/" gives "//host/share" and "///" gives "//". Inner runs still collapse and
// trailing slashes go.
TEST(SlashNormalisation, TrimSlashKeepsTwoLeadingSlashes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"///host//share/", "//host/share"}, {"//host/share", "//host/share"}, {"/a//b/", "/a/b"},
        {"host:/export//", "host:/export"},  {"///", "//"},                     {"/", "/"},
        {"//", "//"},                        {"", ""},                          {"x///", "x"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(s.data(), trim_slash(s.data()));
        EXPECT_STREQ(c.out, s.c_str()) << c.in;
    }
    EXPECT_EQ(nullptr, trim_slash(nullptr));
}

}  // namespace test_mountpredicates
