// End to end: the backup program from the client kit backs a volume up in
// full, then incrementally after edits, then verifies it; every recovery
// point is restored through its backing chain by qemu-img and judged by
// the file system's own checker, a file-by-file comparison with the volume
// at the snapshot and the oracle of its used blocks. One row per kind of
// file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chainchecks.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_chain {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using trovtest::BackupvolSandbox;
using trovtest::Quote;
using trovtest::ShOutput;
using e2e::Edit;
using e2e::ExpectGoodJob;
using e2e::ExpectOnlyChangedUnits;
using e2e::ExpectRestored;
using e2e::ExpectSessionFiles;
using e2e::Explain;
using e2e::Populate;
using e2e::WaitForFile;

namespace {

constexpr int kVolumeMib = 64;

const e2e::FsRow kRows[] = {
    {"ext2", "ext2", "mkfs.ext2 -q -F", "e2fsck -fn", "ro", voltest::Fs::Ext},
    {"ext3", "ext3", "mkfs.ext3 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "e2fsck -fn", "ro,noload",
     voltest::Fs::Ext},
    {"ext4", "ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "e2fsck -fn", "ro,noload",
     voltest::Fs::Ext},
};

class E2eChain : public ::testing::TestWithParam<e2e::FsRow> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

}  // namespace

TEST_P(E2eChain, FullIncrementalVerifyRestoreToTheVolumeAtEachSnapshot) {
    const e2e::FsRow& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", row, kVolumeMib);
        Populate(vol);

        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << Explain(full);
        ExpectGoodJob(full, 12015, "S0000000001");
        ASSERT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001"));
        const std::string fullCopy = ExpectRestored(job, vol, "S0000000001", atFull);
        JOB_RESULT record{};
        ASSERT_TRUE(full.Record(record));
        const voltest::UsedMap used = e2e::UsedBlocks(row, fullCopy);
        EXPECT_EQ(used.Count() * used.blockSize / 1024, record.protected_data);
        ExpectSessionFiles(job, vol, "S0000000001");
        EXPECT_THAT(trovtest::SplitLines(trovtest::ReadFile(job.NodeDirectory() + "/zel.sessions.cfg")),
                    ::testing::Contains("full=1"));
        EXPECT_EQ("", job.WhatIsLeft());

        Edit(vol);
        const auto atIncremental = vol.Manifest();
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, inc.status) << Explain(inc);
        ExpectGoodJob(inc, 12016, "S0000000002");
        const std::string incCopy = ExpectRestored(job, vol, "S0000000002", atIncremental);
        ExpectOnlyChangedUnits(job.Images("S0000000002").at(0), fullCopy, incCopy,
                               static_cast<uint64_t>(kVolumeMib) << 20);
        ExpectSessionFiles(job, vol, "S0000000002");
        EXPECT_EQ("", job.WhatIsLeft());

        const e2e::JobOutcome verify = job.Run(JOBTYPE_BACKUP_VERIFY, {&vol});
        ASSERT_EQ(0, verify.status) << Explain(verify);
        ExpectGoodJob(verify, 12017, "S0000000003");
        ExpectRestored(job, vol, "S0000000003", atIncremental);
        EXPECT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001", "S0000000002", "S0000000003"));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eChain, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<e2e::FsRow>& info) { return std::string(info.param.name); });

// Files excluded by a name pattern, asked as an incremental after a plain
// full: the exclusion list changed, so the job is a full one (12030); the
// recovery point lacks the files, the volume keeps them. The exclusion step
// mounts the snapshot: its device must take the volume's block size.
namespace {

void ExcludedFilesTurnAnIncrementalFull(const e2e::FsRow& row, int mib, e2e::StateOn state) {
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box, state);
        e2e::TestVolume vol(job, "vol", row, mib);
        Populate(vol);
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << Explain(full);

        vol.WriteFile("scratch.tmp", 70000, 7);
        vol.WriteFile("docs/notes.tmp", 9000, 8);
        vol.WriteFile("deep/a/b/c/cache.tmp", 300000, 9);
        vol.WriteFile("docs/keep.tmpx", 5000, 10);
        vol.Settle();
        const auto onVolume = vol.Manifest();
        std::map<std::string, std::string> expected;
        for (const auto& [path, digest] : onVolume) {
            if (path.size() < 4 || path.compare(path.size() - 4, 4, ".tmp") != 0) expected[path] = digest;
        }
        ASSERT_EQ(onVolume.size(), expected.size() + 3);

