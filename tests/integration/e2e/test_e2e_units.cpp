// End to end with snapshot drivers whose unit is smaller than the 64 KiB
// spans the writers copy (the emulation's size4bit setting): a full, an
// incremental after edits and a verify, with the synchronous writer and
// with the asynchronous one (a job with compression); every recovery point
// restored through its backing chain by qemu-img must hold the files of the
// volume at its snapshot. An unchanged used block beside a changed one in a
// copied span must never reach an image as zeros.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "chainchecks.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_units {

using ::testing::ElementsAre;
using trovtest::BackupvolSandbox;
using e2e::Edit;
using e2e::ExpectGoodJob;
using e2e::ExpectRestored;
using e2e::Explain;
using e2e::Populate;

namespace {

constexpr int kVolumeMib = 64;

struct UnitRow {
    const char* name;
    uint32_t unit;  // the driver's unit in bytes
    bool async;     // the asynchronous writer (the job compresses)
    e2e::FsRow fs;
};
void PrintTo(const UnitRow& row, std::ostream* os) { *os << row.name; }

const e2e::FsRow& kExt4 = e2e::kExt4FourKiBRow;
const e2e::FsRow kExt2OneKiB = {"ext2", "ext2", "mkfs.ext2 -q -F -b 1024", "e2fsck -fn", "ro", voltest::Fs::Ext};

const UnitRow kUnitRows[] = {
    {"sync_4k", 4096, false, kExt4},
    {"async_4k", 4096, true, kExt4},
    {"sync_16k_ext2_1k", 16384, false, kExt2OneKiB},
    {"async_32k", 32768, true, kExt4},
};

class E2eSmallUnits : public ::testing::TestWithParam<UnitRow> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

}  // namespace

TEST_P(E2eSmallUnits, FullIncrementalVerifyRestoreToTheVolumeAtEachSnapshot) {
    const UnitRow& row = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        trovtest::WriteFile(box.places().emu + "/settings", "strict=1\nsize4bit=" + std::to_string(row.unit) + "\n");
        e2e::TestVolume vol(job, "vol", row.fs, kVolumeMib);
        Populate(vol);
        std::map<std::string, std::string> keys;
        if (row.async) keys["compression"] = "1";

        const auto atFull = vol.Manifest();
        const e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys);
        ASSERT_EQ(0, full.status) << Explain(full);
        ExpectGoodJob(full, 12015, "S0000000001");
        EXPECT_THAT(full.debugLog, ::testing::HasSubstr(row.async ? "ASYNC WRITE IS ENABLED" : "ASYNC WRITE IS DISABLED"));
        EXPECT_THAT(trovtest::ReadFile(box.places().emu + "/trace"), ::testing::HasSubstr("size4bit=" + std::to_string(row.unit)));
        const std::string fullCopy = ExpectRestored(job, vol, "S0000000001", atFull);

        // Small edits scattered over the volume: changed units next to
        // unchanged used blocks in the same span.
        Edit(vol);
        const auto atIncremental = vol.Manifest();
        const e2e::JobOutcome inc = job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}, keys);
        ASSERT_EQ(0, inc.status) << Explain(inc);
        ExpectGoodJob(inc, 12016, "S0000000002");
        const std::string incCopy = ExpectRestored(job, vol, "S0000000002", atIncremental);
        // Whole spans of the changes, no more.
        e2e::ExpectOnlyChangedUnits(job.Images("S0000000002").at(0), fullCopy, incCopy,
                                    static_cast<uint64_t>(kVolumeMib) << 20);

        const e2e::JobOutcome verify = job.Run(JOBTYPE_BACKUP_VERIFY, {&vol}, keys);
        ASSERT_EQ(0, verify.status) << Explain(verify);
        ExpectGoodJob(verify, 12017, "S0000000003");
        ExpectRestored(job, vol, "S0000000003", atIncremental);
        EXPECT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001", "S0000000002", "S0000000003"));
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eSmallUnits, ::testing::ValuesIn(kUnitRows),
                         [](const ::testing::TestParamInfo<UnitRow>& info) { return std::string(info.param.name); });

}  // namespace test_e2e_units
