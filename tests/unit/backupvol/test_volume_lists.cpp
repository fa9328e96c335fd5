// Small pieces of the volume selection: list membership, the messages of a
// volume left out, the root and boot flags, btrfs sub-volume mounts.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "backupvol_env.h"
#include "trovbackupvol.h"
#include "volselect.h"

namespace test_volume_lists {

namespace {

using backupvoltest::ActivityCodes;

_MountedDevices Volume(const std::string& device, const std::string& mountPoint, const std::string& type = "ext4") {
    _MountedDevices dev{};
    snprintf(dev.deviceName, sizeof dev.deviceName, "%s", device.c_str());
    snprintf(dev.mountPoint, sizeof dev.mountPoint, "%s", mountPoint.c_str());
    snprintf(dev.fsType, sizeof dev.fsType, "%s", type.c_str());
    return dev;
}

TEST(VolumeLists, MembershipSplitsAtRunsOfColonsAndComparesWholeElements) {
    struct Case {
        const char* mountPoint;
        const char* list;
        int found;
    };
    const std::vector<Case> cases = {
        {"/home", "/data::/home", 1}, {"/data", "/data::/home", 1}, {"/home", "/home :/data", 0},
        {"/home", " /home", 0},       {"/data", ":/data:", 1},      {"/dat", "/data", 0},
        {"/data", "/dat", 0},         {"/Data", "/data", 0},        {"/", "/:/boot", 1},
        {"", "/data", 0},             {"/data", "", 0},             {nullptr, "/data", 0},
        {"/data", nullptr, 0},        {"/a", ":::", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, parse_filter_vol(c.mountPoint, c.list))
            << (c.mountPoint ? c.mountPoint : "(null)") << " in " << (c.list ? c.list : "(null)");
    }
}

TEST(VolumeLists, ExcludedVolumeMessages) {
    struct Case {
        const char* mountPoint;
        int type;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"/", 1, {"3 2006"}},           {"/", 3, {"3 2006"}},       {"/boot", 1, {"3 2007"}},
        {"/boot2", 1, {"1 12014"}},     {"/data", 3, {"3 12014"}},  {"/data", 7, {"2 12014"}},
        {nullptr, 1, {}},
    };
    backupvoltest::WorkDir();
    for (const Case& c : cases) {
        backupvoltest::ClearActivityLog();
        insert_exclude_volume_activity_log(c.mountPoint, c.type);
        EXPECT_EQ(c.lines, ActivityCodes()) << (c.mountPoint ? c.mountPoint : "(null)") << " type " << c.type;
    }
    backupvoltest::ClearActivityLog();
    insert_exclude_volume_activity_log("/srv/a b", 1);
    EXPECT_EQ("1 12014 The volume mounted at /srv/a b is excluded from the backup.\n",
              trovtest::ReadFile(backupvoltest::ActivityLogFile()));
}

TEST(VolumeLists, RootAndBootFlags) {
    struct Case {
        std::vector<std::string> mountPoints;
        bool root, boot;
    };
    const std::vector<Case> cases = {
        {{"/", "/boot"}, true, true}, {{"/boot2"}, false, true}, {{"/boot/grub"}, false, true},
        {{"/data", "/bootx"}, false, true}, {{"/data", "/srv/boot"}, false, false}, {{}, false, false},
    };
    for (const Case& c : cases) {
        std::list<_MountedDevices> devs;
        for (const std::string& mp : c.mountPoints) devs.push_back(Volume("/dev/x", mp));
        bool root = false, boot = false;
        check_devices_flag(devs, root, boot);
        EXPECT_EQ(c.root, root) << testing::PrintToString(c.mountPoints);
        EXPECT_EQ(c.boot, boot) << testing::PrintToString(c.mountPoints);
    }
}

TEST(VolumeLists, OnlyLaterMountsOfABtrfsDeviceAreSubVolumes) {
    exist_btrfs_dev.clear();
    EXPECT_EQ(0, is_btrfs_sub_volume(Volume("/dev/sdb", "/", "btrfs")));
    EXPECT_EQ(1, is_btrfs_sub_volume(Volume("/dev/sdb", "/home", "btrfs")));
    EXPECT_EQ(1, is_btrfs_sub_volume(Volume("/dev/sdb", "/var", "btrfs")));
    EXPECT_EQ(0, is_btrfs_sub_volume(Volume("/dev/sdc", "/data", "btrfs")));
    EXPECT_EQ(0, is_btrfs_sub_volume(Volume("/dev/sdb", "/again", "ext4")));
    EXPECT_EQ(0, is_btrfs_sub_volume(Volume("/dev/sdb", "/again", "ext4")));
    EXPECT_EQ(0, is_unsupported_btrfs_volume(Volume("/dev/sdb", "/again", "ext4")));
    exist_btrfs_dev.clear();
}

}  // namespace

}  // namespace test_volume_lists
