// The mount table, mount points, sizes and the private namespace on real
// ext4 and xfs volumes, inside a private mount namespace of the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "loopvolume.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zelmount.h"

namespace test_mounttable_root {

using trovtest::RunInNamespaces;
using trovtest::ShOutput;
using trovtest::TempDir;

// Binding the result to a namespace-scope constant makes the registration run during static
// initialisation, before any test of this file starts.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);
namespace {

// The mount is made through a fresh block-device node. /proc/self/mounts then lists that node's
// path instead of the /dev/loopN name. The mkdir result is ignored because the directory may
// already exist.
bool MountNode(const std::string& node, dev_t rdev, const std::string& dir, const char* type) {
    mkdir(dir.c_str(), 0755);
    if (mknod(node.c_str(), S_IFBLK | 0600, rdev) != 0) return false;
    return mount(node.c_str(), dir.c_str(), type, 0, nullptr) == 0;
}

// Exact string match on the mount point; returns nullptr when no record has it.
const MountedDevices* Find(const MountedDevices* list, int count, const std::string& mountPoint) {
    for (int i = 0; i < count; ++i) {
        if (mountPoint == list[i].mountPoint) return &list[i];
    }
    return nullptr;
}

// df's view (an independent reader of the same file system): size and used
// bytes.
std::pair<unsigned long long, unsigned long long> DfBytes(const std::string& dir) {
    // -B1 reports bytes, and tail -1 drops the header line. If the output cannot be parsed, both
    // values stay 0.
    std::string out = ShOutput("df -B1 --output=size,used '" + dir + "' | tail -1");
    unsigned long long size = 0, used = 0;
    sscanf(out.c_str(), "%llu %llu", &size, &used);
    return {size, used};
}

bool Mounted(const std::string& dir) {
    // Counts lines containing the path with a space on each side. A count beginning with "0" means
    // the path is not a mount point in this namespace.
    return ShOutput("grep -c ' " + dir + " ' /proc/self/mounts").substr(0, 1) != "0";
}

}  // namespace

class MountTableRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    }
};

