// The display over a job-monitor segment in a private IPC namespace: the
// attachment it makes and lets go, and the console tool trovjobview in a
// tmux pane while the test advances the job.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "Displayer.h"
#include "jobbase.h"
#include "tmuxpane.h"
#include "trovimage.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelshm.h"

namespace test_jobview {

namespace {

using trovtest::TempDir;

constexpr UINT64 kGiB = 1ULL << 30;
constexpr UINT64 kMiB = 1ULL << 20;

// Runs body in a private IPC namespace; the programs it starts write their
// debug logs under dir.
int InIpcNamespace(const TempDir& dir, const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWIPC, [&] {
        setenv("ZEL_LOG_BASE_DIR", dir.path().c_str(), 1);
        return body();
    });
}

shmatt_t Attachments(int id) {
    struct shmid_ds ds = {};
    shmctl(id, IPC_STAT, &ds);
    return ds.shm_nattch;
}

void FillJob(RECOVERYPOINT_MONITOR* r, const std::string& destination) {
    memset(r, 0, sizeof *r);
    r->usJobStatus = 5;
    r->usJobType = 3;
    r->config.compressLevel = 1;
    strcpy(r->session_location, "//filer/backups");
    snprintf(r->destination, sizeof r->destination, "%s", destination.c_str());
    r->ullEstimatedSessionSize = 2 * kGiB;
    r->vol_num = 1;
    strcpy(r->vol_image[0].volumeName, "/data");
    strcpy(r->vol_image[0].volumeFstype, "ext4");
    strcpy(r->vol_image[0].volumeDevice, "/dev/vdb1");
    r->job_monitor.ulEstBytesDisk = kGiB;
    r->job_monitor.ulXferBytesDisk = 256 * kMiB;
    r->job_monitor.ulXferBytesJob = 256 * kMiB;
    r->job_monitor.ulBackupStartTime = static_cast<UINT64>(time(nullptr) - 5);
    strcpy(r->job_monitor.wszDiskName, "/data");
}

}  // namespace

TEST(JobMonitorDisplay, AttachesTheSegmentAndDetachesOnlyItsOwn) {
    TempDir dir;
    EXPECT_EQ(0, InIpcNamespace(dir, [&] {
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        CHILD_EXPECT(Displayer::init(1) == -1);
        CHILD_EXPECT(Displayer::get_job_status() == 255);
        int id = CreateSHM(RECOVERYPOINT_MONITOR_SIZE);
        CHILD_EXPECT(id >= 0);
        auto* mine = static_cast<RECOVERYPOINT_MONITOR*>(AttachSHM(RECOVERYPOINT_MONITOR_SIZE, id));
        CHILD_EXPECT(mine != nullptr);
        FillJob(mine, dir.path());
        CHILD_EXPECT(Attachments(id) == 1);

        CHILD_EXPECT(Displayer::init(1) == 0);
        CHILD_EXPECT(Attachments(id) == 2);
        CHILD_EXPECT(Displayer::get_job_status() == 5 && Displayer::get_job_type() == 3);
        // A second init lets go of the segment the first one attached.
        CHILD_EXPECT(Displayer::init(1) == 0);
        CHILD_EXPECT(Attachments(id) == 2);
        if (!freopen("/dev/null", "w", stdout)) return 90;
        Displayer::exit();
        CHILD_EXPECT(Attachments(id) == 1);

        // A record handed in stays attached: it belongs to the caller.
        Displayer::init(1, mine);
        Displayer::exit();
        CHILD_EXPECT(Attachments(id) == 1);
        CHILD_EXPECT(mine->usJobStatus == 5);
        DetachSHM(mine);
        DelSHM(id);
        return 0;
    }));
}

TEST(JobMonitorDisplay, TrovjobviewFollowsAJobInATerminal) {
    if (!trovtest::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    std::string tool = trovtest::BuildDir() + "/bin/trovjobview";
    EXPECT_EQ(0, InIpcNamespace(dir, [&] {
        int id = CreateSHM(RECOVERYPOINT_MONITOR_SIZE);
        CHILD_EXPECT(id >= 0);
        auto* job = static_cast<RECOVERYPOINT_MONITOR*>(AttachSHM(RECOVERYPOINT_MONITOR_SIZE, id));
        CHILD_EXPECT(job != nullptr);
        FillJob(job, dir.path());

        trovtest::TmuxPane tmux(dir.path());
        CHILD_EXPECT(tmux.Start(trovtest::Quote(tool) + "; echo trovjobview-exit=$?; sleep 600"));
        CHILD_EXPECT(tmux.WaitFor(" 25%"));
        std::string screen = tmux.Screen();
        for (const char* part : {"###  Session Information", "Compression     : Enabled", "Level=1",
                                 "Encryption      : Disabled", "Destination     : //filer/backups",
                                 "Session Size    : 2.0GB (Estimated)", "###  Volumes List",
                                 "/data                    ext4            /dev/vdb1", "Speed(/min)  Volume",
                                 "1.0GB  256.0MB"}) {
            if (screen.find(part) == std::string::npos) {
                fprintf(stderr, "missing [%s] in:\n%s\n", part, screen.c_str());
                return 10;
            }
        }

        // The progress line is rewritten in place.
        job->job_monitor.ulXferBytesDisk = 512 * kMiB;
        job->job_monitor.ulXferBytesJob = 512 * kMiB;
        CHILD_EXPECT(tmux.WaitFor(" 50%"));
        screen = tmux.Screen();
        CHILD_EXPECT(screen.find(" 25%") == std::string::npos);
        CHILD_EXPECT(trovtest::CountOf(screen, "/data") == 2);  // the volume list and the progress line

        // The volume ends: one 100 % line, however long the job stays there.
        job->job_monitor.ulJobStatus = 1;
        CHILD_EXPECT(tmux.WaitFor("100%"));
        sleep(2);
        screen = tmux.Screen();
        CHILD_EXPECT(trovtest::CountOf(screen, "100%") == 1);
        CHILD_EXPECT(screen.find("00:00:00") != std::string::npos);
        CHILD_EXPECT(screen.find(" 50%") == std::string::npos);

        // The job ends: the statistics, and the tool ends by itself.
        job->usJobStatus = 1;
        CHILD_EXPECT(tmux.WaitFor("trovjobview-exit=0"));
        screen = tmux.Screen();
        CHILD_EXPECT(screen.find("All volumes finished successfully.") != std::string::npos);
        CHILD_EXPECT(screen.find("All volumes finished successfully.") > screen.find("100%"));
        CHILD_EXPECT(trovtest::CountOf(screen, "Destination     : //filer/backups") == 2);
        DetachSHM(job);
        DelSHM(id);
        return 0;
    }));
}

TEST(JobMonitorDisplay, TrovjobviewWithoutAJob) {
    TempDir dir;
    std::string tool = trovtest::BuildDir() + "/bin/trovjobview";
    EXPECT_EQ(0, InIpcNamespace(dir, [&] {
        std::string err = dir / "err";
        int rc = trovtest::Sh("'" + tool + "' >/dev/null 2>'" + err + "'");
        CHILD_EXPECT(rc == 1);
        CHILD_EXPECT(trovtest::ReadFile(err).find("no job monitor found") != std::string::npos);
        CHILD_EXPECT(trovtest::Sh("'" + tool + "' extra >/dev/null 2>&1") == 2);
        return 0;
    }));
}

}  // namespace test_jobview
