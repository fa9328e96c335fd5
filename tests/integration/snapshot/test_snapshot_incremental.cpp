// An incremental backup on real volumes: a base copy from the first
// snapshot; files changed on the source; a snapshot taken and given up in
// between (its release with result 1 keeps the base); the second snapshot
// written through (files deleted inside it, as the exclusion does) and its
// bitmap re-read; the blocks of the restricted bitmap laid over the base copy
// give the second snapshot, block for block, checker-clean, with its files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fsimpl.h"
#include "snapshot.h"
#include "volfixture.h"

namespace test_snapshot_incremental {

using namespace voltest;
using trovtest::Quote;
using trovtest::Sh;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct IncrementalCase {
    VolumeCase volume;
    bool writeThroughSnapshot;
    const char* snapMountOptions;
};

void PrintTo(const IncrementalCase& c, std::ostream* os) { *os << c.volume.name; }

const IncrementalCase kCases[] = {
    {{"ext4", Fs::Ext, "ext4", "mkfs.ext4 -q -F -b 4096", 192 * MiB, 1, false, false}, true, ""},
    {{"ext3_1k", Fs::Ext, "ext3", "mkfs.ext3 -q -F -b 1024", 320 * MiB, 1, true, false}, true, ""},
    {{"xfs", Fs::Xfs, "xfs", "mkfs.xfs -q -f", 320 * MiB, 1, true, false}, true, ""},
    {{"btrfs", Fs::Btrfs, "btrfs", "mkfs.btrfs -q -f", 192 * MiB, 1, false, false}, false, ""},
};

// Takes the record's snapshot and synchronises its bitmap; 0 or a line.
int TakeAndSync(snapshot_ctl* ssctl, volinfo* info, uint64_t bytes) {
    *info = volinfo{};
    info->volume_len = static_cast<int64_t>(bytes);
    if (snapshot_take(ssctl, info) != 0) return __LINE__;
    if (ssctl->sync_snapshot_bitmap_cb(ssctl) != 0) return __LINE__;
    return 0;
}

// Blocks that the full bitmap calls used, outside the cache file, whose
// content differs between the snapshot and the copy.
uint64_t DifferingUsedBlocks(const snapshot_ctl* ssctl, const uint8_t* full, const std::string& copy) {
    std::set<uint64_t> cache;
    if (ssctl->cow_fibmap)
        for (uint64_t i = 0; i < ssctl->cow_fibmap->blk_cnt; ++i) cache.insert(ssctl->cow_fibmap->blks[i]);
    const uint64_t bs = ssctl->block_size, chunk = 4 * MiB / bs;
    uint64_t differ = 0;
    for (uint64_t b0 = 0; b0 <= ssctl->bitmap_end; b0 += chunk) {
        const uint64_t n = std::min(chunk, ssctl->bitmap_end + 1 - b0);
        std::vector<uint8_t> a = ReadAt(ssctl->snap_devname, b0 * bs, n * bs), b = ReadAt(copy, b0 * bs, n * bs);
        b.resize(a.size());
        for (uint64_t i = 0; i < n && (i + 1) * bs <= a.size(); ++i) {
            const uint64_t blk = b0 + i;
            bool used = blk < ssctl->bitmap_start;
            if (!used) {
                uint64_t bit = blk - ssctl->bitmap_start;
                used = (full[bit / 8] >> (bit % 8)) & 1;
            }
            if (used && !cache.count(blk) && memcmp(a.data() + i * bs, b.data() + i * bs, bs) != 0) ++differ;
        }
    }
    return differ;
}

class IncrementalCaseTest : public ::testing::TestWithParam<IncrementalCase> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root and loop devices";
    }
    trovtest::TempDir dir_;
};

}  // namespace