        const e2e::JobOutcome excluded =
            job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, {{"excludefiles", vol.mountPoint() + "/(*.tmp)"}});
        ASSERT_EQ(0, excluded.status) << Explain(excluded);
        EXPECT_THAT(excluded.InfoCodes(), ElementsAre(12029, 13003, 12011, 12030, 12015, 12019, 12020, 12012, 12021));
        EXPECT_THAT(excluded.Errors(), IsEmpty());
        EXPECT_THAT(excluded.activity, ::testing::Not(::testing::Contains(::testing::Field(&e2e::ActivityLine::code, 2035))))
            << excluded.debugLog;
        ExpectRestored(job, vol, "S0000000002", expected);
        EXPECT_EQ(onVolume, vol.Manifest()) << "the volume lost files";
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace

TEST(E2eExclusion, ExcludedFilesTurnAnIncrementalFullAndStayOnlyOnTheVolume) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    ExcludedFilesTurnAnIncrementalFull(kRows[2], kVolumeMib, e2e::StateOn::kTmpfs);
}

// The same with the emulation's state on an xfs of 4 KiB sectors, for
// volumes of 1 KiB blocks and of 512-byte sectors.
namespace {

struct ExclusionCase {
    const char* name;
    const e2e::FsRow* row;
    int mib;
};
inline void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.name; }

const ExclusionCase kExclusionCases[] = {
    {"ext4_1k_StateXfs", &e2e::kExt4OneKiBRow, kVolumeMib},
    {"xfs_512_StateXfs", &e2e::kXfs512Row, e2e::kXfsMib},
};

class E2eExclusionStateXfs : public ::testing::TestWithParam<ExclusionCase> {};

}  // namespace

TEST_P(E2eExclusionStateXfs, ExcludedFilesTurnAnIncrementalFullAndStayOnlyOnTheVolume) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    ExcludedFilesTurnAnIncrementalFull(*GetParam().row, GetParam().mib, e2e::StateOn::kXfs4k);
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eExclusionStateXfs, ::testing::ValuesIn(kExclusionCases),
                         [](const ::testing::TestParamInfo<ExclusionCase>& info) {
                             return std::string(info.param.name);
                         });

// No volume to back up, but the job backs up a database: the recovery point
// holds what the Oracle step writes and is saved. An advanced session
// (format 5, its recovery points in "ZIzire" also without compression and
// encryption) counts what the engine wrote into its size; this job has no
// job monitor to ask.
TEST(E2eOracle, WithoutVolumesTheOracleStepStillMakesARecoveryPoint) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root and namespaces";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        job.UseFormatLayout(5);
        const e2e::JobOutcome oracle = job.Run(JOBTYPE_BACKUP_FULL, {},
                                               {{"includevolumes", "/no-such-volume"},
                                                {"oracleuser", "oradba"},
                                                {"sessionformat", "1"}});
        ASSERT_EQ(0, oracle.status) << Explain(oracle);
        EXPECT_THAT(oracle.InfoCodes(), ::testing::Contains(12012));
        EXPECT_THAT(oracle.Errors(), IsEmpty());
        ASSERT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001"));
        const std::string point = job.SessionDirectory() + "/S0000000001";
        struct stat st;
        EXPECT_EQ(0, stat((point + "/ora_backup").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0755u, st.st_mode & 07777);
        EXPECT_THAT(trovtest::ReadFile(point + "/zel.rp"), ::testing::HasSubstr("state=closed"));
        EXPECT_TRUE(trovtest::Exists(point + "/SessionSize"));
        const std::vector<std::string> calls = box.Calls("RovErazi");
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("RovErazi '--jobscript' '" + box.places().jobscript + "'", calls[0]);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// The destination on the remote side of remote I/O (our stand-in, whose
// remote "/" is this machine's): the boot-recovery information is gathered
// locally, copied over and removed without a shell, and the job is good.
// Then a BackupVolumeList that cannot be flushed to disk there: the list is written
// before the recovery point is saved, so the job fails with nothing saved,
// nothing registered as a full session, no job result, and the snapshot
// released as failed (the next job is a full one again).
TEST(E2eRemote, RemoteDestinationAndAVolumeListThatCannotBeWritten) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", kRows[2], kVolumeMib);
        Populate(vol);
        const std::string config = job.Dir() + "/zelsvc.conf";
        box.env()["ZELSVC_STANDIN_CONFIG"] = config;
        box.env()["ZEL_ENABLE_RPC_BACKUP"] = "rpchost:7000";
        const std::string metadata = box.places().kit() + "/METADATA";

        trovtest::WriteFile(config, "root=/\n");
        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        ASSERT_EQ(0, full.status) << Explain(full);
        ExpectGoodJob(full, 12015, "S0000000001");
        ExpectRestored(job, vol, "S0000000001", atFull);
        EXPECT_FALSE(trovtest::Exists(metadata)) << "the local boot-recovery information stayed";
        EXPECT_THAT(box.Calls("trovsysinfo.pl"),
                    ::testing::Contains("trovsysinfo.pl '-d=" + metadata + "' '--jobscript' '" + box.places().jobscript + "'"));
        // What was gathered there went to the recovery point.
        EXPECT_TRUE(trovtest::Exists(job.NodeDirectory() + "/S0000000001/sysinfo.txt"));
        EXPECT_EQ("", job.WhatIsLeft());

        trovtest::WriteFile(config, "root=/\nfail_errno=5\nfail_ops=fsync\n");
        vol.WriteFile("docs/changed", 40000, 77);
        vol.Settle();
        const e2e::JobOutcome failed = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        EXPECT_EQ(255, failed.status) << Explain(failed);
        EXPECT_THAT(failed.debugLog, ::testing::HasSubstr("Failed to write BackupVolumeList entry. 5"));
        EXPECT_THAT(failed.debugLog, ::testing::HasSubstr("clear recovery point: S0000000002"));
        EXPECT_THAT(failed.InfoCodes(), ::testing::Not(::testing::Contains(12012)));
        ASSERT_FALSE(failed.Errors().empty());
        EXPECT_EQ(2003, failed.Errors().back().code);
        EXPECT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001"));
        EXPECT_THAT(trovtest::SplitLines(trovtest::ReadFile(job.NodeDirectory() + "/zel.sessions.cfg")),
                    ::testing::Contains("full=1"));
        EXPECT_EQ("", failed.jobResult);
        EXPECT_FALSE(trovtest::Exists(metadata));
        EXPECT_EQ("", job.WhatIsLeft());

        trovtest::WriteFile(config, "root=/\n");
        const e2e::JobOutcome again = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol});
        ASSERT_EQ(0, again.status) << Explain(again);
        EXPECT_THAT(again.InfoCodes(), ::testing::Contains(12016)) << "the failed full left the base alone";
        EXPECT_EQ("", job.WhatIsLeft());
    });
}