TEST_F(MountTableRoot, ListsExt4AndXfsVolumesWithTheirDevices) {
    TempDir dir;
    LoopVolume ext4(dir / "ext4.img", "ext4", 64);
    LoopVolume xfs(dir / "xfs.img", "xfs", 320);
    LoopVolume plain(dir / "plain.img", "ext4", 32);
    // Without all three devices, the node, bind and loop-name cases below would test nothing.
    ASSERT_TRUE(ext4.ok() && xfs.ok() && plain.ok());

    // CLONE_NEWNS gives the child a mount namespace of its own. Every mount below disappears when
    // the child exits and is never seen by the host.
    int rc = RunInNamespaces(CLONE_NEWNS, [&] {
        // The volumes are mounted through device nodes of their own; the
        // third keeps its loop-device name and must not be listed.
        CHILD_EXPECT(MountNode(dir / "vol-ext4", ext4.rdev(), dir / "ext4", "ext4"));
        CHILD_EXPECT(MountNode(dir / "vol-xfs", xfs.rdev(), dir / "xfs", "xfs"));
        mkdir((dir / "plain").c_str(), 0755);
        // Mounted under its /dev/loopN name, so this volume must be left out of the list.
        CHILD_EXPECT(mount(plain.device().c_str(), (dir / "plain").c_str(), "ext4", 0, nullptr) == 0);
        mkdir((dir / "bind").c_str(), 0755);
        // A bind mount of the ext4 volume: a second table entry for the same device.
        CHILD_EXPECT(mount((dir / "ext4").c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0);
        mkdir((dir / "tmp").c_str(), 0755);
        // A tmpfs has no block device behind it, so it must not be listed either.
        CHILD_EXPECT(mount("tmpfs", (dir / "tmp").c_str(), "tmpfs", 0, nullptr) == 0);

        pMountedDevices list = nullptr;
        int count = 0;
        // The list is allocated by GetMountedDevices and released with free further down.
        CHILD_EXPECT(GetMountedDevices(&list, &count) == 0);
        struct Want {
            std::string mountPoint, device, type;
            dev_t rdev;
        } wants[] = {
            {dir / "ext4", dir / "vol-ext4", "ext4", ext4.rdev()},
            {dir / "bind", dir / "vol-ext4", "ext4", ext4.rdev()},  // the same device again
            {dir / "xfs", dir / "vol-xfs", "xfs", xfs.rdev()},
        };
        for (const Want& w : wants) {
            const MountedDevices* m = Find(list, count, w.mountPoint);
            CHILD_EXPECT(m != nullptr);
            CHILD_EXPECT(w.device == m->deviceName);
            CHILD_EXPECT(w.type == m->fsType);
            CHILD_EXPECT(m->major == (int)major(w.rdev));
            CHILD_EXPECT(m->minor == (int)minor(w.rdev));
            // The listing itself fills neither the size nor the duplicate link; both must stay
            // zero or null.
            CHILD_EXPECT(m->totalSize == 0 && m->duplicate_device == nullptr);
        }
        CHILD_EXPECT(Find(list, count, dir / "plain") == nullptr);
        CHILD_EXPECT(Find(list, count, dir / "tmp") == nullptr);
        // Every record is an entry of the kernel's table.
        std::string table = trovtest::ReadFile("/proc/self/mounts");
        for (int i = 0; i < count; ++i) {
            // Rebuilds the first three space-separated fields of a /proc/self/mounts line, so
            // every reported record must match the kernel's table word for word.
            std::string line = std::string(list[i].deviceName) + " " + list[i].mountPoint + " " + list[i].fsType + " ";
            CHILD_EXPECT(table.find(line) != std::string::npos);
        }
        free(list);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(MountTableRoot, MountPointsAndSizesOfRealVolumes) {
    TempDir dir;
    LoopVolume ext4(dir / "ext4.img", "ext4", 64);
    LoopVolume xfs(dir / "xfs.img", "xfs", 320);
    ASSERT_TRUE(ext4.ok() && xfs.ok());

    int rc = RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(MountNode(dir / "vol-ext4", ext4.rdev(), dir / "mnt", "ext4"));
        CHILD_EXPECT(mkdir((dir / "mnt/data").c_str(), 0755) == 0);
        // The xfs volume is nested inside the ext4 mount, so paths below mnt/data belong to a
        // different mount from those directly under mnt.
        CHILD_EXPECT(MountNode(dir / "vol-xfs", xfs.rdev(), dir / "mnt/data", "xfs"));
        CHILD_EXPECT(mkdir((dir / "mnt/data/x").c_str(), 0755) == 0);
        CHILD_EXPECT(mkdir((dir / "mnt/y").c_str(), 0755) == 0);
        // 3 << 20 is 3,145,728 bytes. sync flushes them so that df and the library read the same
        // used counts.
        trovtest::WriteFile(dir / "mnt/data/x/file", std::string(3 << 20, 'd'));
        sync();

        char mp[4096] = {};
        // A file under the nested mount resolves to the deepest mount point, mnt/data. A directory
        // directly under mnt resolves to mnt.
        CHILD_EXPECT(GetMountPointFromPath((dir / "mnt/data/x/file").c_str(), mp, sizeof mp, 0) == 0);
        CHILD_EXPECT(dir / "mnt/data" == mp);
        memset(mp, 0, sizeof mp);
        CHILD_EXPECT(GetMountPointFromPath((dir / "mnt/y").c_str(), mp, sizeof mp, 0) == 0);
        CHILD_EXPECT(dir / "mnt" == mp);

        for (const std::string& vol : {dir / "mnt", dir / "mnt/data"}) {
            FileSystemSize size = {};
            CHILD_EXPECT(GetFileSystemSize(vol.c_str(), &size, 0) == 0);
            auto [dfSize, dfUsed] = DfBytes(vol);
            CHILD_EXPECT(size.totalSizeInByte == dfSize);
            CHILD_EXPECT(size.usedSizeInByte == dfUsed);
            // Totals and free space are block counts times the fragment size, so the two must
            // multiply out exactly.
            CHILD_EXPECT(size.totalBlocks * size.fragmentSizeInByte == size.totalSizeInByte);
            CHILD_EXPECT(size.freeBlocks * size.fragmentSizeInByte == size.freeSizeInByte);
        }

        MountedDevices a = {}, b = {};
        strcpy(a.mountPoint, (dir / "mnt").c_str());
        strcpy(b.mountPoint, (dir / "mnt/data").c_str());
        UINT64 estimate = 0;
        // Only the mount point of each record is filled, which is all these checks need.
        CHILD_EXPECT(GetEstimatedSessionSize({a, b}, 0, 0, estimate) == 0);
        // Each volume counts its used bytes times 3, halved with integer division. For example,
        // 2,000,001 used bytes count as 3,000,001.
        UINT64 expected = (DfBytes(dir / "mnt").second * 3) / 2 + (DfBytes(dir / "mnt/data").second * 3) / 2;
        CHILD_EXPECT(estimate == expected);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(MountTableRoot, FindsLeftOverSnapshotAndHiddenMounts) {
    TempDir dir;
    int rc = RunInNamespaces(CLONE_NEWNS, [&] {
        std::string snap = dir / "snap vol";  // listed as "snap\040vol"
        std::string hidden = dir / "trovvol/hidden1";
        std::string other = dir / "other";
        for (const std::string& d : {snap, dir / "trovvol", hidden, other}) mkdir(d.c_str(), 0755);
        // The source name carries the snapshot-device prefix, so this tmpfs is taken for a
        // left-over snapshot mount.
        CHILD_EXPECT(mount("/dev/trovssbd7", snap.c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_EXPECT(mount("tmpfs", hidden.c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_EXPECT(mount("tmpfs", other.c_str(), "tmpfs", 0, nullptr) == 0);

        std::map<std::string, std::string> snaps = {{"/a", "/dev/trovssbd1"}, {"/b", "/dev/trovssbd2"}};
        std::vector<std::string> hiddenVols;
        std::string prefix = dir / "trovvol";
        // Here the result 4 equals three map entries (two given plus the found snapshot) plus one
        // hidden mount. The mount under "other" matches neither prefix.
        CHILD_EXPECT(CheckMountedSnapshotDevice("/dev/trovssbd", prefix.c_str(), snaps, hiddenVols) == 4);
        CHILD_EXPECT(snaps.size() == 3 && snaps[snap] == "/dev/trovssbd7");
        CHILD_EXPECT(hiddenVols == std::vector<std::string>{hidden});

        // An existing key keeps its value; the vector grows again.
        std::map<std::string, std::string> kept = {{snap, "old"}};
        // Worked count: the map keeps its one entry because the key already exists, and the vector
        // grows from one to two entries, giving 1 + 2 = 3.
        CHILD_EXPECT(CheckMountedSnapshotDevice("/dev/trovssbd", prefix.c_str(), kept, hiddenVols) == 3);
        CHILD_EXPECT(kept[snap] == "old");

        std::map<std::string, std::string> oldSnaps;
        std::vector<std::string> oldHidden;
        // The older variant starts from empty containers and returns 2, one map entry plus one
        // hidden mount. Its map key is the prefix, a slash and the mount point.
        CHILD_EXPECT(CheckMountedSnapshotDevice_old("/dev/trovssbd", prefix.c_str(), oldSnaps, oldHidden) == 2);
        CHILD_EXPECT(oldSnaps[prefix + "/" + snap] == "/dev/trovssbd7");

        // A null device prefix or a null hide prefix gives -1.
        CHILD_EXPECT(CheckMountedSnapshotDevice(nullptr, "x", snaps, hiddenVols) == -1);
        CHILD_EXPECT(CheckMountedSnapshotDevice("x", nullptr, snaps, hiddenVols) == -1);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

namespace {

// In a child process: leaves the namespace of the test, makes the mount tree
// private (recursively or only "/") and mounts a tmpfs on target.
int MountInNewNamespace(const std::string& target, bool useLibrary) {
    // Runs in a child process, so whatever namespace the child creates ends with it.
    return trovtest::RunInChild([&] {
        if (useLibrary) {
            CHILD_EXPECT(SetHideMountEntry() == 0);
            // The flag becomes 1 only in this child. The parent still sees 0, as checked before
            // the call.
            CHILD_EXPECT(__should_hide_mount_entry == 1);
        } else {
            CHILD_EXPECT(unshare(CLONE_NEWNS) == 0);
            // MS_PRIVATE without MS_REC changes only the root mount. The shared tmpfs below keeps
            // propagating.
            CHILD_EXPECT(mount("none", "/", nullptr, MS_PRIVATE, nullptr) == 0);
        }
        CHILD_EXPECT(mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_EXPECT(Mounted(target));
        return 0;
    });
}

}  // namespace

TEST_F(MountTableRoot, HiddenMountsStayHiddenUnderASharedSubtree) {
    TempDir dir;
    int rc = RunInNamespaces(CLONE_NEWNS, [&] {
        std::string shared = dir / "shared";
        mkdir(shared.c_str(), 0755);
        CHILD_EXPECT(mount("tmpfs", shared.c_str(), "tmpfs", 0, nullptr) == 0);
        // Mounts made beneath a shared mount propagate to every namespace in its peer group. A
        // namespace that fails to make all mounts private leaks them back here.
        CHILD_EXPECT(mount("none", shared.c_str(), nullptr, MS_SHARED, nullptr) == 0);
        std::string a = shared + "/a", b = shared + "/b";
        mkdir(a.c_str(), 0755);
        mkdir(b.c_str(), 0755);
        CHILD_EXPECT(__should_hide_mount_entry == 0);

        CHILD_EXPECT(MountInNewNamespace(a, true) == 0);
        // Through the library the tmpfs on a stays invisible here, even though it sits below the
        // shared mount.
        CHILD_EXPECT(!Mounted(a));
        // Only "/" made private: the mount below the shared sub-tree leaks
        // back here, which the library's namespace must not allow.
        CHILD_EXPECT(MountInNewNamespace(b, false) == 0);
        CHILD_EXPECT(Mounted(b));
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace test_mounttable_root
