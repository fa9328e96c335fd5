// trovimage verify on the recovery points of real jobs, for each file system
// and block size the whole-job suite backs up: a full and an incremental
// recovery point are verified clean, then damaged one way at a time (a
// flipped byte in a cluster the image stores, a cluster gone from its
// table, the parent image gone) and each damage is reported, then put back
// and verified clean again.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "chainchecks.h"
#include "qcow2peek.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_imageverify {

using trovtest::BackupvolSandbox;
using trovtest::Quote;

namespace {

struct Row {
    e2e::FsRow row;
    int mib;
};

inline void PrintTo(const Row& r, std::ostream* os) { *os << r.row.name; }

const Row kRows[] = {
    // mkfs.ext4 makes 1 KiB blocks below 512 MiB: block 0 lies ahead of the bitmap.
    {{"ext4_1k", "ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "e2fsck -fn", "ro,noload",
      voltest::Fs::Ext},
     64},
    {{"ext4_4k", "ext4", "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0", "e2fsck -fn",
      "ro,noload", voltest::Fs::Ext},
     64},
    {{"ext2_1k", "ext2", "mkfs.ext2 -q -F", "e2fsck -fn", "ro", voltest::Fs::Ext}, 64},
    {{"xfs", "xfs", "mkfs.xfs -q -f", "xfs_repair -n -f", "ro,nouuid", voltest::Fs::Xfs}, 320},
    {{"btrfs", "btrfs", "mkfs.btrfs -q -f", "btrfs check --readonly", "ro", voltest::Fs::Btrfs, "btrfs restore -S"},
     256},
    {{"reiserfs", "reiserfs", "mkreiserfs -q -f", "reiserfsck --check --yes -q", "ro", voltest::Fs::Reiser}, 64},
};

bool KernelMounts(const std::string& fstype) {
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile("/proc/filesystems"))) {
        const size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == fstype) return true;
    }
    return false;
}

trovtest::ShResult Verify(const std::string& point) {
    return trovtest::ShCapture("timeout 300 " + Quote(trovtest::BuildDir() + "/bin/trovimage") + " verify " +
                               Quote(point) + " 2>&1");
}

class E2eImageVerify : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
        if (!KernelMounts(GetParam().row.fstype))
            GTEST_SKIP() << "this kernel cannot mount " << GetParam().row.fstype
                         << " (not in /proc/filesystems), and the program backs up mounted volumes only";
    }
};

// Damages files with damage, expects verify of each point to report text,
// puts the files back and expects the points verified again.
void ExpectReported(const e2e::WholeJob& job, const std::vector<std::string>& files,
                    const std::function<void()>& damage, const std::vector<std::string>& points,
                    const std::string& text) {
    std::vector<std::string> saved;
    for (const std::string& f : files) saved.push_back(trovtest::ReadFile(f));
    damage();
    for (const std::string& p : points) {
        const trovtest::ShResult r = Verify(job.NodeDirectory() + "/" + p);
        EXPECT_EQ(1, r.status) << p << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find("PROBLEMS FOUND")) << p << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(text)) << p << ", looked for \"" << text << "\": " << r.output;
    }
    for (size_t i = 0; i < files.size(); ++i) trovtest::WriteFile(files[i], saved[i]);
    for (const std::string& p : points) e2e::ExpectVerified(job, p);
}

}  // namespace

TEST_P(E2eImageVerify, GoodRecoveryPointsVerifyAndEveryDamageIsReported) {
    const Row& r = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", r.row, r.mib);
        e2e::Populate(vol);
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << e2e::Explain(full);
        e2e::Edit(vol);
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, inc.status) << e2e::Explain(inc);
        e2e::ExpectVerified(job, "S0000000001");
        e2e::ExpectVerified(job, "S0000000002");

        const std::string s1 = job.Images("S0000000001").at(0), s2 = job.Images("S0000000002").at(0);
        const std::vector<uint64_t> own1 = trovtest::Qcow2OwnClusters(s1), own2 = trovtest::Qcow2OwnClusters(s2);
        ASSERT_FALSE(own1.empty());
        ASSERT_FALSE(own2.empty());

        // A flipped byte in the middle of the full image's last data cluster.
        const uint64_t host = trovtest::Qcow2Locate(s1, own1.back()).host;
        ExpectReported(job, {s1}, [&] { trovtest::FlipByteAt(s1, host + 32768); }, {"S0000000001"},
                       "cluster " + std::to_string(own1.back()) + " (byte " + std::to_string(own1.back() * 65536) +
                           ") of " + s1 + " does not match its checksum");
        // A cluster of the incremental image gone from its L2 table.
        const uint64_t entry = trovtest::Qcow2Locate(s2, own2.front()).l2Entry;
        ExpectReported(job, {s2}, [&] { trovtest::WriteBE64At(s2, entry, 0); }, {"S0000000002"},
                       "cluster " + std::to_string(own2.front()) + " (byte " + std::to_string(own2.front() * 65536) +
                           ") of " + s2 + " is missing");
        // The incremental image's parent gone.
        ExpectReported(job, {s1}, [&] { ASSERT_EQ(0, unlink(s1.c_str())); }, {"S0000000002"},
                       "S0000000001/" + s1.substr(s1.rfind('/') + 1) + ": No such file or directory");
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eImageVerify, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.row.name); });

}  // namespace test_e2e_imageverify