// The copy-on-write directory lies on a small volume that fills up while
// the job copies: the space monitor cancels the job, which then writes no
// result message and leaves no recovery point; the monitor thread is
// stopped and joined before the job monitor goes (the program ends
// normally, nothing left behind).
TEST(E2eSpaceMonitor, ACopyOnWriteVolumeFillingUpCancelsTheJob) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", kRows[2], kVolumeMib);
        e2e::TestVolume cow(job, "cow", kRows[2], 320);
        Populate(vol);
        const std::string hold = job.Dir() + "/hold";
        ASSERT_EQ(0, mkdir(hold.c_str(), 0755));
        box.env()["TROV_ZEL_FAULTS"] = "hold_write=3,hold_dir=" + hold;

        e2e::JobOutcome cancelled;
        std::thread run([&] {
            cancelled = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, {{"snapshotcowpath", cow.mountPoint()}});
        });
        const bool held = WaitForFile(hold + "/held-3", 120);
        if (held) {
            // Leave about 40 MiB: below the monitor's 100 MiB.
            const std::string avail = ShOutput("df --output=avail -B1 " + Quote(cow.mountPoint()) + " | tail -1");
            const long long fill = std::stoll(avail) - (40LL << 20);
            EXPECT_EQ(0, trovtest::Sh("fallocate -l " + std::to_string(fill) + " " + Quote(cow.mountPoint() + "/filler")));
            const std::string log = box.places().logs() + "/trov-job-1.log";
            for (int i = 0; i < 200 && trovtest::ReadFile(log).find("cancel the job") == std::string::npos; ++i) {
                usleep(50000);
            }
        }
        trovtest::WriteFile(hold + "/release-3", "");
        run.join();
        ASSERT_TRUE(held) << "the engine never held the write";
        EXPECT_EQ(255, cancelled.status) << Explain(cancelled);
        EXPECT_THAT(cancelled.debugLog, ::testing::HasSubstr("has not enough space, cancel the job"));
        EXPECT_THAT(cancelled.InfoCodes(), ::testing::Not(::testing::Contains(12012)));
        for (const e2e::ActivityLine& line : cancelled.Errors()) EXPECT_NE(2003, line.code) << line.text;
        EXPECT_THAT(job.RecoveryPoints(), IsEmpty());
        EXPECT_EQ("", cancelled.jobResult);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_chain
