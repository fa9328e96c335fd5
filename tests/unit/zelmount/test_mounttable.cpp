// The mount-table reader over tables written by the test, the mount-point
// lookup and the size functions on the test's own directories.
#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <list>
#include <string>

#include "trovcpp/mount.h"
#include "trovtest.h"
#include "zelmount.h"

namespace test_mounttable {

using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

// Owns the array the reader hands back and frees it with free(). A count still at -1 shows the
// reader never wrote it.
struct Devices {
    pMountedDevices list = nullptr;
    int count = -1;
    ~Devices() { free(list); }
};

int Read(const std::string& table, Devices& d) {
    return trov::mnt::ReadMountedDevices(table.c_str(), &d.list, &d.count);
}

// Gives 0 when stat fails; otherwise the device number of the real node, from which the expected
// major and minor are taken.
dev_t Rdev(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_rdev : 0;
}

}  // namespace

// Only three of ten rows survive. Pseudo and network rows are dropped, and so are loop names, a
// loop= option, /dev/mapper/loop..p.. and a marked md array. XFS survives in upper case. /dev/null
// appears twice and both rows are kept, in table order.
TEST(MountTable, KeepsSupportedVolumesInTableOrderWithDuplicates) {
    TempDir dir;
    WriteFile(dir / "mtab",
              "proc /proc proc rw 0 0\n"
              "/dev/null / ext4 rw,relatime 0 0\n"
              "tmpfs /run tmpfs rw 0 0\n"
              "/dev/zero /data XFS rw 0 0\n"
              "/dev/loop3 /loopvol ext4 rw 0 0\n"
              "/dev/null /srv/a\\040b ext4 rw,loop=/dev/loop1 0 0\n"
              "/dev/mapper/loop0p1 /recovered ext4 rw 0 0\n"
              "/dev/md/velmoratrov_1 /md btrfs rw 0 0\n"
              "server:/export /nfs nfs rw 0 0\n"
              "/dev/null /bind ext4 rw 0 0\n");
    Devices d;
    ASSERT_EQ(0, Read(dir / "mtab", d));
    ASSERT_EQ(3, d.count);
    struct Expect {
        const char* dev;
        const char* dir;
        const char* type;
        dev_t rdev;
    } expect[] = {
        {"/dev/null", "/", "ext4", Rdev("/dev/null")},
        {"/dev/zero", "/data", "XFS", Rdev("/dev/zero")},
        {"/dev/null", "/bind", "ext4", Rdev("/dev/null")},
    };
    for (int i = 0; i < 3; ++i) {
        const MountedDevices& m = d.list[i];
        EXPECT_STREQ(expect[i].dev, m.deviceName);
        EXPECT_STREQ(expect[i].dir, m.mountPoint);
        EXPECT_STREQ(expect[i].type, m.fsType);
        EXPECT_EQ((int)major(expect[i].rdev), m.major);
        EXPECT_EQ((int)minor(expect[i].rdev), m.minor);
        // Fields the table does not supply come back zero or null.
        EXPECT_EQ(0u, m.totalSize);
        EXPECT_EQ(0, m.fd);
        EXPECT_EQ(nullptr, m.duplicate_device);
        EXPECT_EQ(0, m.raidInfo[0]);
    }
}

// A table with nothing kept still returns a non-null list with count 0, so the caller frees it the
// same way.
TEST(MountTable, NoSupportedVolumesGivesAnEmptyList) {
    TempDir dir;
    WriteFile(dir / "mtab", "tmpfs /run tmpfs rw 0 0\nproc /proc proc rw 0 0\nsrv:/x /mnt nfs rw 0 0\n");
    Devices d;
    ASSERT_EQ(0, Read(dir / "mtab", d));
    EXPECT_EQ(0, d.count);
    EXPECT_NE(nullptr, d.list);
}

// 123 rows are read back whole and in order, which makes the reader grow its first allocation.
TEST(MountTable, GrowsBeyondTheFirstAllocation) {
    TempDir dir;
    std::string table;
    for (int i = 0; i < 123; ++i) table += "/dev/null /v" + std::to_string(i) + " ext3 rw 0 0\n";
    WriteFile(dir / "mtab", table);
    Devices d;
    ASSERT_EQ(0, Read(dir / "mtab", d));
    ASSERT_EQ(123, d.count);
    for (int i = 0; i < 123; ++i) EXPECT_EQ("/v" + std::to_string(i), d.list[i].mountPoint);
}

