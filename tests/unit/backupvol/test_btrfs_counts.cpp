// A btrfs superblock that counts far more members than any device list
// holds (its checksum made good, so btrfs-progs reads it too): the RAID
// check of the selection, the volume object and the backup-type evidence
// refuse the volume at once, and nothing is sized by the count.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "backuptype.h"
#include "btrfsfixture.h"
#include "extfixture.h"
#include "trovfs.h"
#include "trovtest.h"
#include "volumebackup.h"

namespace test_btrfs_counts {

namespace {

constexpr uint64_t M = 1024 * 1024;

long PeakKiB() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

_MountedDevices Volume(const std::string& device) {
    _MountedDevices dev{};
    snprintf(dev.deviceName, sizeof dev.deviceName, "%s", device.c_str());
    snprintf(dev.mountPoint, sizeof dev.mountPoint, "/srv/pair");
    snprintf(dev.fsType, sizeof dev.fsType, "btrfs");
    dev.fd = -1;
    return dev;
}

TEST(BtrfsMemberCounts, ACountOfTwentyMillionMembersSizesNothing) {
    trovtest::TempDir dir;
    const btrfsfixture::BtrfsCase pair{"pair", "-d raid1 -m raid1", 2, 300 * M, false};
    const std::vector<std::string> members = btrfsfixture::MakeImages(pair, dir.path());
    btrfsfixture::Mkfs(pair, members);
    for (const std::string& m : members) {
        extfixture::PatchValue<uint64_t>(m, 65536 + 136, 20000000);
        btrfsfixture::RecomputeSuperChecksum(m);
    }
    ASSERT_EQ(20000000, get_btrfs_volume_devs_num(members[0].c_str()));

    const long before = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, btrfs_is_supported_raid_type(members[0].c_str()));
    volume_backup_obj* obj = nullptr;
    EXPECT_EQ(-1, backupobj_init(members[0].c_str(), "/srv/pair", "btrfs", dir.path().c_str(), JOBTYPE_BACKUP_FULL,
                                 nullptr, &obj));
    EXPECT_EQ(nullptr, obj);
    std::list<_MountedDevices> selected = {Volume(members[0])};
    JOB_TYPE type = JOBTYPE_BACKUP_FULL;
    EXPECT_EQ(-1, check_backup_type(nullptr, selected, JOBTYPE_BACKUP_FULL, &type, dir.path().c_str()));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
    // 20,000,000 member records would take gigabytes.
    EXPECT_LT(PeakKiB() - before, 64 * 1024) << "KiB more at the peak";
}

}  // namespace

}  // namespace test_btrfs_counts
