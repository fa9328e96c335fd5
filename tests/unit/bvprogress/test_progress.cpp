// The per-volume phases on the job monitor, the data-processing time and the
// progress callback with its local and scheduled throttling, through a test
// clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "activity.h"
#include "bkthrottling.h"
#include "jobcancel.h"
#include "libzel.h"
#include "progress.h"
#include "testclock.h"
#include "trovbackupvol.h"
#include "trovtest.h"

namespace test_progress {

namespace {

// A job monitor of the test's own, installed as the attached segment.
class ProgressTest : public ::testing::Test {
protected:
    // Each test gets its own zeroed monitor on the heap, installed as the global segment, together
    // with zeroed backup parameters and no throttling schedule, so no global state from another
    // test shows through.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        segment_ = std::make_unique<RECOVERYPOINT_MONITOR>();
        memset(segment_.get(), 0, sizeof *segment_);
        pRecoveryPointMonitor = segment_.get();
        memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
        ZELRemoveThrottlingPolicy(nullptr);
    }
    // Undoes every global SetUp touched. pRecoveryPointMonitor points into segment_, which is
    // freed with the fixture, so it must not outlive the test.
    void TearDown() override {
        stop_process_data_elapse_time();
        pRecoveryPointMonitor = nullptr;
        g_cachedZELHandle = nullptr;
        memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
        ZELRemoveThrottlingPolicy(nullptr);
    }
    RECOVERYPOINT_MONITOR& rp() { return *segment_; }
    JOB_MONITOR& mon() { return segment_->job_monitor; }

private:
    std::unique_ptr<RECOVERYPOINT_MONITOR> segment_;
};

// Returns a zeroed mount record. snprintf truncates the copy to the field and terminates it, so
// the long mount points below fit.
_MountedDevices Device(const std::string& mountPoint) {
    _MountedDevices device;
    memset(&device, 0, sizeof device);
    snprintf(device.mountPoint, sizeof device.mountPoint, "%s", mountPoint.c_str());
    return device;
}

TEST_F(ProgressTest, PhasesOfOneVolume) {
    TestClock clock(At(3, 10, 0));
    mon().ulJobStatus = 5;
    mon().ulEstBytesJob = 777;
    strcpy(mon().wszDiskName, "/old");
    // Phase 209 on Tuesday 10:00 sets flags 1 and session 1, stamps the start time from the clock,
    // leaves status 5 as it was and clears the other fields, without a single pause.
    update_job_status(&mon(), 209);
    EXPECT_EQ(0, clock.pauses());
    // The unary + turns the field into a plain prvalue, so EXPECT_EQ compares a copy instead of
    // binding a reference to the field.
    EXPECT_EQ(1u, +mon().ulFlags);
    EXPECT_EQ(209u, +mon().ulJobPhase);
    EXPECT_EQ(5u, +mon().ulJobStatus);
    EXPECT_EQ(1u, +mon().ulSessionID);
    EXPECT_EQ(static_cast<UINT64>(At(3, 10, 0)), +mon().ulBackupStartTime);
    EXPECT_EQ(0u, +mon().ulEstBytesJob);  // the record was cleared
    EXPECT_STREQ("", mon().wszDiskName);

    clock.Advance(2);
    // ulElapsedTime counts milliseconds since the start: 2 s gives 2000, and the flags become 16.
    update_job_status(&mon(), 2);
    EXPECT_EQ(16u, +mon().ulFlags);
    EXPECT_EQ(2u, +mon().ulJobPhase);
    EXPECT_EQ(2000u, +mon().ulElapsedTime);

    clock.Advance(1);
    update_job_status(&mon(), 3);
    EXPECT_EQ(3u, +mon().ulJobPhase);
    EXPECT_EQ(3000u, +mon().ulElapsedTime);

    _MountedDevices device = Device("/data");
    // The _ex form copies the device's mount point into wszDiskName at phase 4.
    update_job_status_ex(&mon(), 4, &device, 0, 0);
    EXPECT_EQ(4u, +mon().ulJobPhase);
    EXPECT_STREQ("/data", mon().wszDiskName);

    mon().ulEstBytesJob = 4096;
    clock.Advance(4);
    // At phase 5, 7 s after the start, both transferred counters take the job estimate of 4096 and
    // the elapsed time reads 7000.
    update_job_status(&mon(), 5);
    EXPECT_EQ(5u, +mon().ulJobPhase);
    EXPECT_EQ(4096u, +mon().ulXferBytesDisk);
    EXPECT_EQ(4096u, +mon().ulXferBytesJob);
    EXPECT_EQ(7000u, +mon().ulElapsedTime);

    // Phase 210 sets flags 32, and the result picks the status: 0 gives 1, -1 gives 3.
    update_job_status_ex(&mon(), 210, &device, 0, 0);
    EXPECT_EQ(32u, +mon().ulFlags);
    EXPECT_EQ(210u, +mon().ulJobPhase);
    EXPECT_EQ(1u, +mon().ulJobStatus);
    update_job_status_ex(&mon(), 210, &device, 0, -1);
    EXPECT_EQ(3u, +mon().ulJobStatus);

    // Other phases and a missing record change nothing.
    JOB_MONITOR before = mon();
    // Phase 4 without a device, phases 7 and 3, and null records must leave every byte of the
    // record as it was.
    update_job_status(&mon(), 4);
    update_job_status(&mon(), 7);
    update_job_status_ex(&mon(), 3, &device, 0, 0);
    update_job_status(nullptr, 2);
    update_job_status_ex(nullptr, 210, &device, 0, 0);
    EXPECT_EQ(0, memcmp(&before, &mon(), sizeof before));
}

// Runs in a child so that the cancel flag set here does not reach later tests in this process.
// When cancelled, a failed volume reports 2 instead of 3, while a successful one still reports 1;
// a null device is accepted at phase 210.
TEST_F(ProgressTest, CancelledVolumeReportsStatus2) {
    EXPECT_EQ(0, trovtest::RunInChild([this] {
        SetJobCancelledFlag();
        update_job_status_ex(&mon(), 210, nullptr, 0, -1);
        CHILD_EXPECT(mon().ulJobStatus == 2);
        update_job_status_ex(&mon(), 210, nullptr, 0, 0);
        CHILD_EXPECT(mon().ulJobStatus == 1);
        return 0;
    }));
}

// The disk name keeps at most 255 bytes and never cuts a UTF-8 character. For "accented", '/' plus
// 253 bytes is 254, and the two-byte character would need bytes 255 and 256, so it is dropped. For
// "emoji", 251 bytes plus four is exactly 255, so it stays.
TEST_F(ProgressTest, LongMountPointsStayInsideTheDiskName) {
    TestClock clock(At(1, 0, 0));
    update_job_status(&mon(), 209);
    const UINT64 start = mon().ulBackupStartTime;
    // 300 bytes long, so plain truncation gives 255.
    const std::string ascii = "/" + std::string(299, 'm');
    // A two-byte character across the 255-byte limit is left out whole.
    const std::string accented = "/" + std::string(253, 'a') + "\xC3\xA9" + "tail";
    // A four-byte character that ends exactly at byte 255 stays.
    const std::string emoji = "/" + std::string(250, 'b') + "\xF0\x9F\x98\x80" + "x";
    struct Case {
        const std::string* mountPoint;
        size_t kept;
    } cases[] = {{&ascii, 255}, {&accented, 254}, {&emoji, 255}};
    for (const Case& c : cases) {
        _MountedDevices device = Device(*c.mountPoint);
        update_job_status_ex(&mon(), 4, &device, 0, 0);
        EXPECT_EQ(c.kept, strlen(mon().wszDiskName));
        // The bytes kept must be exactly the mount point's prefix.
        EXPECT_EQ(0, memcmp(mon().wszDiskName, c.mountPoint->data(), c.kept));
        // Phase 4 must not restart the timing begun at phase 209.
        EXPECT_EQ(start, +mon().ulBackupStartTime);
    }
}

// onPause is a plain function pointer and cannot capture, so the lambda below reaches the record
// through this file-scope pointer.
JOB_MONITOR* heldRecord = nullptr;

// A status of 3 that never changes makes the wait give up with false after 100 pauses, 5000 ms in
// all. A status cleared at the third pause returns true after 3 pauses. A cancelled job returns
// false without pausing.
TEST_F(ProgressTest, StatusWaitIsBounded) {
    {
        TestClock clock(At(1, 0, 0));
        mon().ulJobStatus = 3;
        EXPECT_FALSE(WaitJobStatusClear(&mon()));
        EXPECT_EQ(100, clock.pauses());
        EXPECT_EQ(5000, clock.elapsedMs());
    }
    {
        // The other process lets go after three polls.
        TestClock clock(At(1, 0, 0));
        heldRecord = &mon();
        clock.onPause = [](int pauses) {
            if (pauses == 3) heldRecord->ulJobStatus = 0;
        };
        mon().ulJobStatus = 3;
        EXPECT_TRUE(WaitJobStatusClear(&mon()));
        EXPECT_EQ(3, clock.pauses());
    }
    // In a child, because the cancel flag set here would stay set for the rest of the process.
    EXPECT_EQ(0, trovtest::RunInChild([this] {
        TestClock clock(At(1, 0, 0));
        SetJobCancelledFlag();
        mon().ulJobStatus = 3;
        CHILD_EXPECT(!WaitJobStatusClear(&mon()));
        CHILD_EXPECT(clock.pauses() == 0);
        return 0;
    }));
}

// Seconds are added only between start and stop. A negative value returns -1 and adds nothing, and
// a second start continues the sum: 5 + 3 = 8.
TEST_F(ProgressTest, ProcessingTimeSumsTheVolumes) {
    TestClock clock(At(1, 0, 0));
    // Not timed yet: nothing changes.
    EXPECT_EQ(0, update_process_data_elapse_time(9));
    EXPECT_EQ(0u, +rp().ullProcessDataElapsedTime);

    // Starting also stamps the record's start time from the clock.
    start_process_data_elapse_time(&mon());
    EXPECT_EQ(static_cast<UINT64>(At(1, 0, 0)), +mon().ulBackupStartTime);
    EXPECT_EQ(0, update_process_data_elapse_time(5));
    EXPECT_EQ(5u, +rp().ullProcessDataElapsedTime);
    EXPECT_EQ(-1, update_process_data_elapse_time(-1));
    EXPECT_EQ(5u, +rp().ullProcessDataElapsedTime);
    stop_process_data_elapse_time();
    // After stop, updates still return 0 but add nothing.
    EXPECT_EQ(0, update_process_data_elapse_time(50));
    EXPECT_EQ(5u, +rp().ullProcessDataElapsedTime);

    start_process_data_elapse_time(&mon());
    EXPECT_EQ(0, update_process_data_elapse_time(3));
    EXPECT_EQ(8u, +rp().ullProcessDataElapsedTime);
    stop_process_data_elapse_time();

    // Without a segment nothing is timed.
    pRecoveryPointMonitor = nullptr;
    // With no segment, start leaves the record's start time at 0.
    JOB_MONITOR other{};
    start_process_data_elapse_time(&other);
    EXPECT_EQ(0u, +other.ulBackupStartTime);
    EXPECT_EQ(0, update_process_data_elapse_time(3));
}

// After phase 209, start and 4 s, a count of 0 or less changes nothing. A positive count adds to
// the volume, job and segment totals, and sets the elapsed time (4000 ms) and the processing time
// (4 s) from the clock.
TEST_F(ProgressTest, ProgressCounters) {
    TestClock clock(At(1, 0, 0));
    update_job_status(&mon(), 209);
    start_process_data_elapse_time(&mon());
    clock.Advance(4);

    // Nothing counted for a non-positive count.
    mon().ulEstBytesDisk = 1 << 20;
    print_progress(&mon(), 0);
    print_progress(&mon(), -4096);
    EXPECT_EQ(0u, +mon().ulXferBytesDisk);
    EXPECT_EQ(0u, +rp().ulRPProcessed_data);
    EXPECT_EQ(0u, +rp().ullProcessDataElapsedTime);

    print_progress(&mon(), 65536);
    EXPECT_EQ(65536u, +mon().ulXferBytesDisk);
    EXPECT_EQ(65536u, +mon().ulXferBytesJob);
    EXPECT_EQ(4000u, +mon().ulElapsedTime);
    EXPECT_EQ(65536u, +rp().ulRPProcessed_data);
    EXPECT_EQ(4u, +rp().ullProcessDataElapsedTime);

    // Without an estimate, or once the volume is done, only the job counts.
    mon().ulEstBytesDisk = 0;
    print_progress(&mon(), 4096);
    mon().ulEstBytesDisk = 1 << 20;
    mon().ulJobStatus = 1;
    print_progress(&mon(), 4096);
    EXPECT_EQ(65536u, +mon().ulXferBytesDisk);
    // The two 4096-byte calls reach the segment's total but not the volume counter.
    EXPECT_EQ(65536u + 8192u, +rp().ulRPProcessed_data);

    // Without a segment only the volume's record counts.
    mon().ulJobStatus = 5;
    pRecoveryPointMonitor = nullptr;
    print_progress(&mon(), 4096);
    // Only the volume counter grows without a segment, and the null record on the next line is
    // accepted.
    EXPECT_EQ(65536u + 4096u, +mon().ulXferBytesDisk);
    print_progress(nullptr, 4096);
}

// The local limit compares processed_data_w over ullProcessDataElapsedTime in MiB per minute. 100
// MiB over 10 s is 600, and a limit of 500 waits until 12 s, 20 pauses, and returns 1.
TEST_F(ProgressTest, LocalThroughputLimit) {
    struct Case {
        int limit;
        UINT64 written;
        UINT64 elapsed;
        int steps;
        int result;
    } cases[] = {
        {500, 100ull << 20, 10, 20, 1},  // 600 MiB per minute -> 500 after 2 s
        {0, 100ull << 20, 10, 0, 0},     // no limit
        {600, 100ull << 20, 10, 0, 0},   // at the limit
        {500, 100ull << 20, 0, 0, 0},    // no time yet
    };
    for (const Case& c : cases) {
        // A clock per row, so each row's pause count starts at zero.
        TestClock clock(At(1, 0, 0));
        g_backupvol_param.backup_config.throughput_limit = c.limit;
        rp().processed_data_w = c.written;
        rp().ullProcessDataElapsedTime = c.elapsed;
        EXPECT_EQ(c.result, control_throughput()) << c.limit;
        EXPECT_EQ(c.steps, clock.pauses()) << c.limit;
    }
    pRecoveryPointMonitor = nullptr;
    // Without a segment there is nothing to measure and the call returns 0.
    EXPECT_EQ(0, control_throughput());
}

// The activity log of a work directory of the test's own, with the texts of
// the two schedule messages.
class ScheduleMessages {
public:
    // Points TARGET_WORK_DIR at a temporary directory with a logs subdirectory, so activity lines
    // land in a file the test can read, and supplies the two message formats.
    ScheduleMessages() {
        setenv("TARGET_WORK_DIR", dir_.path().c_str(), 1);
        trovtest::Sh("mkdir -p " + dir_.path() + "/logs");
        g_contentmap["BACKUP_SCHEDULED_THROTTLING_BANDWIDTH_TXT"] = "limit %d MB/min.";
        g_contentmap["BACKUP_SCHEDULED_NO_THROTTLING_TXT"] = "unthrottled.";
    }
    // Clears the whole content map, not only the two entries added.
    ~ScheduleMessages() { g_contentmap.clear(); }
    std::string Log() const { return trovtest::ReadFile(ActivityLogPath()); }

private:
    trovtest::TempDir dir_;
};

// With the server enabled and throttling_size set, the Sunday schedule is 30 until 11:59 and
// unthrottled after. At 10:00:10, 100 MiB is 600 MiB per minute. The wait stops at the first whole
// second whose truncated rate is at most 30: 6000 / 193 gives 31, 6000 / 194 gives 30.
TEST_F(ProgressTest, ScheduledBandwidthOfARecoveryPointServer) {
    ScheduleMessages messages;
    ZELHandle handle = nullptr;
    ASSERT_EQ(0, ZELConnectEx("rps", 8014, "", "", &handle, nullptr));
    // The connection is installed as the cached handle that the progress path uses.
    g_cachedZELHandle = handle;
    g_backupvol_param.zel.server_info.host_enable = 1;
    g_backupvol_param.backup_config.throttling_size = 1;
    ASSERT_EQ(0, ZELAddThrottlingPolicy("guid", "1,00:00,11:59,30;1,12:00,23:59,0"));

    TestClock clock(At(1, 10, 0));
    update_job_status(&mon(), 209);
    start_process_data_elapse_time(&mon());
    clock.Advance(10);
    // 100 MiB in 10 s is 600 MiB per minute; 6000 / 194 s makes 30.
    print_progress(&mon(), 100ll << 20);
    // 1840 pauses for the 184 s from 10 s to 194 s, 100 ms each.
    EXPECT_EQ(1840, clock.pauses());
    EXPECT_EQ(194u, +rp().ullProcessDataElapsedTime);
    EXPECT_EQ("1 12049 limit 30 MB/min.\n", messages.Log());
    EXPECT_EQ(1, +rp().job_statistic.DataIsValid);
    // The statistics take the bytes passed to print_progress.
    EXPECT_EQ(100ull << 20, +rp().job_statistic.TotalDataSize);

    // The same schedule is not announced again.
    clock.Advance(1000);
    // Still inside the 30 MiB window, so no new line is logged.
    print_progress(&mon(), 1);
    EXPECT_EQ("1 12049 limit 30 MB/min.\n", messages.Log());

    // After noon: unthrottled, announced once; no wait.
    clock.Advance(2 * 3600);
    const int pauses = clock.pauses();
    print_progress(&mon(), 100ll << 20);
    print_progress(&mon(), 100ll << 20);
    EXPECT_EQ(pauses, clock.pauses());
    EXPECT_EQ("1 12049 limit 30 MB/min.\n1 12050 unthrottled.\n", messages.Log());

    // Without a schedule the local branch runs (no local limit: no wait).
    g_backupvol_param.zel.server_info.host_enable = 0;
    g_backupvol_param.backup_config.throughput_limit = 0;
    print_progress(&mon(), 100ll << 20);
    EXPECT_EQ(pauses, clock.pauses());

    g_cachedZELHandle = nullptr;
    ZELDisconnect(handle);
}

// With dedup enabled the statistics are marked valid, but the 4096 bytes passed in are not taken
// as the total.
TEST_F(ProgressTest, DedupStatisticsComeWhole) {
    ZELHandle handle = nullptr;
    ASSERT_EQ(0, ZELConnectEx("rps", 8014, "", "", &handle, nullptr));
    g_cachedZELHandle = handle;
    g_backupvol_param.zel.server_info.host_enable = 1;
    g_backupvol_param.zel.data_store.dedup_enabled = 1;
    TestClock clock(At(1, 10, 0));
    print_progress(&mon(), 4096);
    EXPECT_EQ(1, +rp().job_statistic.DataIsValid);
    EXPECT_EQ(0u, +rp().job_statistic.TotalDataSize);  // the engine's own count
    g_cachedZELHandle = nullptr;
    ZELDisconnect(handle);
}

}  // namespace

}  // namespace test_progress
