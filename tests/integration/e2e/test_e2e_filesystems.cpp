// End to end on the other file systems the program backs up: xfs, btrfs and
// reiserfs volumes backed up in full, then incrementally after edits, then
// verified; every recovery point restored through its backing chain by
// qemu-img and judged by the file system's own checker, a file-by-file
// comparison with the volume at the snapshot and the oracle of its used
// blocks (xfs_db, btrfs dump-tree, debugreiserfs). A row whose file system
// this kernel cannot mount is skipped with the reason: the program backs
// up mounted volumes only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chainchecks.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_filesystems {

using ::testing::ElementsAre;
using trovtest::BackupvolSandbox;

namespace {

struct FsCase {
    e2e::FsRow row;
    int mib;  // the volume's size: mkfs.xfs makes nothing below 300 MB
    e2e::StateOn state = e2e::StateOn::kTmpfs;
    const char* name = nullptr;  // the row's name, when not the file system row's
};

inline void PrintTo(const FsCase& c, std::ostream* os) { *os << (c.name ? c.name : c.row.name); }

using e2e::kXfsCheck;

const FsCase kCases[] = {
    {{"xfs", "xfs", "mkfs.xfs -q -f", kXfsCheck, "ro,nouuid", voltest::Fs::Xfs}, e2e::kXfsMib},
    // The emulation's state (and the volumes' images) on an xfs of 4 KiB
    // sectors: the snapshot devices of volumes of smaller blocks still
    // take the volumes' block sizes.
    {e2e::kXfs512Row, e2e::kXfsMib, e2e::StateOn::kXfs4k, "xfs_512_StateXfs"},
    {e2e::kExt4OneKiBRow, 64, e2e::StateOn::kXfs4k, "ext4_1k_StateXfs"},
    // A restored copy of a mounted btrfs has the volume's fsid; the kernel
    // mounts such a copy under a temporary fsid, which fails on a loop
    // device it has seen before ("superblock fsid doesn't match fsid of
    // fs_devices"): the copy's files are taken out by btrfs restore.
    {{"btrfs", "btrfs", "mkfs.btrfs -q -f", "btrfs check --readonly", "ro", voltest::Fs::Btrfs, "btrfs restore -S"},
     256},
    {{"reiserfs", "reiserfs", "mkreiserfs -q -f", "reiserfsck --check --yes -q", "ro", voltest::Fs::Reiser}, 64},
};

// True when the running kernel can mount the type.
bool KernelMounts(const std::string& fstype) {
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile("/proc/filesystems"))) {
        const size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == fstype) return true;
    }
    return false;
}

class E2eFileSystems : public ::testing::TestWithParam<FsCase> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
        if (!KernelMounts(GetParam().row.fstype))
            GTEST_SKIP() << "this kernel cannot mount " << GetParam().row.fstype
                         << " (not in /proc/filesystems), and the program backs up mounted volumes only";
    }
};

}  // namespace

TEST_P(E2eFileSystems, FullIncrementalVerifyRestoreToTheVolumeAtEachSnapshot) {
    const FsCase& c = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box, c.state);
        e2e::TestVolume vol(job, "vol", c.row, c.mib);
        e2e::Populate(vol);

        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << e2e::Explain(full);
        e2e::ExpectGoodJob(full, 12015, "S0000000001");
        ASSERT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001"));
        const std::string fullCopy = e2e::ExpectRestored(job, vol, "S0000000001", atFull);
        JOB_RESULT record{};
        ASSERT_TRUE(full.Record(record));
        const voltest::UsedMap used = e2e::UsedBlocks(c.row, fullCopy);
        EXPECT_EQ(used.Count() * used.blockSize / 1024, record.protected_data);
        e2e::ExpectSessionFiles(job, vol, "S0000000001");
        if (c.state == e2e::StateOn::kXfs4k) {
            // Cloned on the xfs, and read through a device of the volume's
            // 512-byte sectors, not the xfs's 4 KiB ones.
            const std::string trace = trovtest::ReadFile(box.places().emu + "/trace");
            EXPECT_THAT(trace, ::testing::ContainsRegex("TAKE_SNAPSHOT .* block_size=512 .*copy=clone")) << trace;
            EXPECT_THAT(trace, ::testing::Not(::testing::HasSubstr("block_size=4096"))) << trace;
        }
        EXPECT_THAT(trovtest::SplitLines(trovtest::ReadFile(job.NodeDirectory() + "/zel.sessions.cfg")),
                    ::testing::Contains("full=1"));
        EXPECT_EQ("", job.WhatIsLeft());

        e2e::Edit(vol);
        const auto atIncremental = vol.Manifest();
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, inc.status) << e2e::Explain(inc);
        e2e::ExpectGoodJob(inc, 12016, "S0000000002");
        const std::string incCopy = e2e::ExpectRestored(job, vol, "S0000000002", atIncremental);
        e2e::ExpectOnlyChangedUnits(job.Images("S0000000002").at(0), fullCopy, incCopy,
                                    static_cast<uint64_t>(c.mib) << 20);
        e2e::ExpectSessionFiles(job, vol, "S0000000002");
        EXPECT_EQ("", job.WhatIsLeft());

        const e2e::JobOutcome verify = job.Run(JOBTYPE_BACKUP_VERIFY, {&vol});
        ASSERT_EQ(0, verify.status) << e2e::Explain(verify);
        e2e::ExpectGoodJob(verify, 12017, "S0000000003");
        e2e::ExpectRestored(job, vol, "S0000000003", atIncremental);
        EXPECT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001", "S0000000002", "S0000000003"));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eFileSystems, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FsCase>& info) {
                             return std::string(info.param.name ? info.param.name : info.param.row.name);
                         });

}  // namespace test_e2e_filesystems
