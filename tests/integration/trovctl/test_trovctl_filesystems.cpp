// The snapshot-driver emulation under mounted file systems: the freeze keeps
// a copy consistent while a writer runs, a mounted snapshot is busy, and a
// loop device whose backing file lies on a file system with reflinks gets a
// clone whose shared extents prove units unchanged. The snapshot device has
// its source's block size whatever file system holds the state.
#include <sched.h>

#include "emulation_fixture.h"

namespace test_trovctl_filesystems {

using namespace emutest;
using trovtest::Sh;
using trovtest::ShOutput;

namespace {

struct FsCase {
    const char* type;
    const char* mkfs;
    // An exit status of 0 is required from it.
    const char* check;    // read-only checker of the snapshot device
    const char* options;  // mounting the copy beside its source (xfs replays its log, as after a crash)
};

// Btrfs has empty options, so its copy is never mounted and is only examined by its checker. Ext4
// uses noload, so its journal is not replayed on the read-only mount.
const FsCase kCases[] = {
    {"ext4", "mkfs.ext4 -q -F", "e2fsck -fn", "ro,noload"},
    {"xfs", "mkfs.xfs -q -f", "xfs_repair -n", "nouuid"},
    {"btrfs", "mkfs.btrfs -q -f", "btrfs check --readonly", ""},
};

// Wraps a path in single quotes so the shell takes it as one word.
std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

class FreezeCase : public EmulatedDriver, public ::testing::WithParamInterface<FsCase> {};

TEST_P(FreezeCase, CopyTakenWhileAWriterRunsIsConsistent) {
    const FsCase fs = GetParam();
    const std::string image = work / "vol.img";
    // A 320 MiB image formatted by the case's mkfs, with its output silenced.
    ASSERT_EQ(0, Sh("truncate -s 320M " + Q(image) + " && " + fs.mkfs + " " + Q(image) + " >/dev/null 2>&1"));
    SourceLoop source(image);
    ASSERT_TRUE(source.ok());
    const std::string mnt = work / "mnt", snapmnt = work / "snap";
    ASSERT_EQ(0, Sh("mkdir -p " + Q(mnt) + " " + Q(snapmnt)));
    // The length passed to Take must be the image's exact length.
    const int64_t size = 320ll << 20;

    // A private mount namespace keeps the mounts away from the host. CHILD_EXPECT reports failures
    // from inside the child, and rc is the child's result.
    int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Sh("mount " + source.device() + " " + Q(mnt)) == 0);
        // Written and synced before the take, so the snapshot must hold exactly this content.
        CHILD_EXPECT(Sh("head -c 1048576 /dev/urandom > " + Q(mnt + "/before") + " && sync") == 0);
        const std::string before = ShOutput("sha256sum < " + Q(mnt + "/before"));
        // A writer that keeps creating files while the snapshot is taken.
        CHILD_EXPECT(Sh("(i=0; while :; do head -c 200000 /dev/urandom > " + Q(mnt) +
                        "/w$i; i=$((i+1)); done) >/dev/null 2>&1 & echo $! > " + Q(work / "writer")) == 0);
        // Gives the writer 0.3 s to be running while the snapshot is taken.
        usleep(300000);
        Session driver(source.rdev());
        CHILD_EXPECT(driver.ok());
        volinfo info;
        int taken = driver.Take(&info, size);
        // The writer is killed right after the take, whatever the take returned.
        Sh("kill $(cat " + Q(work / "writer") + ")");
        CHILD_EXPECT(taken == 0);
        CHILD_EXPECT(info.trovssbd_minor != 0);
        const std::string snap = SnapshotDevice(info);
        // Overwriting "before" and creating "after" change the source only: the snapshot must keep
        // the old hash and must not have "after".
        CHILD_EXPECT(Sh("head -c 1048576 /dev/urandom > " + Q(mnt + "/before") + " && touch " + Q(mnt + "/after") +
                        " && sync") == 0);