// One bad row fails the whole read with -1 and leaves list and count untouched. Bad rows are a
// device path stat cannot find, the "rootfs" device, and a 4200-character mount point. A missing
// file and null output pointers fail the same way.
TEST(MountTable, FailuresLeaveTheCallersPointerAlone) {
    TempDir dir;
    MountedDevices sentinel;
    struct Case {
        const char* name;
        std::string table;
    } cases[] = {
        {"device path missing", "/dev/null / ext4 rw 0 0\n/dev/no-such-volume /x ext4 rw 0 0\n"},
        {"pseudo device", "rootfs / btrfs rw 0 0\n"},
        {"mount point too long", "/dev/null /" + std::string(4200, 'm') + " ext4 rw 0 0\n"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "mtab", c.table);
        pMountedDevices list = &sentinel;
        int count = 77;
        EXPECT_EQ(-1, trov::mnt::ReadMountedDevices((dir / "mtab").c_str(), &list, &count)) << c.name;
        EXPECT_EQ(&sentinel, list) << c.name;
        EXPECT_EQ(77, count) << c.name;
    }
    pMountedDevices list = &sentinel;
    int count = 77;
    EXPECT_EQ(-1, trov::mnt::ReadMountedDevices((dir / "missing").c_str(), &list, &count));
    EXPECT_EQ(&sentinel, list);
    EXPECT_EQ(-1, trov::mnt::ReadMountedDevices((dir / "mtab").c_str(), nullptr, &count));
    EXPECT_EQ(-1, trov::mnt::ReadMountedDevices((dir / "mtab").c_str(), &list, nullptr));
    EXPECT_EQ(-1, GetMountedDevices(nullptr, &count));
}

TEST(MountTable, UnescapesProcMountsFields) {
    // An escape is a backslash with three octal digits, decoded to one byte. "\\9x" and "\\04" at
    // the end of the text stay as written.
    EXPECT_EQ("/mnt/a b", trov::mnt::UnescapeMountField("/mnt/a\\040b"));
    EXPECT_EQ("tab\there", trov::mnt::UnescapeMountField("tab\\011here"));
    EXPECT_EQ("back\\slash", trov::mnt::UnescapeMountField("back\\134slash"));
    EXPECT_EQ("keep\\9x", trov::mnt::UnescapeMountField("keep\\9x"));
    EXPECT_EQ("end\\04", trov::mnt::UnescapeMountField("end\\04"));
}

TEST(MountPoint, PathOnTheSameFileSystemGivesItsFirstComponent) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "a/b").c_str(), 0755));
    // Independently: the shortest prefix of the directory on its device.
    struct stat target;
    ASSERT_EQ(0, stat((dir / "a/b").c_str(), &target));
    std::string expected, prefix;
    // Walks the prefixes of the test directory. For a directory of /tmp/abc it tries "/tmp",
    // "/tmp/abc", and so on, and keeps the first whose st_dev matches the target's. The full path
    // always matches, so the loop ends.
    std::string rest = dir.path().substr(1) + "/a/b";
    for (size_t pos = 0; expected.empty();) {
        size_t slash = rest.find('/', pos);
        prefix = "/" + rest.substr(0, slash);
        struct stat st;
        ASSERT_EQ(0, stat(prefix.c_str(), &st));
        if (st.st_dev == target.st_dev) expected = prefix;
        pos = slash + 1;
    }
    char mp[4096] = {};
    // Doubled and trailing slashes in the input must not change the answer.
    EXPECT_EQ(0, GetMountPointFromPath((dir.path() + "//a/b/").c_str(), mp, sizeof mp, 0));
    EXPECT_EQ(expected, mp);

    // A 4-byte buffer cannot hold a longer mount point, so -1 and an empty buffer are expected.
    // When the expected text is shorter, this check is skipped.
    char small[4] = {};
    if (expected.size() >= sizeof small) {
        EXPECT_EQ(-1, GetMountPointFromPath((dir / "a/b").c_str(), small, sizeof small, 0));
        EXPECT_STREQ("", small);
    }
}

