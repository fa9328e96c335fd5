// End to end on the job's settings and its ways to end: the copy-on-write
// directory on a btrfs volume, the snapshot driver's parameters and
// asynchronous writing from the environment, an SMB share as the session
// location (type 6) with its port, the free-space warning, and the result
// messages of jobs that end without space (2017), without the destination
// (112: 2027, on a server 2037; 13: 2027), with a full de-duplication hash
// store (2039), and a good job whose snapshots stay busy at release (2043).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "chainchecks.h"
#include "mountstandins.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_jobpaths {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using trovtest::BackupvolSandbox;
using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::ShOutput;
using e2e::Explain;
using e2e::Populate;

namespace {

constexpr int kVolumeMib = 64;

const e2e::FsRow kBtrfsRow = {"btrfs", "btrfs", "mkfs.btrfs -q -f", "btrfs check --readonly", "ro",
                              voltest::Fs::Btrfs, "btrfs restore -S"};

std::vector<int> ErrorCodes(const e2e::JobOutcome& out) {
    std::vector<int> codes;
    for (const e2e::ActivityLine& line : out.Errors()) codes.push_back(line.code);
    return codes;
}

// The warnings of a job but the one of a machine whose "/" the job leaves
// out (2006).
std::vector<int> WarningCodes(const e2e::JobOutcome& out) {
    std::vector<int> codes;
    for (const e2e::ActivityLine& line : out.activity)
        if (line.type == 3 && line.code != 2006) codes.push_back(line.code);
    return codes;
}

void RequireRoot() {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
}

}  // namespace

// A copy-on-write directory on btrfs (whose snapshots the driver cannot
// keep there) is replaced by the recovery point's directory on the
// destination; the job is good and its recovery point whole.
TEST(E2eJobPaths, CowDirectoryOnBtrfsMovesToTheRecoveryPoint) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        e2e::TestVolume cow(job, "cow", kBtrfsRow, 128);
        Populate(vol);
        const std::string cowDir = cow.mountPoint() + "/cow";
        ASSERT_EQ(0, mkdir(cowDir.c_str(), 0755));
        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, {{"snapshotcowpath", cowDir}});
        ASSERT_EQ(0, full.status) << Explain(full);
        // The btrfs volume is mounted but not backed up (12014).
        e2e::ExpectGoodJob(full, {12014, 13003, 12011, 12015, 12019, 12020, 12012, 12021}, "S0000000001");
        EXPECT_THAT(full.debugLog, HasSubstr(cowDir + " is on btrfs, reset it to network path: " + job.NodeDirectory()));
        EXPECT_THAT(full.debugLog, HasSubstr("Now cow path is: " + job.NodeDirectory() + "/S0000000001"));
        e2e::ExpectRestored(job, vol, "S0000000001", atFull);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// The driver's queue depths and throughput from the environment (a
// throughput that is no number gives 0), else their defaults; asynchronous
// writing on with an option block, off when TROV_CLOSE_ASYNC_WRITE is set,
// even empty.
TEST(E2eJobPaths, DriverParametersAndAsyncWriteFromTheEnvironment) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        const std::string ctlparas = box.places().emu + "/ctlparas";
        const std::map<std::string, std::string> compressed = {{"compression", "1"}};

        box.env()["TROV_BU_QUEUE_DEPTH"] = "64";
        box.env()["TROV_PRE_BU_QUEUE_DEPTH"] = "32";
        box.env()["TROV_THROUGHPUT"] = "fast";
        const e2e::JobOutcome tuned = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, compressed);
        ASSERT_EQ(0, tuned.status) << Explain(tuned);
        const auto tunedParas = trovtest::SplitLines(ReadFile(ctlparas));
        EXPECT_THAT(tunedParas, Contains("queue_depth=64"));
        EXPECT_THAT(tunedParas, Contains("pre_queue_depth=32"));
        EXPECT_THAT(tunedParas, Contains("throughput=0"));
        EXPECT_THAT(tuned.debugLog, HasSubstr("ASYNC WRITE IS ENABLED."));

        for (const char* name : {"TROV_BU_QUEUE_DEPTH", "TROV_PRE_BU_QUEUE_DEPTH", "TROV_THROUGHPUT"})
            box.env()[name] = std::nullopt;
        box.env()["TROV_CLOSE_ASYNC_WRITE"] = "";
        vol.WriteFile("docs/second", 30000, 2);
        vol.Settle();
        const auto atSecond = vol.Manifest();
        const e2e::JobOutcome plain = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, compressed);
        ASSERT_EQ(0, plain.status) << Explain(plain);
        e2e::ExpectGoodJob(plain, 12016, "S0000000002");
        const auto plainParas = trovtest::SplitLines(ReadFile(ctlparas));
        EXPECT_THAT(plainParas, Contains("queue_depth=4096"));
        EXPECT_THAT(plainParas, Contains("pre_queue_depth=3072"));
        EXPECT_THAT(plainParas, Contains("throughput=120"));
        EXPECT_THAT(plain.debugLog, HasSubstr("ASYNC WRITE IS DISABLED."));
        e2e::ExpectRestored(job, vol, "S0000000002", atSecond);
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// A session location of type 6: the SMB share of the job's SMB server is
// mounted (the mount programs are stand-ins that mount a tmpfs) with the
// server's port, which the job exports as TROV_SMBD_PORT; the job is good.
TEST(E2eJobPaths, SmbShareSessionLocationTypeSixMountsWithItsPort) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        trovtest::MountStandins standins(job.Dir());
        box.env()["PATH"] = standins.binDir() + ":" + box.env()["PATH"].value_or("/usr/bin:/bin");
        box.env()["TROV_STANDIN_DIR"] = standins.stateDir();
        const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol},
                                            {{"sessionlocationtype", "6"},
                                             {"smbd_server", "smb1"},
                                             {"smbd_share_name", "bk"},
                                             {"smbd_port", "4455"},
                                             {"smbd_username", "backup"}});
        ASSERT_EQ(0, out.status) << Explain(out);
        e2e::ExpectGoodJob(out, 12015, "S0000000001");
        std::vector<std::string> mounts;
        for (const char* prog : {"mount", "mount.cifs"})
            for (const trovtest::StandinCall& call : standins.Calls(prog)) {
                std::string line;
                for (const std::string& a : call.args) line += a + " ";
                mounts.push_back(line);
            }
        ASSERT_FALSE(mounts.empty());
        EXPECT_THAT(mounts.front(), HasSubstr("//smb1/bk"));
        EXPECT_THAT(mounts.front(), HasSubstr(",port=4455"));
        EXPECT_THAT(mounts.front(), HasSubstr("username=backup"));
        EXPECT_THAT(standins.Calls("umount"), Not(IsEmpty()));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// A destination too small for the job: the free-space check warns (3008)
