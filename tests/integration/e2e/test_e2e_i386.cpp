// End to end with the deliverable's architecture: the i386 backup program
// from the i386 build's client kit backs an ext4 volume up in full, then
// incrementally after edits, then verifies it; each recovery point restores
// through qemu-img to the volume at its snapshot, and the job-result records
// read the same as the x86-64 program's. A compressed job of the i386
// program, cancelled while its copy runs, ends as cancelled and gives
// everything back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "jobwitness.h"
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

// SigBlk of a /proc status file ("" when it cannot be read).
std::string BlockedIn(const std::string& status) {
    for (const std::string& line : trovtest::SplitLines(trovtest::Exists(status) ? trovtest::ReadFile(status) : "")) {
        if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "";
}

// The threads of process pid that let one of the job's signals through
// ("tid:SigBlk" words); empty when every thread blocks them all.
std::string ThreadsLettingJobSignalsThrough(pid_t pid) {
    uint64_t job = 0;
    for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGTSTP, SIGHUP}) job |= uint64_t{1} << (sig - 1);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string through;
    for (const std::string& tid : trovtest::SplitLines(trovtest::ShOutput("ls " + Quote(tasks)))) {
        const std::string blocked = BlockedIn(tasks + "/" + tid + "/status");
        if (blocked.empty()) continue;  // the thread has ended
        if ((std::stoull(blocked, nullptr, 16) & job) != job) through += tid + ":" + blocked + " ";
    }
    return through;
}

}  // namespace

// The i386 kit, or empty with the reason to skip in why.
static std::string KitOrSkip(std::string& why) {
    if (!trovtest::IsRoot()) {
        why = "needs root, namespaces and loop devices";
        return "";
    }
    const std::string kit = I386Kit();
    if (kit.empty()) why = "the i386 build is not there (make build-i386)";
    return kit;
}

// The chain with the emulation's state where the test asks for it.
static void RunTheChain(e2e::StateOn state) {
    std::string why;
    const std::string kit = KitOrSkip(why);
    if (kit.empty()) GTEST_SKIP() << why;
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

// SIGUSR2 to the pid the pid file names, as a cancel is sent, while the
// engine's writer thread holds a write of a compressed full job (the job
// writes through that thread): the job ends as cancelled with 255, its
// recovery point deleted, its snapshot given back as failed, the post-job
// script told "fail", and nothing left behind. Where i386 programs run
// under qemu-user, a signal handler that returned on the main thread would
// leave it with the writer thread's thread-local storage, and the join of
// that thread would abort the program.
TEST(E2eI386, ACancelDuringACompressedCopyEndsTheJobWith255AndGivesEverythingBack) {
    std::string why;
    const std::string kit = KitOrSkip(why);
    if (kit.empty()) GTEST_SKIP() << why;
    trovtest::RunBackupvolSandbox(
        [&](BackupvolSandbox& box) {
            e2e::WholeJob job(box);
            e2e::TestVolume vol(job, "vol", e2e::kExt4FourKiBRow, kVolumeMib);
            vol.WriteFile("data/a.bin", 6 << 20, 1);
            vol.Settle();
            e2e::JobWitness witness(job);
            std::map<std::string, std::string> keys = witness.Keys();
            keys["compression"] = "1";
            bool held = false;
            const e2e::JobOutcome out = witness.RunWhileHeld(
                2, [&] { return job.Run(JOBTYPE_BACKUP_FULL, {&vol}, keys); },
                [&] {
                    const pid_t pid = static_cast<pid_t>(atoi(trovtest::ReadFile(box.places().pidFile()).c_str()));
                    ASSERT_GT(pid, 1);
                    // Every thread of the job blocks the job's signals; the
                    // agent daemon the job started began with none blocked.
                    EXPECT_EQ("", ThreadsLettingJobSignalsThrough(pid));
                    const std::string agent = trovtest::ShOutput("pgrep -x trovagent | head -n 1");
                    ASSERT_NE("", agent);
                    EXPECT_EQ("0000000000000000", BlockedIn("/proc/" + agent.substr(0, agent.find('\n')) + "/status"));
                    EXPECT_EQ(0, kill(pid, SIGUSR2));
                },
                held);
            const e2e::Witnessed seen = witness.Collect();
            ASSERT_TRUE(held) << "the engine never held the write";
            SCOPED_TRACE(out.err + "\n" + out.debugLog.substr(out.debugLog.size() > 4000 ? out.debugLog.size() - 4000 : 0) +
                         "\ntimeline:\n" + seen.Dump());
            EXPECT_EQ(255, out.status);
            EXPECT_THAT(out.debugLog, ::testing::HasSubstr("WriteVolumeAsync: copying"));
            EXPECT_THAT(out.err, ::testing::HasSubstr("is cancelled!"));
            EXPECT_THAT(out.InfoCodes(), ::testing::Not(::testing::Contains(12012)));
            EXPECT_THAT(out.Errors(), ::testing::IsEmpty());
            JOB_RESULT record{};
            EXPECT_FALSE(out.Record(record));
            EXPECT_THAT(e2e::ListedRecoveryPoints(job), ::testing::IsEmpty());
            EXPECT_THAT(seen.releases, ElementsAre(1));
            EXPECT_THAT(seen.postJob, ElementsAre("fail"));
            EXPECT_EQ("", e2e::CleanupOrderProblem(seen));
            EXPECT_EQ("", job.WhatIsLeft());
        },
        kit);
}

}  // namespace test_e2e_i386
