// End to end, a job killed (SIGKILL) while the engine writes its image: its
// recovery point is listed incomplete by trovimage and refused by its
// restore; the snapshot it held stays held in the driver until the next job,
// of any volume, gives it back; the next job neither takes the killed job's
// image as its parent nor fails because of it: an incremental builds on the
// last complete recovery point, with no message of a reason to copy all,
// and its recovery point restores to the volume as it was at its snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chainchecks.h"
#include "jobwitness.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_killed {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using trovtest::BackupvolSandbox;
using trovtest::Quote;

namespace {

constexpr int kVolumeMib = 64;

struct KilledCase {
    const char* name;
    bool baseFull;            // a good full job first
    JOB_TYPE killedType;      // the job that is killed
    JOB_TYPE nextType;        // the job after it
    std::vector<int> nextInfo;  // the next job's information codes
    const char* nextPoint;
    const char* nextParent;   // the recovery point its image builds on, or none
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

// The newest recovery point is the killed job's, open, without settings or
// configuration: it is passed over, so an incremental asked next is one of
// the good full job before it (12016), with no message that it became a
// full (neither 12030, the exclusion list changed, nor any other).
const KilledCase kCases[] = {
    {"FullKilledThenFull", false, JOBTYPE_BACKUP_FULL, JOBTYPE_BACKUP_FULL,
     {13003, 12011, 12015, 12019, 12020, 12012, 12021}, "S0000000002", nullptr},
    {"IncrementalKilledThenIncremental", true, JOBTYPE_BACKUP_INCREMENTAL, JOBTYPE_BACKUP_INCREMENTAL,
     {13003, 12011, 12016, 12019, 12020, 12012, 12021}, "S0000000003", "S0000000001"},
};

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Runs a job and kills it with SIGKILL while the engine holds its nth image
// write; returns once it is gone. False when it never reached that write.
bool KillAtHeldWrite(BackupvolSandbox& box, e2e::WholeJob& job, e2e::JobWitness& witness, e2e::TestVolume& vol,
                     JOB_TYPE type, int n) {
    const std::string dir = job.Dir() + "/hold";
    trovtest::Sh("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir));
    witness.EngineFaults("hold_write=" + std::to_string(n) + ",hold_dir=" + dir);
    e2e::JobOutcome outcome;
    std::thread run([&] { outcome = job.Run(type, {&vol}); });
    bool held = false;
    for (int i = 0; i < 2400 && !held; ++i) {
        held = trovtest::Exists(dir + "/held-" + std::to_string(n));
        if (!held) usleep(50000);
    }
    if (held) {
        const pid_t pid = static_cast<pid_t>(atoi(trovtest::ReadFile(box.places().pidFile()).c_str()));
        EXPECT_GT(pid, 1);
        if (pid > 1) {
            EXPECT_EQ(0, kill(pid, SIGKILL));
        }
    }
    trovtest::WriteFile(dir + "/release-" + std::to_string(n), "");
    run.join();
    witness.EngineFaults("");
    EXPECT_EQ(128 + SIGKILL, outcome.status) << outcome.err;
    return held;
}

class E2eKilledJob : public ::testing::TestWithParam<KilledCase> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    }
};

}  // namespace