TEST_P(IncrementalCaseTest, ChangedBlocksOverTheBaseGiveTheSnapshot) {
    const IncrementalCase ic = GetParam();
    const VolumeCase& c = ic.volume;
    Volume vol(c, dir_.path());
    ASSERT_TRUE(vol.Make());
    const std::string base = dir_ / "base", snapmnt = dir_ / "snapmnt";
    mkdir(snapmnt.c_str(), 0755);
    int rc = InSandbox(dir_.path(), [&](Sandbox& box) {
        CHILD_EXPECT(vol.Mount());
        const std::string cow = c.cowOnVolume ? vol.mnt() + "/cow" : box.dir + "/cow";
        CHILD_EXPECT(mkdir(cow.c_str(), 0700) == 0);
        set_cow_cache_host_devno(cow.c_str());
        const char* dev = vol.devices()[0].c_str();
        auto record = [&] {
            snapshot_ctl* raw = nullptr;
            return SnapshotCtlPtr(snapshot_init(&raw, dev, vol.mnt().c_str(), c.fstype, cow.c_str()) == 0 ? raw : nullptr);
        };
        SnapshotCtlPtr first = record();
        CHILD_EXPECT(first);
        CHILD_EXPECT(vol.Fill(3, 0.3));
        CHILD_EXPECT(vol.Unmount());

        // The base: a full copy of the first snapshot, released with success.
        volinfo info{};
        CHILD_EXPECT(TakeAndSync(first.get(), &info, c.bytes) == 0);
        CHILD_EXPECT(info.mode == 0);
        CHILD_EXPECT(dump_volume(first->snap_devname, first.get(), base.c_str(), true) == 0);
        GUID id;
        memset(id, 0x5C, sizeof id);
        CHILD_EXPECT(snapshot_release(first.get(), 0, id) == 0);
        first.reset();

        // Changes on the source: a new directory of files, one file
        // rewritten.
        CHILD_EXPECT(vol.Mount());
        CHILD_EXPECT(Sh("mkdir " + Quote(vol.mnt() + "/new") + " && for i in 1 2 3 4 5 6; do head -c " +
                        std::to_string(700000) + " /dev/urandom > " + Quote(vol.mnt()) + "/new/n$i; done") == 0);
        CHILD_EXPECT(Sh("f=$(ls " + Quote(vol.mnt() + "/data") + " | sed -n 5p); head -c 300000 /dev/urandom | dd of=" +
                        Quote(vol.mnt() + "/data/") + "$f conv=notrunc status=none") == 0);
        SnapshotCtlPtr between = record(), second = record();
        CHILD_EXPECT(between && second);
        CHILD_EXPECT(vol.Unmount());

        // A snapshot given up in between keeps the base where it was.
        volinfo skipped{};
        skipped.volume_len = static_cast<int64_t>(c.bytes);
        CHILD_EXPECT(snapshot_take(between.get(), &skipped) == 0 && skipped.mode == -2);
        CHILD_EXPECT(snapshot_release(between.get(), 1, nullptr) == 0);
        between.reset();

        CHILD_EXPECT(TakeAndSync(second.get(), &info, c.bytes) == 0);
        CHILD_EXPECT(info.mode == -2);
        uint8_t verify[16] = {};
        CHILD_EXPECT(get_verify_uuid(second->ctl_fd, verify) == 0 && memcmp(verify, id, 16) == 0);

        // Files deleted inside the snapshot, as the exclusion does, and the
        // bitmap re-read where the snapshot was written.
        if (ic.writeThroughSnapshot) {
            const std::vector<uint8_t> before(second->bitmap, second->bitmap + second->bitmap_len);
            CHILD_EXPECT(trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
                std::string options = c.fs == Fs::Xfs ? "-o nouuid " : "";
                CHILD_EXPECT(Sh("mount " + options + Quote(second->snap_devname) + " " + Quote(snapmnt)) == 0);
                CHILD_EXPECT(Sh("ls " + Quote(snapmnt + "/data") + " | sed -n '1~3p' | (cd " + Quote(snapmnt + "/data") +
                                " && xargs rm -f)") == 0);
                CHILD_EXPECT(Sh("sync && umount " + Quote(snapmnt)) == 0);
                return 0;
            }) == 0);
            CHILD_EXPECT(refetch_changed_bitmap_for_snapshot(second->ctl_fd, &info, second.get()) == 0);
            CHILD_EXPECT(memcmp(before.data(), second->bitmap, before.size()) != 0);
        } else {
            const std::vector<uint8_t> before(second->bitmap, second->bitmap + second->bitmap_len);
            CHILD_EXPECT(refetch_changed_bitmap_for_snapshot(second->ctl_fd, &info, second.get()) == 0);
            CHILD_EXPECT(memcmp(before.data(), second->bitmap, before.size()) == 0);
        }
        // The record's bitmap is what a fresh read of the snapshot gives.
        const std::vector<uint8_t> fresh = FreshBitmap(second.get());
        if (!fresh.empty()) CHILD_EXPECT(fresh == std::vector<uint8_t>(second->bitmap, second->bitmap + second->bitmap_len));
        trovtest::WriteFile(box.dir + "/manifest", "");
        CHILD_EXPECT(trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
            std::string options = c.fs == Fs::Xfs ? "-o ro,nouuid " : "-o ro ";
            CHILD_EXPECT(Sh("mount " + options + Quote(second->snap_devname) + " " + Quote(snapmnt)) == 0);
            trovtest::WriteFile(box.dir + "/manifest", Volume::Manifest(snapmnt));
            CHILD_EXPECT(Sh("umount " + Quote(snapmnt)) == 0);
            return 0;
        }) == 0);

        // The restriction, and its blocks laid over the base.
        const uint64_t full_count = get_used_block_count(&info, second.get());
        CHILD_EXPECT(get_incremental_fs_bitmap(&info, second.get()) == 0);
        CHILD_EXPECT(second->src_bitmap);
        const uint64_t changed_count = get_used_block_count(&info, second.get());
        CHILD_EXPECT(changed_count < full_count / 2);
        CHILD_EXPECT(dump_volume(second->snap_devname, second.get(), base.c_str(), false) == 0);
        CHILD_EXPECT(DifferingUsedBlocks(second.get(), second->src_bitmap, base) == 0);
        CHILD_EXPECT(snapshot_release(second.get(), 1, nullptr) == 0);
        return 0;
    });
    ASSERT_EQ(0, rc);

    vol.Detach();
    ASSERT_EQ(0, truncate(base.c_str(), static_cast<off_t>(c.bytes)));
    trovtest::LoopDevice copy(base);
    // Only the copy: a scan of every device would rename the volumes of
    // other tests mounted through alias nodes to their loop devices.
    if (c.fs == Fs::Btrfs) Sh("btrfs device scan " + Quote(copy.path()) + " >/dev/null 2>&1");
    trovtest::ShResult check = CheckCopy(c.fs, {copy.path()});
    EXPECT_EQ(0, check.status) << check.output;
    const std::string manifest = trovtest::ReadFile(dir_ / "manifest");
    EXPECT_GT(manifest.size(), 1000u);
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        const std::string options = c.fs == Fs::Xfs ? "ro,nouuid" : "ro";
        CHILD_EXPECT(Sh("mount -o " + options + " " + Quote(copy.path()) + " " + Quote(snapmnt)) == 0);
        bool same = Volume::Manifest(snapmnt) == manifest;
        Sh("umount " + Quote(snapmnt));
        CHILD_EXPECT(same);
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, IncrementalCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.volume.name); });

}  // namespace test_snapshot_incremental