// and the job goes on, until the engine's writes find no space: 28 ends
// the job with 2017, its recovery point deleted.
TEST(E2eJobPaths, NoSpaceLeftWarnsThenEndsWith2017) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        ASSERT_EQ(0, trovtest::Sh("mount -t tmpfs -o size=3m e2edest " + Quote(job.Destination())));
        const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        EXPECT_EQ(28, out.status) << Explain(out);
        EXPECT_THAT(WarningCodes(out), ElementsAre(3008));
        EXPECT_THAT(ErrorCodes(out), ElementsAre(2017));
        EXPECT_THAT(out.InfoCodes(), Not(Contains(12012)));
        EXPECT_EQ("", out.jobResult);
        EXPECT_THAT(job.RecoveryPoints(), IsEmpty());
        EXPECT_EQ("", job.WhatIsLeft());
        trovtest::Sh("umount " + Quote(job.Destination()));
    });
}

namespace {

struct EndRow {
    const char* name;
    int format;                 // 2 plain, 3 server, 4 de-duplicating store
    bool compression;           // an option block (and so asynchronous writing on formats 2 and 5)
    const char* faults;         // the engine's fault switches
    int status;                 // exit status
    std::vector<int> errors;    // error messages in order
};

void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

const EndRow kEndRows[] = {
    // The destination went away (its share or server no longer answers);
    // on a server the message names the server.
    {"Unreachable112Plain", 2, true, "write_fail=3:112", 112, {2027}},
    {"Unreachable112Format3", 3, false, "write_fail=3:112", 112, {2037}},
    {"AccessDenied13", 2, false, "write_fail=3:13", 13, {2027}},
    {"DedupHashFull2039Format4", 4, false, "write_fail=3:2039", 2039 & 0xff, {2039}},
};

class E2eJobEnds : public ::testing::TestWithParam<EndRow> {};

}  // namespace

// A job whose engine fails in the way of each row ends with that result and
// its result message; its recovery point is deleted, nothing stays.
TEST_P(E2eJobEnds, ResultMessageOfTheEnd) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    const EndRow& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        job.UseFormatLayout(row.format);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        std::map<std::string, std::string> keys;
        if (row.format == 3 || row.format == 4) keys["rpsserver"] = "rps.e2e.test";
        if (row.format == 4) keys["dsenablededup"] = "1";
        if (row.compression) keys["compression"] = "1";
        box.env()["TROV_ZEL_FAULTS"] = row.faults;
        const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
        EXPECT_EQ(row.status, out.status) << Explain(out);
        EXPECT_EQ(row.errors, ErrorCodes(out)) << Explain(out);
        if (row.format == 3 && !out.Errors().empty()) {
            EXPECT_THAT(out.Errors().back().text, HasSubstr("rps.e2e.test"));
        }
        EXPECT_THAT(out.InfoCodes(), Not(Contains(12012)));
        EXPECT_EQ("", out.jobResult);
        EXPECT_THAT(job.RecoveryPoints(), IsEmpty());
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eJobEnds, ::testing::ValuesIn(kEndRows),
                         [](const ::testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// Snapshots that stay busy at their release: the job warns (2043) and
// stays good; its recovery point is whole.
TEST(E2eJobPaths, BusySnapshotsAtReleaseWarn2043AndTheJobStaysGood) {
    RequireRoot();
    if (::testing::Test::IsSkipped()) return;
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        Populate(vol);
        trovtest::WriteFile(box.places().emu + "/faults", "release_busy=1\n");
        const auto atFull = vol.Manifest();
        const e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
        trovtest::WriteFile(box.places().emu + "/faults", "");
        ASSERT_EQ(0, out.status) << Explain(out);
        EXPECT_THAT(WarningCodes(out), ElementsAre(2043));
        e2e::ExpectGoodJob(out, 12015, "S0000000001");
        e2e::ExpectRestored(job, vol, "S0000000001", atFull);
    });
}

}  // namespace test_e2e_jobpaths
