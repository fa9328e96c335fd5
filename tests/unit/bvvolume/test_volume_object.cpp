// The parts of the volume backup object that need no volume: device sizes,
// the volume's member count, and the deferred releases, which run the
// balance stop once and release each queued entry once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "trovtest.h"
#include "volumebackup.h"

namespace test_volume_object {

using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

TEST(VolumeObject, PartitionSizeOfWhatIsNoBlockDevice) {
    TempDir dir;
    WriteFile(dir / "file", std::string(12345, 'x'));
    uint64_t size = 99;
    EXPECT_EQ(0, get_partition_size((dir / "file").c_str(), &size));
    EXPECT_EQ(0u, size) << "only a block device has a size";
    size = 99;
    EXPECT_EQ(0, get_partition_size("/dev/null", &size));
    EXPECT_EQ(0u, size);
    size = 99;
    EXPECT_EQ(-1, get_partition_size((dir / "missing").c_str(), &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(-1, get_partition_size(nullptr, &size));
}

TEST(VolumeObject, MemberCountOfOtherFileSystemsIsOne) {
    EXPECT_EQ(1, get_volume_device_num("/dev/does-not-exist", "ext4"));
    EXPECT_EQ(1, get_volume_device_num("/dev/does-not-exist", "XFS"));
    EXPECT_EQ(-1, get_volume_device_num("/dev/does-not-exist", "BtrFS")) << "a btrfs superblock must be read";
}

// The deferred releases: the balance stop once, then every entry in queue
// order; an entry the driver cannot release makes the result non-zero; a
// second call finds nothing left to release.
TEST(VolumeObject, DeferredReleasesRunOnce) {
    const int rc = trovtest::RunInChild([] {
        TempDir dir;
        WriteFile(dir / "trovbtrfsutil.sh", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n", 0755);
        setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
        unsetenv("TROV_DRIVER_EMULATION");

        CHILD_EXPECT(release_all_snapshots(0) == 0);
        CHILD_EXPECT(trovtest::ReadFile(dir / "calls") == "stop-balance\n");

        const uint8_t guid[16] = {1, 2, 3};
        lazy_snapshot_release("/dev/no-such-device-a", guid);
        lazy_snapshot_release("/dev/no-such-device-b", nullptr);
        CHILD_EXPECT(g_release_args.size() == 2);
        CHILD_EXPECT(strcmp(g_release_args[0].devname, "/dev/no-such-device-a") == 0);
        CHILD_EXPECT(memcmp(g_release_args[0].uuid, guid, 16) == 0);
        CHILD_EXPECT(release_all_snapshots(1) != 0);
        CHILD_EXPECT(g_release_args.empty());
        CHILD_EXPECT(release_all_snapshots(1) == 0);
        CHILD_EXPECT(trovtest::SplitLines(trovtest::ReadFile(dir / "calls")).size() == 3);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace

}  // namespace test_volume_object
