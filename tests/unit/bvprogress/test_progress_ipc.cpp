// The per-volume phases as another process sees them: on the job-monitor
// segment of a private IPC namespace, read through a read-only attachment
// as the agent reads it.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/shm.h>

#include "jobmonitor.h"
#include "progress.h"
#include "testclock.h"
#include "trovbackupvol.h"
#include "trovtest.h"
#include "zelshm.h"

namespace test_progress_ipc {

namespace {

// Needs root for CLONE_NEWIPC, so the segment from init_share_memory lives in a fresh IPC
// namespace apart from any real job's. A writable attachment is installed as the segment, and a
// second, read-only attachment of the same memory checks each step as another process would see
// it.
TEST(ProgressIpc, PhasesOnTheSegment) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for namespaces";
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWIPC, [] {
        const int shmid = init_share_memory();
        CHILD_EXPECT(shmid >= 0);
        auto* rp = static_cast<RECOVERYPOINT_MONITOR*>(shmat(shmid, nullptr, 0));
        // shmat reports failure as (void*)-1, not as a null pointer.
        CHILD_EXPECT(rp != reinterpret_cast<void*>(-1));
        auto* reader = static_cast<const RECOVERYPOINT_MONITOR*>(shmat(shmid, nullptr, SHM_RDONLY));
        CHILD_EXPECT(reader != reinterpret_cast<void*>(-1));
        pRecoveryPointMonitor = rp;
        JOB_MONITOR* mon = &rp->job_monitor;

        TestClock clock(At(2, 9, 0));
        // Phase 209 keeps this status while resetting the rest.
        mon->ulJobStatus = 5;  // left by the volume before
        update_job_status(mon, 209);
        CHILD_EXPECT(reader->job_monitor.ulJobPhase == 209);
        CHILD_EXPECT(reader->job_monitor.ulJobStatus == 5);
        update_job_status(mon, 2);
        start_process_data_elapse_time(mon);
        update_job_status(mon, 3);
        _MountedDevices device;
        memset(&device, 0, sizeof device);
        strcpy(device.mountPoint, "/srv/data");
        update_job_status_ex(mon, 4, &device, 0, 0);
        CHILD_EXPECT(reader->job_monitor.ulJobPhase == 4);
        CHILD_EXPECT(strcmp(reader->job_monitor.wszDiskName, "/srv/data") == 0);
        mon->ulEstBytesDisk = 1 << 20;
        mon->ulEstBytesJob = 1 << 20;
        clock.Advance(3);
        print_progress(mon, 65536);
        CHILD_EXPECT(reader->job_monitor.ulXferBytesDisk == 65536);
        CHILD_EXPECT(reader->ulRPProcessed_data == 65536);
        // 3 s between the start of timing and the progress call.
        CHILD_EXPECT(reader->ullProcessDataElapsedTime == 3);
        stop_process_data_elapse_time();
        update_job_status(mon, 5);
        // Phase 5 sets the disk counter to the job estimate, 1 MiB.
        CHILD_EXPECT(reader->job_monitor.ulXferBytesDisk == 1u << 20);
        update_job_status_ex(mon, 210, &device, 0, 0);
        CHILD_EXPECT(reader->job_monitor.ulJobPhase == 210);
        CHILD_EXPECT(reader->job_monitor.ulJobStatus == 1);
        CHILD_EXPECT(reader->job_monitor.ulFlags == 32);

        pRecoveryPointMonitor = nullptr;
        // Both attachments are detached before the segment is destroyed.
        shmdt(reader);
        shmdt(rp);
        destory_share_memory(shmid);
        return 0;
    }));
}

}  // namespace

}  // namespace test_progress_ipc
