// The writers and the image index on a member device's records
// (snapshot_ctl, volinfo): what they copy from, and which bitmap the index
// names, the full one when an incremental backup narrowed the record's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "snapshot.h"
#include "trovbackupvol.h"
#include "volumeimage.h"
#include "writerrun.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

// A record of a 1 MiB device with 4 KiB blocks whose bitmap marks blocks 3
// and 100; with narrowed, the record's bitmap keeps only block 100 and the
// full one is in src_bitmap, as after an incremental restriction.
void FillRecord(snapshot_ctl& ssctl, std::vector<uint8_t>& bitmap, bool narrowed) {
    bitmap.assign(32, 0);
    bitmap[3 / 8] |= 1u << 3;
    bitmap[100 / 8] |= 1u << (100 % 8);
    ssctl.block_size = 4096;
    ssctl.used_block_count = 2;
    ssctl.bitmap_start = 0;
    ssctl.bitmap_end = 255;
    ssctl.bitmap_len = bitmap.size();
    ssctl.bitmap = bitmap.data();
    ssctl.src_blkdev_size = 1 << 20;
    snprintf(ssctl.src_devname, sizeof ssctl.src_devname, "/dev/sdb1");
    snprintf(ssctl.src_mountpoint, sizeof ssctl.src_mountpoint, "/data");
    snprintf(ssctl.src_fstype, sizeof ssctl.src_fstype, "ext4");
    memcpy(ssctl.own_id, zeltest::Guid(50).data(), 16);
    if (narrowed) {
        ssctl.src_bitmap = static_cast<uint8_t*>(malloc(bitmap.size()));
        memcpy(ssctl.src_bitmap, bitmap.data(), bitmap.size());
        bitmap[3 / 8] = 0;
    }
}

TEST(MemberRecords, TargetIsTheSnapshotDeviceThroughTheRecordsBitmap) {
    snapshot_ctl ssctl;
    std::vector<uint8_t> bitmap;
    FillRecord(ssctl, bitmap, true);
    volinfo info{};
    info.trovssbd_minor = 7;
    info.size4bit = 1 << 20;
    JOB_MONITOR monitor{};
    const WriterTarget target = MemberTarget(nullptr, "/data", &info, &ssctl, &monitor, CountProgress);
    EXPECT_EQ("/dev/trovssbd7", target.device);
    EXPECT_STREQ("/data", target.mountPoint);
    EXPECT_EQ(bitmap.data(), target.map.bitmap);  // the narrowed one
    EXPECT_EQ(32u, target.map.bitmapLen);
    EXPECT_EQ(0u, target.map.start);
    EXPECT_EQ(255u, target.map.end);
    EXPECT_EQ(4096u, target.map.blockSize);
    EXPECT_EQ(1u << 20, target.unitSize);
    EXPECT_EQ(&monitor, target.monitor);
    EXPECT_EQ(&CountProgress, target.progress);

    EXPECT_EQ(-1, write_volume_to_session(nullptr, "/data", nullptr, &ssctl, nullptr, nullptr));
    EXPECT_EQ(-1, async_write_volume_to_session(nullptr, "/data", &info, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, write_volume_to_session_verify(nullptr, "/data", &info, &ssctl, nullptr, nullptr, nullptr));
}

TEST(MemberRecords, TheIndexNamesTheFullBitmap) {
    for (bool narrowed : {false, true}) {
        SCOPED_TRACE(narrowed ? "incremental" : "full");
        TempDir dir;
        trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
        memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
        zeltest::Engine session(dir / "dest");
        ASSERT_EQ(0, session.NewPoint());
        snapshot_ctl ssctl;
        std::vector<uint8_t> bitmap;
        FillRecord(ssctl, bitmap, narrowed);
        std::vector<UINT8> disk = zeltest::Guid(1);
        ASSERT_EQ(0, create_volume_image(session.handle(), session.pointDir().c_str(), ssctl.src_blkdev_size,
                                         disk.data(), ssctl.own_id, 1));
        ASSERT_EQ(0, set_image_index(session.handle(), &ssctl));
        ASSERT_EQ(0, session.CloseImage());
        const std::string image = session.ImagePath(1);
        const std::string base = image.substr(0, image.size() - 6);
        const std::string stored = trovtest::ReadFile(base + ".bitmap");
        ASSERT_EQ(32u, stored.size());
        EXPECT_EQ(1 << 3, stored[0]) << "block 3 of the full bitmap";
        EXPECT_EQ(1 << 4, stored[12]) << "block 100";
        const std::string index = trovtest::ReadFile(base + ".index");
        EXPECT_EQ("/dev/sdb1", std::string(index.c_str() + ZEL_INDEX_DEVICE_NAME));
        EXPECT_EQ(0, memcmp(index.data() + ZEL_INDEX_SESSION_GUID, ssctl.own_id, 16));
    }
    EXPECT_EQ(-1, set_image_index(nullptr, nullptr));
}

}  // namespace
