// File exclusion inside snapshots of the driver emulation (strict mode): the
// snapshot of a mounted volume loses the excluded files; every unit the
// deletions changed is among the units the driver reports written; the
// bitmap re-read there equals a fresh read and what the file system's own
// tools call used; the snapshot passes its checker and the live volume
// keeps every file.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backupvol_env.h"
#include "excludefiles.h"
#include "snapshot.h"
#include "trovbackupvol.h"
#include "trovctl_seam.h"
#include "volfixture.h"

namespace test_exclude_refetch {

using namespace voltest;
using trovtest::Quote;
using trovtest::Sh;

namespace {

constexpr uint64_t MiB = 1 << 20;

const VolumeCase kCases[] = {
    {"ext4", Fs::Ext, "ext4", "mkfs.ext4 -q -F -b 4096", 64 * MiB, 1, false, false},
    {"ext4_1k", Fs::Ext, "ext4", "mkfs.ext4 -q -F -b 1024", 64 * MiB, 1, false, false},
    {"xfs", Fs::Xfs, "xfs", "mkfs.xfs -q -f", 300 * MiB, 1, false, false},
};

// Files to exclude and to keep, spread over the volume.
const char kTree[] =
    "mkdir -p data/a data/b/deep keep && for i in $(seq 1 40); do "
    "head -c $((i * 7000)) /dev/urandom > data/a/f$i.tmp; head -c 5000 /dev/urandom > data/b/deep/k$i.txt; done && "
    "head -c 4000000 /dev/urandom > data/big.iso && echo keep > keep/file && ln -s /etc data/b/etc.tmp";

// The manifest lines (Volume::Manifest) of the files that stay.
std::string WithoutExcluded(const std::string& manifest) {
    std::string out;
    for (const std::string& line : trovtest::SplitLines(manifest)) {
        const bool excluded = line.find("./data/big.iso") != std::string::npos ||
                              (line.find("./data/a/") != std::string::npos && line.find(".tmp") != std::string::npos);
        if (!excluded) out += line + "\n";
    }
    return out;
}

// The units written through the snapshot device since the take.
std::vector<uint8_t> WrittenUnits(int ctlFd, const volinfo& info) {
    std::vector<uint8_t> units(info.bitmap_len, 0);
    readbuf rb{};
    rb.buflen = info.bitmap_len;
    rb.buf = units.data();
    if (trovctl_ioctl(ctlFd, IOCTL_GET_SNAPBITMAP, &rb) != 0) return {};
    return units;
}

// A digest of every unit of the device.
std::vector<size_t> UnitDigests(const std::string& device, uint64_t bytes, uint32_t unit) {
    std::vector<size_t> digests;
    const uint64_t chunk = 64 * static_cast<uint64_t>(unit);
    for (uint64_t off = 0; off < bytes; off += chunk) {
        const std::vector<uint8_t> data = ReadAt(device, off, std::min(chunk, bytes - off));
        for (size_t i = 0; i < data.size(); i += unit) {
            const size_t n = std::min<size_t>(unit, data.size() - i);
            digests.push_back(std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(data.data()) + i, n)));
        }
    }
    return digests;
}

// The units whose digest differs.
std::vector<uint64_t> ChangedUnits(const std::vector<size_t>& a, const std::vector<size_t>& b) {
    std::vector<uint64_t> changed;
    for (uint64_t u = 0; u < a.size() && u < b.size(); ++u) {
        if (a[u] != b[u]) changed.push_back(u);
    }
    return changed;
}

class ExcludeRefetch : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root and loop devices";
        backupvoltest::WorkDir();
    }
    trovtest::TempDir dir_;
};

}  // namespace

