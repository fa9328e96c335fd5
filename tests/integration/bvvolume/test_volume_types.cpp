// The backup type of the job and of each volume, one row per case: what the
// driver holds for the devices, the parent recovery point, changed options,
// the type asked and the destination's format, against the job-level type,
// each volume's type, the reason in the debug log and the activity
// messages. Each row prepares its state with jobs of its own and then runs
// the job it judges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trovtest.h"
#include "volumejobs.h"

namespace test_volume_types {

using ::testing::HasSubstr;
using ::testing::Not;
using trovtest::RunBackupvolSandbox;
using trovtest::ShOutput;
using volumejobs::JobRun;
using volumejobs::TestVolume;
using volumejobs::VolumeJobs;

namespace {

constexpr int kFailed = -1, kFull = 3, kIncr = 4, kVerify = 5;

// What a row has: the volumes of its jobs and the job runner.
struct World {
    VolumeJobs& jobs;
    TestVolume& data;
    TestVolume* other = nullptr;  // a second volume, made by the rows that need one
    std::unique_ptr<TestVolume> owned;
    // A job over the volumes with the keys; its run (the status is checked
    // by the caller).
    JobRun Job(const std::vector<const TestVolume*>& volumes, const std::map<std::string, std::string>& keys = {}) {
        jobs.Script(volumes, keys);
        return jobs.Run();
    }
};

struct Row {
    const char* name;
    // Prepares the state (earlier jobs, faults) and names the volumes and
    // keys of the judged job.
    std::function<void(World&, std::vector<const TestVolume*>&, std::map<std::string, std::string>&)> prepare;
    int jobType;                          // kFailed: the job-level check fails
    std::vector<int> volumeTypes;         // per volume of the judged job
    std::vector<std::string> reasons;     // lines the debug log must hold
    std::vector<std::string> activity;    // lines the activity log must hold
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

void MustSucceed(const JobRun& run) { ASSERT_EQ(0, run.status) << run.out << run.err; }

const std::string kVolIncr = "backupobj_get_backup_type: Incremental validation pass(backup option not changed), perform incremental backup.";
const std::string kVolNotPass = "backupobj_get_backup_type: Incremental validation don't pass(backup option changed or first backup of current volume), perform verify backup.";
const std::string kVolNoParent = "backupobj_get_backup_type: Parent session doesn't exist, perform full backup.";
const std::string kVolForceFull = "backupobj_get_backup_type: Force enable full backup, perform full backup.";
const std::string kVolDedup = "backupobj_get_backup_type: Because destination is dedup data store, perform full backup.";
const std::string kDevIncr = "check_backup_type_dev: Incremental validation pass(backup option not changed), perform incremental backup.";
const std::string kDevNotPassVerify = "check_backup_type_dev: Incremental validation not pass(backup option changed or first backup of current volume), perform verify backup.";
const std::string kDevNotPassFull = "check_backup_type_dev: Incremental validation not pass(backup option changed or first backup of current volume), perform full backup.";
const std::string kJobDedup = "check_backup_type: backup type is changed to FULL since destination is dedup data store.";

const std::vector<Row> kRows = {
    {"FirstBackup", [](World&, auto&, auto&) {}, kFull, {kFull}, {kDevNotPassFull, kVolNoParent}, {}},
    {"DriverHoldsTheParentsUuid", [](World& w, auto&, auto&) { MustSucceed(w.Job({&w.data})); }, kIncr, {kIncr},
     {kDevIncr, kVolIncr, "Parent session id is"}, {}},
    {"DriverHoldsAnotherDestinationsUuid",
     [](World& w, auto&, auto&) {
         MustSucceed(w.Job({&w.data}));
         MustSucceed(w.Job({&w.data}, {{"sessionlocation", w.jobs.Destination("elsewhere")}}));
     },
     kVerify, {kVerify}, {kDevNotPassVerify, kVolNotPass}, {}},
    {"DriverLostTheBase",
     [](World& w, auto&, auto&) {
         MustSucceed(w.Job({&w.data}));
         const trovtest::BackupvolSandbox& box = w.jobs.box();
         ASSERT_EQ(0, trovtest::Sh(box.places().kit() + "/trovctlemu -d " + trovtest::Quote(box.places().emu) +
                                   " reset " + trovtest::Quote(w.data.devices()[0]) + " >/dev/null"));
     },
     kVerify, {kVerify}, {kDevNotPassVerify, kVolNotPass}, {}},
    {"ParentImageOfAnotherSize",
     [](World& w, auto&, auto&) {
         MustSucceed(w.Job({&w.data}));
         w.data.Grow(16);
     },
     kFull, {kFull}, {kDevNotPassFull, kVolNoParent}, {}},
    {"CompressionChanged",
     [](World& w, auto&, auto& keys) {
         MustSucceed(w.Job({&w.data}));
         keys["compression"] = "1";
     },
     kFull, {kFull}, {kDevNotPassFull, kVolNoParent}, {}},
    {"EncryptionChanged",
     [](World& w, auto&, auto& keys) {
         MustSucceed(w.Job({&w.data}));
         keys["encryptpasswd"] = ShOutput("printf 'secret\\n' | " + trovtest::Quote(trovtest::BuildDir() + "/bin/trovencpasswd")).substr(0, std::string::npos);
         while (!keys["encryptpasswd"].empty() && keys["encryptpasswd"].back() == '\n') keys["encryptpasswd"].pop_back();
         keys["encryptalgo"] = "AES256";
     },
     kFull, {kFull}, {kVolNoParent}, {}},
    {"VerifyAsked", [](World& w, auto&, auto& keys) {
         MustSucceed(w.Job({&w.data}));
         keys["jobtype"] = "5";
     },
     kVerify, {kVerify}, {"backupobj_get_backup_type: Force enable verify backup, perform verify backup!"}, {}},
    {"FullAsked", [](World& w, auto&, auto& keys) {
         MustSucceed(w.Job({&w.data}));
         keys["jobtype"] = "3";
     },
     kFull, {kFull}, {kVolForceFull}, {}},
    {"TwoVolumesOneNew",
     [](World& w, auto& volumes, auto&) {
         MustSucceed(w.Job({&w.data}));
         w.owned = std::make_unique<TestVolume>("new", "ext4", 64);
         w.owned->WriteData("n", 100000, 9);
         volumes.push_back(w.owned.get());
     },
     kIncr, {kIncr, kFull}, {kVolIncr, kVolNoParent}, {}},
    {"CheckBusyFailsTheJob",
     [](World& w, auto&, auto&) {
         MustSucceed(w.Job({&w.data}));
         w.jobs.EmulationFaults("check_errno=EBUSY");
     },
     kFailed, {}, {"check_backup_type: snapshot_init failed."}, {"2 2044 "}},
    {"FullAskedAndAMemberCannotBeExamined",
     [](World& w, auto&, auto& keys) {
         w.jobs.EmulationFaults("check_errno=EBUSY");
         keys["jobtype"] = "3";
     },
     kFailed, {}, {"check_backup_type: snapshot_init failed."}, {"2 2044 "}},
    {"VerifyAskedOnADedupStore",
     [](World& w, auto&, auto& keys) {
         keys = {{"dsenablededup", "1"}, {"compression", "1"}, {"sessionlocation", w.jobs.Destination("store")}};
         MustSucceed(w.Job({&w.data}, keys));
         keys["jobtype"] = "5";
     },
     kFull, {kFull}, {kJobDedup, kVolDedup}, {}},
    {"FailedJobInBetweenKeepsTheOlderParent",
     [](World& w, auto&, auto&) {
         MustSucceed(w.Job({&w.data}));
         w.data.WriteData("changed", 300000, 3);
         w.jobs.EngineFaults("write_fail=1");
         const JobRun failed = w.Job({&w.data});
         EXPECT_NE(0, failed.status);
         EXPECT_EQ(1u, w.jobs.RecoveryPoints().size());
         w.jobs.EngineFaults("");
     },
     kIncr, {kIncr}, {kVolIncr}, {}},
};

class VolumeTypes : public ::testing::TestWithParam<Row> {};

TEST_P(VolumeTypes, JobAndVolumeTypes) {
    const Row& row = GetParam();
    RunBackupvolSandbox([&](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 96);
        for (unsigned i = 0; i < 4; ++i) data.WriteData("f" + std::to_string(i), 250000, i);
        World world{jobs, data, nullptr, nullptr};
        std::vector<const TestVolume*> volumes = {&data};
        std::map<std::string, std::string> keys;
        row.prepare(world, volumes, keys);
        if (::testing::Test::HasFatalFailure()) return;

        unlink((box.places().logs() + "/trov-job-1.log").c_str());
        jobs.Script(volumes, keys);
        const JobRun run = jobs.Run();
        if (row.jobType == kFailed) {
            EXPECT_NE(0, run.status);
            EXPECT_EQ(-1, run.jobType);
        } else {
            EXPECT_EQ(0, run.status) << run.out << run.err;
            EXPECT_EQ(row.jobType, run.jobType);
            ASSERT_EQ(row.volumeTypes.size(), volumes.size());
            for (size_t i = 0; i < volumes.size(); ++i)
                EXPECT_EQ(row.volumeTypes[i], run.type(volumes[i]->mountPoint())) << volumes[i]->mountPoint();
        }
        const std::string log = box.DebugLog();
        for (const std::string& reason : row.reasons) EXPECT_THAT(log, HasSubstr(reason));
        for (const std::string& line : row.activity) EXPECT_THAT(box.ActivityLog(), HasSubstr(line));
        EXPECT_EQ(0, jobs.HeldSnapshots());
    });
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeTypes, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A two-device volume whose second member lost its base (the driver holds
// no UUID for it any more) is a verify backup, also at job level, although
// its first member passes.
TEST(VolumeTypesMultiDevice, MemberWithoutBaseMakesTheVolumeVerify) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume pool("pool", "btrfs-raid1", 256);
        pool.WriteData("a", 400000, 1);
        jobs.Script({&pool});
        JobRun run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(kFull, run.type(pool.mountPoint()));

        run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(kIncr, run.jobType);
        EXPECT_EQ(kIncr, run.type(pool.mountPoint()));

        // The second member forgets its base.
        const std::string tool = box.places().kit() + "/trovctlemu -d " + trovtest::Quote(box.places().emu);
        ASSERT_EQ(0, trovtest::Sh(tool + " reset " + trovtest::Quote(pool.devices()[1]) + " >/dev/null"));
        unlink((box.places().logs() + "/trov-job-1.log").c_str());
        run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(kVerify, run.jobType);
        EXPECT_EQ(kVerify, run.type(pool.mountPoint()));
        EXPECT_THAT(box.DebugLog(), HasSubstr(kVolNotPass));
        EXPECT_THAT(box.DebugLog(), Not(HasSubstr(kVolIncr)));
        EXPECT_EQ(0, jobs.HeldSnapshots());
    });
}

// Without mode -2 at its take an incremental volume fails (it never turns
// into a full copy), and its release with result 1 leaves the driver's base
// where it was: the next job is incremental over the same parent.
TEST(VolumeTypesDriver, TakeWithoutChangedUnitsFailsAndKeepsTheBase) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 96);
        data.WriteData("a", 300000, 1);
        jobs.Script({&data});
        ASSERT_EQ(0, jobs.Run().status);
        data.WriteData("b", 300000, 2);

        jobs.EmulationFaults("no_incremental=1");
        JobRun run = jobs.Run();
        EXPECT_NE(0, run.status);
        EXPECT_EQ(kIncr, run.type(data.mountPoint()));
        EXPECT_NE(0, run.result(data.mountPoint()));
        EXPECT_THAT(box.DebugLog(), HasSubstr("Failed to get incremental backup bitmap."));
        EXPECT_EQ(1u, jobs.RecoveryPoints().size());
        const std::string trace = trovtest::ReadFile(box.places().emu + "/trace");
        EXPECT_THAT(trace, HasSubstr("result=1"));
        EXPECT_THAT(trace, HasSubstr("base kept"));

        jobs.EmulationFaults("");
        run = jobs.Run();
        ASSERT_EQ(0, run.status) << run.out << run.err;
        EXPECT_EQ(kIncr, run.type(data.mountPoint()));
        const std::vector<std::string> points = jobs.RecoveryPoints();
        ASSERT_EQ(2u, points.size());
        const std::string out = "/tmp/trovbv/restored";
        jobs.Restore(points.back(), jobs.Images(points.back())[0], out);
        EXPECT_EQ("", volumejobs::CheckExt4(out));
        EXPECT_EQ(data.Files(), volumejobs::Ext4Files(out));
    });
}

}  // namespace

}  // namespace test_volume_types
