// The bitmap synchronisation on real volumes, by kind of file system: taken
// through the driver emulation in strict mode (a unit given up is poisoned
// in the snapshot), no used block is ever given up in any push, the
// record's bitmap is the volume's used set, the counts agree with it, and a
// copy of the used blocks is the volume.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>

#include "fsimpl.h"
#include "snapshot.h"
#include "trovbtrfs.h"
#include "volfixture.h"

namespace test_snapshot_sync {

using namespace voltest;
using trovtest::Quote;
using trovtest::Sh;

namespace {

constexpr uint64_t MiB = 1 << 20;

const VolumeCase kCases[] = {
    {"ext2", Fs::Ext, "ext2", "mkfs.ext2 -q -F", 160 * MiB, 1, false, false},
    {"ext3_1k", Fs::Ext, "ext3", "mkfs.ext3 -q -F -b 1024", 320 * MiB, 1, true, false},
    {"ext4", Fs::Ext, "ext4", "mkfs.ext4 -q -F -b 4096", 320 * MiB, 1, true, false},
    {"ext4_g8200", Fs::Ext, "ext4", "mkfs.ext4 -q -F -b 4096 -g 8200", 320 * MiB, 1, false, true},
    {"xfs", Fs::Xfs, "xfs", "mkfs.xfs -q -f", 320 * MiB, 1, true, false},
    {"xfs_agsize", Fs::Xfs, "xfs", "mkfs.xfs -q -f -b size=1024 -d agsize=100001b", 400 * MiB, 1, false, false},
    {"btrfs", Fs::Btrfs, "btrfs", "mkfs.btrfs -q -f", 320 * MiB, 1, true, false},
    {"btrfs_raid1", Fs::Btrfs, "btrfs", "mkfs.btrfs -q -f -d raid1 -m raid1", 256 * MiB, 2, false, false},
    // Not mountable here: synchronised as made, one push per group.
    {"reiserfs_1k", Fs::Reiser, "reiserfs", "mkreiserfs -q -f -b 1024", 320 * MiB, 1, false, true},
};

// The device's blocks of the cache file (on the cache device), which the
// sync gives up.
std::set<uint64_t> CacheBlocks(const snapshot_ctl* ssctl) {
    std::set<uint64_t> blocks;
    if (ssctl->cow_fibmap)
        for (uint64_t i = 0; i < ssctl->cow_fibmap->blk_cnt; ++i) blocks.insert(ssctl->cow_fibmap->blks[i]);
    if (ssctl->cow_fiemap) {
        auto* fs = static_cast<const btrfs_fs*>(ssctl->shared_fs ? ssctl->shared_fs : ssctl->fs);
        for (uint32_t i = 0; i < ssctl->cow_fiemap->fm_mapped_extents; ++i) {
            const fiemap_extent& e = ssctl->cow_fiemap->fm_extents[i];
            std::vector<btrfs_stripe_io> ranges;
            if (!trovbtrfs_map_to_member(fs, ssctl->snap_devname, e.fe_physical, e.fe_length, ranges, nullptr))
                continue;
            for (const btrfs_stripe_io& r : ranges)
                for (uint64_t b = r.physical / ssctl->block_size; b * ssctl->block_size < r.physical + r.size; ++b)
                    blocks.insert(b);
        }
    }
    return blocks;
}

// Units that hold a used block other than the cache file's.
std::vector<uint8_t> NeededUnits(const UsedMap& used, const std::set<uint64_t>& cache, uint32_t unit, uint64_t len) {
    std::vector<uint8_t> units(len, 0);
    for (uint64_t b = 0; b < used.blocks; ++b) {
        if (!used.Used(b) || cache.count(b)) continue;
        for (uint64_t u = b * used.blockSize / unit; u <= ((b + 1) * used.blockSize - 1) / unit; ++u)
            if (u / 8 < len) units[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    }
    return units;
}

// "first given-up unit" description of a push that lacks a needed unit, or
// "" when it holds them all.
std::string MissingUnit(const std::vector<uint8_t>& push, const std::vector<uint8_t>& needed) {
    if (push.size() != needed.size()) return "push of " + std::to_string(push.size()) + " bytes";
    for (size_t i = 0; i < needed.size(); ++i) {
        uint8_t lost = needed[i] & static_cast<uint8_t>(~push[i]);
        if (lost) return "unit " + std::to_string(i * 8 + static_cast<size_t>(__builtin_ctz(lost)));
    }
    return {};
}

// Used blocks (but the cache file's) that read as poison from the snapshot.
uint64_t PoisonedUsedBlocks(const std::string& snap, const UsedMap& used, const std::set<uint64_t>& cache,
                            std::string* first) {
    uint64_t count = 0;
    const uint64_t chunk = 4 * MiB / used.blockSize;
    for (uint64_t b0 = 0; b0 < used.blocks; b0 += chunk) {
        uint64_t n = std::min(chunk, used.blocks - b0);
        std::vector<uint8_t> data = ReadAt(snap, b0 * used.blockSize, n * used.blockSize);
        for (uint64_t i = 0; i < n && (i + 1) * used.blockSize <= data.size(); ++i) {
            uint64_t b = b0 + i;
            if (!used.Used(b) || cache.count(b)) continue;
            if (IsPoison(data.data() + i * used.blockSize, used.blockSize)) {
                if (!count++) *first = "block " + std::to_string(b);
            }
        }
    }
    return count;
}

// Blocks of the 64 KiB chunks that hold a used block (or one below start).
uint64_t EstimateFrom(const UsedMap& used, uint64_t start, uint64_t end) {
    const uint64_t per = used.blockSize >= 65536 ? 1 : 65536 / used.blockSize;
    uint64_t total = 0;
    for (uint64_t c0 = 0; c0 <= end; c0 += per) {
        uint64_t c1 = std::min(c0 + per - 1, end);
        bool take = c0 < start;
        for (uint64_t b = c0; !take && b <= c1; ++b) take = used.Used(b);
        if (take) total += c1 - c0 + 1;
    }
    return total;
}

std::string Mismatch(const UsedMap& want, const UsedMap& got) {
    uint64_t n = 0;
    std::string first;
    for (uint64_t b = 0; b < want.blocks; ++b) {
        if (want.Used(b) == got.Used(b)) continue;
        if (!n++) first = "block " + std::to_string(b) + (want.Used(b) ? " used but clear" : " free but set");
    }
    return n ? std::to_string(n) + " blocks differ, first " + first : "";
}

// The group count of an ext or reiserfs volume (one group a bitmap block).
uint64_t Groups(Fs fs, const std::string& dev) {
    if (fs == Fs::Reiser) {
        const UsedMap used = IndependentUsed({"", Fs::Reiser}, {dev}, 0);
        const uint64_t per_group = used.blockSize * 8;
        return (used.blocks + per_group - 1) / per_group;
    }
    return std::stoull(trovtest::ShOutput("dumpe2fs -h " + Quote(dev) + " 2>/dev/null | awk -F: '/^Block count/{c=$2} "
                                          "/^Blocks per group/{g=$2} /^First block/{f=$2} END{print int((c-f+g-1)/g)}'"));
}

class SyncCase : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root and loop devices";
    }
    trovtest::TempDir dir_;
};

}  // namespace