TEST_P(ExcludeRefetch, DeletedInTheSnapshotAndReReadWhereWritten) {
    const VolumeCase c = GetParam();
    Volume vol(c, dir_.path());
    ASSERT_TRUE(vol.Make());
    const std::string snapmnt = dir_ / "snapmnt";
    mkdir(snapmnt.c_str(), 0755);
    const int status = InSandbox(dir_.path(), [&](Sandbox& box) {
        // The work area of the exclusion, private to the test.
        CHILD_EXPECT(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0);
        CHILD_EXPECT(vol.Mount());
        CHILD_EXPECT(Sh("cd " + Quote(vol.mnt()) + " && " + kTree) == 0);
        const std::string live = Volume::Manifest(vol.mnt());
        const std::string cow = box.dir + "/cow";
        CHILD_EXPECT(mkdir(cow.c_str(), 0700) == 0);
        set_cow_cache_host_devno(cow.c_str());
        snapshot_ctl* raw = nullptr;
        CHILD_EXPECT(snapshot_init(&raw, vol.devices()[0].c_str(), vol.mnt().c_str(), c.fstype, cow.c_str()) == 0);
        SnapshotCtlPtr ssctl(raw);

        // The snapshot of the mounted volume, its bitmap given to the driver
        // (strict mode: every unit given up reads as poison from now on).
        volinfo info{};
        info.volume_len = static_cast<int64_t>(c.bytes);
        CHILD_EXPECT(snapshot_take(ssctl.get(), &info) == 0);
        CHILD_EXPECT(ssctl->sync_snapshot_bitmap_cb(ssctl.get()) == 0);
        const std::vector<size_t> before = UnitDigests(ssctl->snap_devname, c.bytes, info.size4bit);

        _MountedDevices dev{};
        snprintf(dev.deviceName, sizeof dev.deviceName, "%s", vol.devices()[0].c_str());
        snprintf(dev.mountPoint, sizeof dev.mountPoint, "%s", vol.mnt().c_str());
        snprintf(dev.fsType, sizeof dev.fsType, "%s", c.fstype);
        dev.fd = -1;
        excludeFilesMap = {{vol.mnt(), vol.mnt() + "/data/a/(*.tmp)"},
                           {vol.mnt(), vol.mnt() + "/data/big.iso"},
                           {vol.mnt(), vol.mnt() + "/data/b/etc.tmp"}};
        gDevList = {dev};
        backupvoltest::ClearActivityLog();
        CHILD_EXPECT(exclude_files(ssctl.get(), &dev) == 0);
        CHILD_EXPECT(backupvoltest::ActivityCodes().empty());

        // Every unit the deletions changed is reported written.
        const std::vector<size_t> after = UnitDigests(ssctl->snap_devname, c.bytes, info.size4bit);
        const std::vector<uint8_t> written = WrittenUnits(ssctl->ctl_fd, info);
        CHILD_EXPECT(!written.empty());
        const std::vector<uint64_t> changed = ChangedUnits(before, after);
        CHILD_EXPECT(!changed.empty());
        for (uint64_t u : changed) CHILD_EXPECT((written[u / 8] >> (u % 8)) & 1);

        // The bitmap re-read where the snapshot was written equals a
        // fresh read and the used set of dumpe2fs or xfs_db.
        const std::vector<uint8_t> old(ssctl->bitmap, ssctl->bitmap + ssctl->bitmap_len);
        CHILD_EXPECT(refetch_changed_bitmap_for_snapshot(ssctl->ctl_fd, &info, ssctl.get()) == 0);
        const std::vector<uint8_t> now(ssctl->bitmap, ssctl->bitmap + ssctl->bitmap_len);
        CHILD_EXPECT(old != now);
        CHILD_EXPECT(FreshBitmap(ssctl.get()) == now);
        const uint64_t blocks = c.bytes / ssctl->block_size;
        CHILD_EXPECT(RecordUsed(ssctl.get(), blocks).bits == IndependentUsed(c, {ssctl->snap_devname}, 0).bits);

        // The snapshot is sound and holds what the live volume holds, less
        // the excluded files; the live volume is untouched.
        const trovtest::ShResult check = CheckCopy(c.fs, {ssctl->snap_devname});
        if (check.status != 0) fprintf(stderr, "%s\n", check.output.c_str());
        CHILD_EXPECT(check.status == 0);
        std::string inside;
        CHILD_EXPECT(trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
            const std::string options = c.fs == Fs::Xfs ? "-o ro,nouuid " : "-o ro ";
            CHILD_EXPECT(Sh("mount " + options + Quote(ssctl->snap_devname) + " " + Quote(snapmnt)) == 0);
            trovtest::WriteFile(box.dir + "/inside", Volume::Manifest(snapmnt));
            CHILD_EXPECT(Sh("test ! -e " + Quote(snapmnt + "/data/b/etc.tmp") + " && test -e " +
                            Quote(snapmnt + "/data/b/deep/k1.txt") + " && umount " + Quote(snapmnt)) == 0);
            return 0;
        }) == 0);
        CHILD_EXPECT(WithoutExcluded(live) == trovtest::ReadFile(box.dir + "/inside"));
        CHILD_EXPECT(Volume::Manifest(vol.mnt()) == live);
        CHILD_EXPECT(Sh("test -L " + Quote(vol.mnt() + "/data/b/etc.tmp")) == 0);
        CHILD_EXPECT(snapshot_release(ssctl.get(), 1, nullptr) == 0);
        return 0;
    });
    EXPECT_EQ(0, status);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExcludeRefetch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace test_exclude_refetch
