// Device numbers of paths and the btrfs probes on mounted ext4 and btrfs
// volumes (a btrfs subvolume mounted on its own, paths with blanks and
// shell characters).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_devno_btrfs {

using trovtest::Quote;
using trovtest::TempDir;

namespace {

uint64_t Rdev(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

uint64_t Dev(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(DeviceNumbers, ExtPathGivesTheMountedDevice) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string image = dir / "vol.img";
    extfixture::MakeImage({"ext4", "mkfs.ext4 -b 4096", 32 << 20}, image);
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));
    trovtest::LoopDevice loop(image);
    std::string mnt = dir / "mnt";
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + Quote(loop.path()) + " " + Quote(mnt)) == 0);
        trovtest::WriteFile(mnt + "/f", "x");
        uint64_t devno = get_path_devno((mnt + "/f").c_str());
        int onBtrfs = btrfs_is_path_on_btrfs_filesystem(mnt.c_str());
        int mountPoint = btrfs_is_mount_point(mnt.c_str());
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        CHILD_EXPECT(devno == Rdev(loop.path()));
        CHILD_EXPECT(onBtrfs == 0);
        CHILD_EXPECT(mountPoint == 0);
        return 0;
    }));
}

TEST(DeviceNumbers, BtrfsSubvolumeGivesTheMountedDevice) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string image = dir / "btrfs.img";
    trovtest::MakeSparseFile(image, 300 << 20);
    ASSERT_EQ(0, trovtest::Sh("mkfs.btrfs -q -f " + Quote(image) + " >/dev/null 2>&1"));
    std::string top = dir / "top", data = dir / "da ta; x";
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(top) + " " + Quote(data)));
    trovtest::LoopDevice loop(image);
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + Quote(loop.path()) + " " + Quote(top)) == 0);
        CHILD_EXPECT(trovtest::Sh("btrfs -q subvolume create " + Quote(top + "/sv") + " >/dev/null") == 0);
        CHILD_EXPECT(trovtest::Sh("mount -o subvol=sv " + Quote(loop.path()) + " " + Quote(data)) == 0);
        std::string deep = data + "/dir $(x)/file";
        CHILD_EXPECT(trovtest::Sh("mkdir " + Quote(data + "/dir $(x)")) == 0);
        trovtest::WriteFile(deep, "x");

        uint64_t rdev = Rdev(loop.path());
        bool anonymous = Dev(deep) != rdev;  // btrfs hands out its own st_dev
        uint64_t devno = get_path_devno(deep.c_str());
        uint64_t topDevno = get_path_devno((top + "/sv/dir $(x)").c_str());
        int onBtrfs = btrfs_is_path_on_btrfs_filesystem((data + "/dir $(x)").c_str());
        int dataIsMountPoint = btrfs_is_mount_point(data.c_str());
        int dirIsMountPoint = btrfs_is_mount_point((data + "/dir $(x)").c_str());
        // A relative path whose walk runs out before a mount point falls
        // back to the path's own device number.
        CHILD_EXPECT(chdir(data.c_str()) == 0);
        uint64_t relative = get_path_devno("dir $(x)/file");
        uint64_t relativeDev = Dev("dir $(x)/file");
        CHILD_EXPECT(chdir("/") == 0);

        CHILD_EXPECT(trovtest::Sh("umount " + Quote(data) + " && umount " + Quote(top)) == 0);
        CHILD_EXPECT(anonymous);
        CHILD_EXPECT(devno == rdev);
        CHILD_EXPECT(topDevno == rdev);
        CHILD_EXPECT(onBtrfs == 1);
        CHILD_EXPECT(dataIsMountPoint == 1);
        CHILD_EXPECT(dirIsMountPoint == 0);
        CHILD_EXPECT(relative == relativeDev);
        return 0;
    }));
}

}  // namespace

}  // namespace test_devno_btrfs