        std::string options = fs.options;
        if (!options.empty()) {
            CHILD_EXPECT(Sh("mount -o " + options + " " + snap + " " + Q(snapmnt)) == 0);
            CHILD_EXPECT(ShOutput("sha256sum < " + Q(snapmnt + "/before")) == before);
            CHILD_EXPECT(!trovtest::Exists(snapmnt + "/after"));
            // While the copy is mounted, Check answers EBUSY and a release is refused with EBUSY.
            CHILD_EXPECT(driver.Check() == EBUSY);  // mounted
            CHILD_EXPECT(driver.Release(0) == EBUSY);
            CHILD_EXPECT(Sh("umount " + Q(snapmnt)) == 0);
        }
        CHILD_EXPECT(Sh(std::string(fs.check) + " " + snap + " >/dev/null 2>&1") == 0);
        // Unmounted, the snapshot is back to held and idle.
        CHILD_EXPECT(driver.Check() == EEXIST);
        CHILD_EXPECT(driver.Release(0) == 0);
        CHILD_EXPECT(Sh("umount " + Q(mnt)) == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
    // The trace records which mount point was frozen during the take.
    EXPECT_NE(std::string::npos, Trace().find("frozen=" + mnt)) << Trace();
}

INSTANTIATE_TEST_SUITE_P(Types, FreezeCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(EmulatedDriver, ReflinkedBackingFileIsClonedAndSharedExtentsProveUnitsUnchanged) {
    const std::string xfsimg = work / "reflink.img", mnt = work / "x";
    // A 400 MiB xfs with reflinks, so files on it can be cloned.
    ASSERT_EQ(0, Sh("truncate -s 400M " + Q(xfsimg) + " && mkfs.xfs -q -f -m reflink=1 " + Q(xfsimg) +
                    " >/dev/null 2>&1 && mkdir " + Q(mnt)));
    SourceLoop host(xfsimg);
    ASSERT_TRUE(host.ok());
    // 64 MiB in 64 KiB units is 1024 units.
    constexpr size_t kUnit = 65536, kSize = 64u << 20;
    int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Sh("mount " + host.device() + " " + Q(mnt)) == 0);
        const std::string clone_state = mnt + "/state";
        CHILD_EXPECT(Sh("mkdir " + Q(clone_state) + " && head -c " + std::to_string(kSize) + " /dev/urandom > " +
                        Q(mnt + "/vol.img")) == 0);
        // The state directory lies on the same reflink xfs as vol.img, so the emulation clones the
        // backing file instead of copying it (trace copy=clone).
        setenv(TROVCTLEMU_ENV, clone_state.c_str(), 1);
        trovtest::WriteFile(clone_state + "/settings", "strict=1\n");
        // Runs in a lambda so that the loop device and the session are gone before the trace is
        // read and the file system is unmounted.
        int result = [&] {
            SourceLoop source(mnt + "/vol.img");
            CHILD_EXPECT(source.ok());
            Session driver(source.rdev());
            CHILD_EXPECT(driver.ok());
            volinfo info;
            CHILD_EXPECT(driver.Take(&info, kSize) == 0);
            const Bytes first = ReadDevice(source.device(), kSize);
            CHILD_EXPECT(ReadDevice(SnapshotDevice(info), kSize) == first);
            // Strict poison goes into the snapshot, never into the base.
            Bytes needed(info.bitmap_len, 0xFF);
            // Clearing byte 2 gives up units 16 to 23, so unit 17 read through the snapshot must
            // be poison.
            needed[2] = 0;  // units 16-23
            CHILD_EXPECT(driver.Bitmap(TROVCTL_NR_SET_EXPBITMAP, &needed) == 0);
            CHILD_EXPECT(IsPoison(ReadDevice(SnapshotDevice(info), kUnit, 17 * kUnit)));
            // The released clone becomes the base. Since the poison reached only the snapshot,
            // units 16 to 23 do not show as changed below.
            CHILD_EXPECT(driver.Release(0, 0x66) == 0);

            CHILD_EXPECT(WriteDevice(source.device(), Random(4096, 12), 300 * kUnit + 4096));
            // The write above falls in unit 300. This 8192-byte write starts 4096 bytes before
            // unit 600, so it touches units 599 and 600: exactly three changed units.
            CHILD_EXPECT(WriteDevice(source.device(), Random(8192, 13), 600 * kUnit - 4096));
            CHILD_EXPECT(driver.Take(&info, kSize) == 0);
            CHILD_EXPECT(info.mode == -2);
            Bytes changed(info.bitmap_len);
            CHILD_EXPECT(driver.Bitmap(TROVCTL_NR_GET_INCRBITMAP, &changed) == 0);
            Bytes expected(info.bitmap_len, 0);
            for (size_t u : {300, 599, 600}) expected[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
            CHILD_EXPECT(changed == expected);
            // Writes through the snapshot device of a clone.
            CHILD_EXPECT(WriteDevice(SnapshotDevice(info), Random(512, 14), 7 * kUnit));
            Bytes written(info.bitmap_len);
            CHILD_EXPECT(driver.Bitmap(TROVCTL_NR_GET_SNAPBITMAP, &written) == 0);
            Bytes seven(info.bitmap_len, 0);
            // 512 bytes at unit 7 set bit 7 of byte 0.
            seven[0] = 1u << 7;
            CHILD_EXPECT(written == seven);
            CHILD_EXPECT(driver.Release(1) == 0);
            return 0;
        }();
        std::string trace = trovtest::ReadFile(clone_state + "/trace");
        CHILD_EXPECT(trace.find("copy=clone") != std::string::npos);
        CHILD_EXPECT(trace.find("copy=copy") == std::string::npos);
        // Of 1,024 units only those the source wrote were read to compare.
        CHILD_EXPECT(trace.find("changed=3 shared=") != std::string::npos);
        size_t read_at = trace.find(" read=", trace.find("changed=3 shared="));
        // Skips the six characters of " read=" and parses the count of units read to compare,
        // which must be at most 8.
        CHILD_EXPECT(read_at != std::string::npos && atoi(trace.c_str() + read_at + 6) <= 8);
        Sh("umount " + Q(mnt));
        return result;
    });
    EXPECT_EQ(0, rc);
}

// The state directory on an xfs of 4 KiB sectors; sources of 512-byte and
// 4 KiB sectors, cloned there or copied from elsewhere: each snapshot device
// has its source's logical and physical block sizes, and its file system
// mounts from it.
struct BlockSizeCase {
    const char* name;
    const char* mkfs;
    unsigned sectors;       // the source's
    bool besideTheState;    // its backing file on the state's xfs (a clone)
    const char* options;    // mounting the snapshot beside its source
};

// Ext4 with 1 KiB blocks and xfs with 512-byte sectors are each tried both cloned and copied. The
// 4 KiB-sector source is only copied.
const BlockSizeCase kBlockSizeCases[] = {
    {"ext4_1k_clone", "mkfs.ext4 -q -F -b 1024", 512, true, "ro,noload"},
    {"ext4_1k_copy", "mkfs.ext4 -q -F -b 1024", 512, false, "ro,noload"},
    {"xfs_512_clone", "mkfs.xfs -q -f -s size=512", 512, true, "ro,nouuid,norecovery"},
    {"xfs_512_copy", "mkfs.xfs -q -f -s size=512", 512, false, "ro,nouuid,norecovery"},
    {"ext4_4k_4kdevice", "mkfs.ext4 -q -F -b 4096", 4096, false, "ro,noload"},
};

// Makes gtest print a row by its name.
void PrintTo(const BlockSizeCase& c, std::ostream* os) { *os << c.name; }

class SnapshotDeviceBlocks : public EmulatedDriver, public ::testing::WithParamInterface<BlockSizeCase> {};

TEST_P(SnapshotDeviceBlocks, AreTheSourcesWhateverHoldsTheState) {
    const BlockSizeCase c = GetParam();
    const std::string xfsimg = work / "state-xfs.img", mnt = work / "x";
    ASSERT_EQ(0, Sh("truncate -s 1G " + Q(xfsimg) + " && mkdir " + Q(mnt)));
    // The host loop device has 4096-byte sectors, and the state's xfs is made on it with a
    // matching sector size and with reflinks.
    SourceLoop host(xfsimg, 4096);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(0, Sh("mkfs.xfs -q -f -s size=4096 -m reflink=1 " + host.device() + " >/dev/null 2>&1"));
    int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(Sh("mount " + host.device() + " " + Q(mnt)) == 0);
        CHILD_EXPECT(ShOutput("blockdev --getss " + host.device()) == "4096\n");
        const std::string state = mnt + "/state";
        // besideTheState decides whether the backing file shares the state's xfs (a clone) or lies
        // in the work directory (a copy).
        const std::string image = c.besideTheState ? mnt + "/vol.img" : work / "vol.img";
        const std::string volmnt = work / "vol", snapmnt = work / "snap";
        CHILD_EXPECT(Sh("mkdir -p " + Q(state) + " " + Q(volmnt) + " " + Q(snapmnt) + " && truncate -s 320M " +
                        Q(image)) == 0);
        setenv(TROVCTLEMU_ENV, state.c_str(), 1);
        int result = [&] {
            SourceLoop source(image, c.sectors);
            CHILD_EXPECT(source.ok());
            CHILD_EXPECT(Sh(std::string(c.mkfs) + " " + source.device() + " >/dev/null 2>&1") == 0);
            CHILD_EXPECT(Sh("mount " + source.device() + " " + Q(volmnt) + " && head -c 300000 /dev/urandom > " +
                            Q(volmnt + "/data") + " && sync") == 0);
            const std::string digest = ShOutput("sha256sum < " + Q(volmnt + "/data"));
            Session driver(source.rdev());
            CHILD_EXPECT(driver.ok());
            volinfo info;
            // 320 MiB, the length of the truncated image.
            CHILD_EXPECT(driver.Take(&info, 320ll << 20) == 0);
            const std::string snap = SnapshotDevice(info);
            const std::string sizes = ShOutput("blockdev --getss --getpbsz " + source.device());
            // The source's logical and physical sizes both equal the row's sectors, and the
            // snapshot must report the same pair.
            CHILD_EXPECT(sizes == std::to_string(c.sectors) + "\n" + std::to_string(c.sectors) + "\n");
            CHILD_EXPECT(ShOutput("blockdev --getss --getpbsz " + snap) == sizes);
            CHILD_EXPECT(Sh("mount -o " + std::string(c.options) + " " + snap + " " + Q(snapmnt)) == 0);
            CHILD_EXPECT(ShOutput("sha256sum < " + Q(snapmnt + "/data")) == digest);
            CHILD_EXPECT(Sh("umount " + Q(snapmnt)) == 0);
            CHILD_EXPECT(driver.Release(0) == 0);
            CHILD_EXPECT(Sh("umount " + Q(volmnt)) == 0);
            return 0;
        }();
        // The variable is cleared before the state's file system is unmounted.
        unsetenv(TROVCTLEMU_ENV);
        Sh("umount " + Q(mnt));
        return result;
    });
    EXPECT_EQ(0, rc);
}

INSTANTIATE_TEST_SUITE_P(Rows, SnapshotDeviceBlocks, ::testing::ValuesIn(kBlockSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace test_trovctl_filesystems
