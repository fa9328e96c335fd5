// The job-monitor segment: creation, initialisation, removal.
#include "jobmonitor.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>

#include "fields.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelshm.h"
#include "zeltext.h"

namespace {

constexpr int kSegmentMode = 0644;
constexpr int kAttachTries = 60;
constexpr unsigned kAttachPauseMs = 1000;

// Removes a segment of ours that an earlier run left under the key, so that
// the job's segment is created anew, zero-filled.
void RemoveLeftover(key_t key) {
    const int old = shmget(key, 0, 0);
    if (old < 0) return;
    struct shmid_ds ds = {};
    if (shmctl(old, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != geteuid()) return;
    if (shmctl(old, IPC_RMID, nullptr) != 0) {
        ZEL_LOG(0, "%s: removing the earlier segment %d failed: %s(%d).\n", __func__, old, strerror(errno), errno);
    }
}

// Makes sure the segment is writable by us alone and zero-filled.
bool Prepare(int shmid, bool fresh) {
    struct shmid_ds ds = {};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
    if ((ds.shm_perm.mode & 0777) != kSegmentMode) {
        ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | kSegmentMode;
        if (shmctl(shmid, IPC_SET, &ds) != 0) {
            ZEL_LOG(0, "%s: setting mode %o on segment %d failed: %s(%d).\n", __func__, kSegmentMode, shmid,
                    strerror(errno), errno);
            return false;
        }
    }
    if (fresh) return true;
    void* address = shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ZEL_LOG(0, "%s: shmat failed: %s(%d).\n", __func__, strerror(errno), errno);
        return false;
    }
    memset(address, 0, RECOVERYPOINT_MONITOR_SIZE);
    shmdt(address);
    return true;
}

}  // namespace

int init_share_memory() {
    const key_t key = GetIPCKey();
    RemoveLeftover(key);
    // Created here with its final mode, so that nobody else can attach it
    // for writing in between; a segment that is still there (not ours, or
    // not removable) is left to CreateSHMByKey to judge.
    int shmid = shmget(key, RECOVERYPOINT_MONITOR_SIZE, IPC_CREAT | IPC_EXCL | kSegmentMode);
    const bool fresh = shmid >= 0;
    if (!fresh) shmid = CreateSHMByKey(key, RECOVERYPOINT_MONITOR_SIZE);
    if (shmid < 0 || !Prepare(shmid, fresh)) {
        const int err = errno;
        ZEL_LOG(0, "%s: Create shm failed. errno: %d(%s), size=%d.\n", __func__, err, strerror(err),
                RECOVERYPOINT_MONITOR_SIZE);
        return -1;
    }
    return shmid;
}

int init_recovery_monitor(ZELHandleStruct* handle, std::list<_MountedDevices>& volumes,
                          ZELRecoveryPointDef& recoveryPoint, UINT64 estimatedSessionSize) {
    void* address = nullptr;
    for (int attempt = 0; attempt < kAttachTries && !address; ++attempt) {
        address = AttachSHM(RECOVERYPOINT_MONITOR_SIZE, 0);
        if (!address) msleep(kAttachPauseMs);
    }
    if (!address) {
        ZEL_LOG(0, "%s: Attach share memory failed! It may be caused by high system load.\n", __func__);
        return -1;
    }
    auto* monitor = static_cast<RECOVERYPOINT_MONITOR*>(address);
    pRecoveryPointMonitor = monitor;

    CopyField(monitor->session_location, sizeof monitor->session_location,
              g_backupvol_param.session.session_location);
    CopyField(monitor->destination, sizeof monitor->destination, handle ? handle->rootPath : "");
    memset(&monitor->config, 0, sizeof monitor->config);
    monitor->config = recoveryPoint.config;
    monitor->ullEstimatedSessionSize = estimatedSessionSize;
    monitor->usJobStatus = 5;
    monitor->vol_num = 0;
    for (const _MountedDevices& volume : volumes) {
        if (monitor->vol_num == RECOVERYPOINT_MONITOR_MAX_VOLUMES) {
            ZEL_LOG(0, "%s: the job has %zu volumes; the job monitor lists the first %d.\n", __func__,
                    volumes.size(), RECOVERYPOINT_MONITOR_MAX_VOLUMES);
            break;
        }
        ZELVolumeImageDef& entry = monitor->vol_image[monitor->vol_num];
        CopyField(entry.volumeName, sizeof entry.volumeName, volume.mountPoint);
        CopyField(entry.volumeFstype, sizeof entry.volumeFstype, volume.fsType);
        CopyField(entry.volumeDevice, sizeof entry.volumeDevice, volume.deviceName);
        monitor->vol_num = monitor->vol_num + 1;
    }
    monitor->job_monitor.ulJobPhase = 9;
    monitor->job_monitor.ulJobStatus = 0;
    monitor->ullProcessDataElapsedTime = 0;
    return 0;
}

void destory_share_memory(int shmid) { shmctl(shmid, IPC_RMID, nullptr); }