TEST_P(E2eKilledJob, TheNextJobGivesItsSnapshotBackAndDoesNotBuildOnItsImage) {
    const KilledCase& c = GetParam();
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, kVolumeMib);
        e2e::Populate(vol);
        e2e::JobWitness witness(job);
        std::vector<std::string> listed;
        if (c.baseFull) {
            const e2e::JobOutcome base = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
            ASSERT_EQ(0, base.status) << e2e::Explain(base);
            listed.push_back("S0000000001 complete");
            e2e::Edit(vol);
        }
        const std::string killedPoint = c.baseFull ? "S0000000002" : "S0000000001";
        ASSERT_TRUE(KillAtHeldWrite(box, job, witness, vol, c.killedType, 3)) << "the engine never held the write";

        // The killed job's recovery point: incomplete, refused by restore.
        listed.push_back(killedPoint + " INCOMPLETE");
        std::vector<std::string> now = e2e::ListedRecoveryPoints(job);
        ASSERT_EQ(listed.size(), now.size()) << ::testing::PrintToString(now);
        EXPECT_EQ(listed.back(), now.back().substr(0, listed.back().size()));
        const trovtest::ShResult restore = trovtest::ShCapture(
            Quote(trovtest::BuildDir() + "/bin/trovimage") + " restore " + Quote(job.NodeDirectory() + "/" + killedPoint) +
            " vol " + Quote(job.Dir() + "/restore/killed.raw") + " 2>&1");
        EXPECT_EQ(1, restore.status) << restore.output;
        EXPECT_THAT(restore.output, HasSubstr("is no complete recovery point"));
        // Its snapshot is still held in the driver.
        const std::string tool = Quote(box.places().kit() + "/trovctlemu") + " -d " + Quote(box.places().emu);
        EXPECT_NE("", Trimmed(trovtest::ShOutput(tool + " list"))) << "the killed job's snapshot";
        const size_t traceBefore = trovtest::ReadFile(box.places().emu + "/trace").size();

        // The next job: good, of its own type, its parent an earlier good
        // recovery point, the killed job's snapshot given back first.
        const auto atNext = vol.Manifest();
        const e2e::JobOutcome next = job.Run(c.nextType, {&vol});
        ASSERT_EQ(0, next.status) << e2e::Explain(next);
        EXPECT_THAT(next.InfoCodes(), ::testing::ElementsAreArray(c.nextInfo));
        EXPECT_THAT(next.Errors(), ::testing::IsEmpty());
        JOB_RESULT record{};
        EXPECT_TRUE(next.Record(record));
        e2e::ExpectRestored(job, vol, c.nextPoint, atNext);
        const std::vector<std::string> images = job.Images(c.nextPoint);
        ASSERT_EQ(1u, images.size());
        const std::string chain = trovtest::ShOutput("qemu-img info -U --backing-chain " + Quote(images[0]));
        EXPECT_THAT(chain, ::testing::Not(HasSubstr("/" + killedPoint + "/"))) << chain;
        if (c.nextParent) {
            EXPECT_THAT(chain, HasSubstr("backing file: ../" + std::string(c.nextParent) + "/")) << chain;
        } else {
            EXPECT_THAT(chain, ::testing::Not(HasSubstr("backing file"))) << chain;
        }
        // The earlier good recovery point is untouched, and trovimage still
        // lists the killed job's incomplete.
        if (c.baseFull) e2e::ExpectVerified(job, "S0000000001");
        listed.push_back(std::string(c.nextPoint) + " complete");
        const std::vector<std::string> after = e2e::ListedRecoveryPoints(job);
        ASSERT_EQ(listed.size(), after.size()) << ::testing::PrintToString(after);
        for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], after[i].substr(0, listed[i].size()));

        const std::string trace = trovtest::ReadFile(box.places().emu + "/trace").substr(traceBefore);
        const size_t release = trace.find(" RELEASE_SNAPSHOT ");
        const size_t take = trace.find(" TAKE_SNAPSHOT ");
        EXPECT_NE(std::string::npos, release) << trace;
        EXPECT_LT(release, take) << "the held snapshot is given back before the next take\n" << trace;
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

// The killed job held the snapshot of volume A; the next job backs up
// volume B only, and still gives A's snapshot back (as failed) before it
// takes its own: nothing of the emulation stays held or bound.
TEST(E2eKilledJobOfAnotherVolume, TheNextJobGivesTheKilledJobsSnapshotBack) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume a(job, "a", e2e::kExt4Row, kVolumeMib);
        e2e::Populate(a);
        e2e::TestVolume b(job, "b", e2e::kExt4Row, 32);
        b.WriteFile("b.bin", 300000, 2);
        e2e::JobWitness witness(job);
        ASSERT_TRUE(KillAtHeldWrite(box, job, witness, a, JOBTYPE_BACKUP_FULL, 3)) << "the engine never held the write";

        struct stat st;
        ASSERT_EQ(0, stat(a.device().c_str(), &st));
        const std::string aDev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        const std::string tool = Quote(box.places().kit() + "/trovctlemu") + " -d " + Quote(box.places().emu);
        const std::string held = Trimmed(trovtest::ShOutput(tool + " list"));
        ASSERT_EQ(aDev + " ", held.substr(0, aDev.size() + 1)) << "the killed job's snapshot of A: " << held;
        const std::string entries = "/var/lib/trov_cache/snapshots";
        EXPECT_EQ(a.device() + "\n", trovtest::ReadFile(entries + "/" + aDev)) << "noted by the killed job";
        const size_t traceBefore = trovtest::ReadFile(box.places().emu + "/trace").size();

        const auto atNext = b.Manifest();
        const e2e::JobOutcome next = job.Run(JOBTYPE_BACKUP_FULL, {&b});
        ASSERT_EQ(0, next.status) << e2e::Explain(next);
        EXPECT_THAT(next.Errors(), ::testing::IsEmpty());
        e2e::ExpectRestored(job, b, "S0000000002", atNext);

        const std::string trace = trovtest::ReadFile(box.places().emu + "/trace").substr(traceBefore);
        const size_t release = trace.find(" RELEASE_SNAPSHOT ");
        ASSERT_NE(std::string::npos, release) << trace;
        const size_t lineEnd = trace.find('\n', release);
        EXPECT_THAT(trace.substr(release, lineEnd - release), HasSubstr(" dev=" + aDev + " ")) << trace;
        EXPECT_LT(release, trace.find(" TAKE_SNAPSHOT ")) << "given back before B's take\n" << trace;
        EXPECT_EQ("", Trimmed(trovtest::ShOutput(tool + " list")));
        EXPECT_EQ("", trovtest::ShOutput("ls -A " + Quote(entries))) << "every entry settled";
        // No loop device of the emulation bound, no snapshot held.
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eKilledJob, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

}  // namespace test_e2e_killed