TEST_P(SyncCase, NoUsedBlockIsGivenUpAndTheCopyIsTheVolume) {
    const VolumeCase c = GetParam();
    Volume vol(c, dir_.path());
    ASSERT_TRUE(vol.Make()) << c.mkfs;
    const int members = c.members;
    const bool mountable = c.fs != Fs::Reiser;
    int rc = InSandbox(dir_.path(), [&](Sandbox& box) {
        if (mountable) CHILD_EXPECT(vol.Mount());
        const std::string cow = c.cowOnVolume ? vol.mnt() + "/cow" : box.dir + "/cow";
        CHILD_EXPECT(mkdir(cow.c_str(), 0700) == 0);
        set_cow_cache_host_devno(cow.c_str());
        // The records first: the cache file takes its room before the volume
        // fills up.
        std::vector<SnapshotCtlPtr> records(members);
        for (int i = 0; i < members; ++i) {
            snapshot_ctl* raw = nullptr;
            CHILD_EXPECT(snapshot_init(&raw, vol.devices()[i].c_str(), vol.mnt().c_str(), c.fstype, cow.c_str()) == 0);
            records[i].reset(raw);
        }
        CHILD_EXPECT(records[0]->cow_flag == (c.cowOnVolume ? 1 : 0));
        if (mountable) {
            CHILD_EXPECT(vol.Fill(7));
            trovtest::WriteFile(box.dir + "/manifest", Volume::Manifest(vol.mnt()));
            // The volume as it will be taken: unmounted, so that the
            // independent readers see what the snapshot holds.
            CHILD_EXPECT(vol.Unmount());
        }
        std::vector<UsedMap> used;
        for (int i = 0; i < members; ++i) used.push_back(IndependentUsed(c, vol.devices(), i));
        if (c.pushPerGroup)
            setenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES", std::to_string(Groups(c.fs, vol.devices()[0])).c_str(), 1);

        std::vector<volinfo> infos(members);
        std::vector<btrfs_dev_info> members_info(members);
        for (int i = 0; i < members; ++i) {
            infos[i].volume_len = static_cast<int64_t>(vol.DeviceBytes());
            records[i]->nofreeze_flag = members > 1;
            CHILD_EXPECT(snapshot_take(records[i].get(), &infos[i]) == 0);
            members_info[i].devid = i + 1;
            snprintf(members_info[i].path, sizeof(members_info[i].path), "%s", records[i]->snap_devname);
        }
        for (int i = 0; i < members; ++i) {
            if (members > 1) {
                records[i]->raid_info = members_info.data();
                records[i]->raid_devnum = members;
                if (i > 0) records[i]->shared_fs = records[0]->fs;
            }
            CHILD_EXPECT(records[i]->sync_snapshot_bitmap_cb(records[i].get()) == 0);
        }
        unsetenv("TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES");

        for (int i = 0; i < members; ++i) {
            snapshot_ctl* r = records[i].get();
            const UsedMap& u = used[i];
            CHILD_EXPECT(r->block_size == u.blockSize);
            const std::set<uint64_t> cache = CacheBlocks(r);
            CHILD_EXPECT(c.cowOnVolume == !cache.empty());
            // Every push kept every unit that holds used data.
            const auto pushes = box.Pushes(records[i]->src_devno);
            CHILD_EXPECT(!pushes.empty());
            const std::vector<uint8_t> needed = NeededUnits(u, cache, r->snap_size4bit, r->snap_bitmap_len);
            for (size_t k = 0; k < pushes.size(); ++k) {
                std::string missing = MissingUnit(pushes[k], needed);
                if (!missing.empty()) fprintf(stderr, "%s member %d push %zu lacks %s\n", c.name, i, k + 1, missing.c_str());
                CHILD_EXPECT(missing.empty());
            }
            // ... so nothing used reads as poison.
            std::string first;
            uint64_t poisoned = PoisonedUsedBlocks(r->snap_devname, u, cache, &first);
            if (poisoned) fprintf(stderr, "%s: %llu used blocks poisoned, first %s\n", c.name, (unsigned long long)poisoned,
                                  first.c_str());
            CHILD_EXPECT(poisoned == 0);
            // The record's bitmap is the used set, without the cache file
            // (btrfs keeps it); the counts follow from it.
            UsedMap want = u;
            if (c.fs != Fs::Btrfs)
                for (uint64_t b : cache) want.Set(b, false);
            std::string diff = Mismatch(want, RecordUsed(r, u.blocks));
            if (!diff.empty()) fprintf(stderr, "%s member %d: %s\n", c.name, i, diff.c_str());
            CHILD_EXPECT(diff.empty());
            CHILD_EXPECT(get_used_block_count(&infos[i], r) == want.Count());
            CHILD_EXPECT(get_used_estimate_block_count(&infos[i], r) == EstimateFrom(want, r->bitmap_start, r->bitmap_end));
            // The last push is the record's unit bitmap.
            CHILD_EXPECT(memcmp(pushes.back().data(), r->snap_bitmap, r->snap_bitmap_len) == 0);
            CHILD_EXPECT(dump_volume(r->snap_devname, r, (box.dir + "/copy" + std::to_string(i)).c_str(), true) == 0);
        }
        for (auto& r : records) CHILD_EXPECT(snapshot_release(r.get(), 1, nullptr) == 0);
        return 0;
    });
    ASSERT_EQ(0, rc);

    // The copies, beside no source device of the same identity.
    vol.Detach();
    std::vector<std::unique_ptr<trovtest::LoopDevice>> copies;
    std::vector<std::string> copy_devices;
    for (int i = 0; i < members; ++i) {
        const std::string copy = dir_ / ("copy" + std::to_string(i));
        ASSERT_EQ(0, truncate(copy.c_str(), static_cast<off_t>(c.bytes)));
        copies.push_back(std::make_unique<trovtest::LoopDevice>(copy));
        copy_devices.push_back(copies.back()->path());
    }
    // Only the copies: a scan of every device would rename the volumes of
    // other tests mounted through alias nodes to their loop devices.
    if (c.fs == Fs::Btrfs) {
        std::string scan = "btrfs device scan";
        for (const std::string& d : copy_devices) scan += " " + Quote(d);
        Sh(scan + " >/dev/null 2>&1");
    }
    trovtest::ShResult check = CheckCopy(c.fs, copy_devices);
    EXPECT_EQ(0, check.status) << check.output;
    if (!mountable) return;
    const std::string manifest = trovtest::ReadFile(dir_ / "manifest");
    EXPECT_GT(manifest.size(), 1000u);
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        std::string options = "ro";
        if (c.fs == Fs::Btrfs)
            for (const std::string& d : copy_devices) options += ",device=" + d;
        const std::string mnt = dir_ / "copymnt";
        mkdir(mnt.c_str(), 0755);
        CHILD_EXPECT(Sh("mount -o " + options + " " + Quote(copy_devices[0]) + " " + Quote(mnt)) == 0);
        bool same = Volume::Manifest(mnt) == manifest;
        Sh("umount " + Quote(mnt));
        CHILD_EXPECT(same);
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace test_snapshot_sync