TEST(MountPoint, MissingPathsAndTheRootAreNotFound) {
    char mp[4096] = {};
    EXPECT_EQ(-1, GetMountPointFromPath(nullptr, mp, sizeof mp, 0));
    EXPECT_EQ(-1, GetMountPointFromPath("", mp, sizeof mp, 0));
    EXPECT_EQ(-1, GetMountPointFromPath("/no/such/path/at/all", mp, sizeof mp, 0));
    // The root itself also gives -1, and mp is still empty after all four failing calls.
    EXPECT_EQ(-1, GetMountPointFromPath("/", mp, sizeof mp, 0));
    EXPECT_STREQ("", mp);
}

TEST(FileSystemSize, MatchesStatvfsOfTheDirectory) {
    TempDir dir;
    FileSystemSize size = {};
    ASSERT_EQ(0, GetFileSystemSize(dir.path().c_str(), &size, 0));
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(dir.path().c_str(), &vfs));
    EXPECT_EQ((UINT64)vfs.f_frsize, size.fragmentSizeInByte);
    EXPECT_EQ((UINT64)vfs.f_blocks, size.totalBlocks);
    EXPECT_EQ((UINT64)vfs.f_frsize * vfs.f_blocks, size.totalSizeInByte);
    // Used size is derived, so it must make up exactly the gap between total and free.
    EXPECT_EQ(size.totalSizeInByte, size.usedSizeInByte + size.freeSizeInByte);
    // Free space counts the blocks free to the superuser.
    EXPECT_GE(size.freeBlocks, (UINT64)vfs.f_bavail);
    EXPECT_EQ(size.freeBlocks * size.fragmentSizeInByte, size.freeSizeInByte);

    // Bad input returns 1 here, where the mount-point lookup returns -1.
    EXPECT_EQ(1, GetFileSystemSize(nullptr, &size, 0));
    EXPECT_EQ(1, GetFileSystemSize(dir.path().c_str(), nullptr, 0));
    EXPECT_EQ(1, GetFileSystemSize((dir / "missing").c_str(), &size, 0));
}

// Compression level 0, and out-of-range levels such as 7 and -1, give used * 3 / 2. Level 2 halves
// the used size. Level 1 gives two thirds, truncated: 1000 gives 666 and 3 gives 2. The 1 << 62
// case must halve exactly without overflow.
TEST(SessionSize, EstimateRules) {
    struct Case {
        uint64_t used;
        int compress;
        uint64_t estimate;
    } cases[] = {
        {1000, 0, 1500}, {1000, 2, 500}, {1000, 1, 666}, {1000, 7, 1500}, {1000, -1, 1500},
        {0, 1, 0},       {3, 1, 2},      {1ull << 62, 2, 1ull << 61},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.estimate, trov::mnt::EstimateVolumeSessionSize(c.used, c.compress))
            << c.used << " " << c.compress;
    }
}

TEST(SessionSize, SumsTheVolumesAndStopsAtAMissingOne) {
    TempDir dir;
    MountedDevices dev = {};
    strcpy(dev.mountPoint, dir.path().c_str());
    std::list<MountedDevices> devs = {dev, dev};
    // Both volumes are the same file system. Other processes may write to it
    // meanwhile, so its use is read before and after the estimate (again
    // while it moves by more than 1 MiB) and the estimate must lie within
    // what it was then, give or take 1 MiB.
    constexpr UINT64 kSlack = 1024 * 1024;
    // Up to 20 tries, ending early once the file system's use moves by no more than 1 MiB between
    // the readings taken around the estimate.
    UINT64 total = 1, low = 0, high = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        FileSystemSize before = {}, after = {};
        ASSERT_EQ(0, GetFileSystemSize(dir.path().c_str(), &before, 0));
        ASSERT_EQ(0, GetEstimatedSessionSize(devs, 2, 1, total));
        ASSERT_EQ(0, GetFileSystemSize(dir.path().c_str(), &after, 0));
        low = std::min(before.usedSizeInByte, after.usedSizeInByte);
        high = std::max(before.usedSizeInByte, after.usedSizeInByte);
        if (high - low <= kSlack) break;
    }
    EXPECT_LE(low, total + kSlack);
    EXPECT_LE(total, high + kSlack);

    // One mount point that cannot be measured makes the whole sum return 1; an empty list also
    // returns 1.
    strcpy(devs.back().mountPoint, (dir / "missing").c_str());
    EXPECT_EQ(1, GetEstimatedSessionSize(devs, 0, 0, total));
    std::list<MountedDevices> none;
    EXPECT_EQ(1, GetEstimatedSessionSize(none, 0, 0, total));
}

}  // namespace test_mounttable
