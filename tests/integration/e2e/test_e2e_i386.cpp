// End to end with the deliverable's architecture: the i386 backup program
// from the i386 build's client kit backs an ext4 volume up in full, then
// incrementally after edits, then verifies it; each recovery point restores
// through qemu-img to the volume at its snapshot, and the job-result records
// read the same as the x86-64 program's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "trovimage.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_i386 {

using ::testing::ElementsAre;
using trovtest::BackupvolSandbox;
using trovtest::Quote;

namespace {

constexpr int kVolumeMib = 64;

std::string I386Kit() {
    const std::string kit =
        sizeof(void*) == 4 ? trovtest::BuiltClientKit() : trovtest::SourceDir() + "/build-i386/linux-trov-client";
    return trovtest::Exists(kit + "/trovbackupvol") ? kit : "";
}

std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// A good job of the type: its codes, its record, its recovery point restored
// to files, clean for e2fsck; the restored copy's path.
std::string ExpectGood(e2e::WholeJob& job, const e2e::TestVolume& vol, const e2e::JobOutcome& out, int typeCode,
                       const std::string& point, const std::map<std::string, std::string>& files) {
    EXPECT_EQ(0, out.status) << out.err << "\n"
                             << out.debugLog.substr(out.debugLog.size() > 4000 ? out.debugLog.size() - 4000 : 0);
    EXPECT_THAT(out.InfoCodes(), ElementsAre(13003, 12011, typeCode, 12019, 12020, 12012, 12021));
    EXPECT_THAT(out.Errors(), ::testing::IsEmpty());
    JOB_RESULT record{};
    EXPECT_TRUE(out.Record(record));
    EXPECT_EQ(point, Text(record.sessionNo, sizeof record.sessionNo));
    EXPECT_EQ(36u, Text(record.sessionGuid, sizeof record.sessionGuid).size());
    const std::string raw = job.Restore(point);
    const trovtest::ShResult check = trovtest::ShCapture(std::string(vol.row().check) + " " + Quote(raw) + " 2>&1");
    EXPECT_EQ(0, check.status) << point << ": " << check.output;
    EXPECT_EQ(files, job.RestoredFiles(vol, raw)) << point;
    EXPECT_EQ("", e2e::PoisonedUsedBlocks(vol.row(), raw)) << point;
    const voltest::UsedMap used = e2e::UsedBlocks(vol.row(), raw);
    EXPECT_EQ(used.Count() * used.blockSize / 1024, record.protected_data) << point;
    EXPECT_EQ("", job.WhatIsLeft());
    return raw;
}

}  // namespace

// The chain with the emulation's state where the test asks for it.
static void RunTheChain(e2e::StateOn state) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    const std::string kit = I386Kit();
    if (kit.empty()) GTEST_SKIP() << "the i386 build is not there (make build-i386)";
    ASSERT_THAT(trovtest::ShOutput("file -L " + Quote(kit + "/trovbackupvol")), ::testing::HasSubstr("32-bit"));
    trovtest::RunBackupvolSandbox(
        [&](BackupvolSandbox& box) {
            e2e::WholeJob job(box, state);
            e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
            for (unsigned i = 0; i < 30; ++i) {
                vol.WriteFile((i % 2 ? "docs/f" : "data/sub/f") + std::to_string(i), 2000 + i * 4099, i + 1);
            }
            vol.WriteFile("data/large.bin", 5 << 20, 50);
            vol.Settle();

            const auto atFull = vol.Manifest();
            ExpectGood(job, vol, job.Run(JOBTYPE_BACKUP_FULL, {&vol}), 12015, "S0000000001", atFull);
            // The point-in-time copy is made with the volume frozen, by the
            // emulation's helper of this machine's own architecture (under
            // qemu-user the i386 program's own freeze request is refused).
            const std::string trace = trovtest::ReadFile(box.places().emu + "/trace");
            EXPECT_THAT(trace, ::testing::ContainsRegex("TAKE_SNAPSHOT .*by=helper frozen=.* => 0")) << trace;

            vol.WriteFile("docs/f1", 30000, 101);
            vol.WriteFile("new/added.bin", 400000, 102);
            vol.Remove("data/sub/f4");
            vol.Settle();
            const auto atIncremental = vol.Manifest();
            ExpectGood(job, vol, job.Run(JOBTYPE_BACKUP_INCREMENTAL, {&vol}), 12016, "S0000000002", atIncremental);
            // The incremental image holds far less than the volume's used data.
            uint64_t own = 0;
            for (const auto& [offset, length] : e2e::OwnRanges(job.Images("S0000000002").at(0))) own += length;
            EXPECT_LT(own, 4u << 20);

            ExpectGood(job, vol, job.Run(JOBTYPE_BACKUP_VERIFY, {&vol}), 12017, "S0000000003", atIncremental);
            EXPECT_THAT(job.RecoveryPoints(), ElementsAre("S0000000001", "S0000000002", "S0000000003"));
        },
        kit);
}

TEST(E2eI386, TheI386ProgramRunsAFullIncrementalVerifyChain) { RunTheChain(e2e::StateOn::kTmpfs); }

// The same with the emulation's state and the volume's image on an xfs of
// 4 KiB sectors with reflinks: each take is a clone there.
TEST(E2eI386, TheI386ProgramRunsTheChainWithTheStateOnAnXfsOfReflinks) { RunTheChain(e2e::StateOn::kXfs4k); }

}  // namespace test_e2e_i386
