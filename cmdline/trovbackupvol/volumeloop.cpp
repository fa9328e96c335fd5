// The job's volume loop.
#include "volumeloop.h"

#include <stdio.h>
#include <string.h>

#include "activity.h"
#include "jobcancel.h"
#include "progress.h"
#include "spacemonitor.h"
#include "trovbackupvol.h"
#include "volumebackup.h"
#include "zellog.h"
#include "zelprepost.h"
#include "zeltext.h"

namespace {

// The earlier entry of the list for the same device, or null.
_MountedDevices* EarlierEntryOf(_MountedDevices& dev) {
    // Scanning stops at dev itself, so only entries before it count, and the first match wins. For
    // example, in [sda1 on /a, sda1 on /b, sda1 on /c], both later entries point at the /a entry,
    // and that entry gets null.
    for (_MountedDevices& earlier : gDevList) {
        if (&earlier == &dev) return nullptr;
        if (strcmp(earlier.deviceName, dev.deviceName) == 0) return &earlier;
    }
    return nullptr;
}

// One object per device; 0, or the failing object's code.
int BuildBackupObjects(JobContext& ctx) {
    // A changed exclusion string forces a full backup whatever type the job asked for.
    const JOB_TYPE requested = ctx.exclude_str_changed ? JOBTYPE_BACKUP_FULL : ctx.backup_flag;
    for (_MountedDevices& dev : gDevList) {
        // A duplicate keeps a pointer to the entry that is backed up and gets no object of its
        // own.
        dev.duplicate_device = EarlierEntryOf(dev);
        if (dev.duplicate_device) {
            ZEL_LOG(3, "find duplicated volumes:%s, mountpoint is %s and %s\n", dev.deviceName, dev.mountPoint,
                    dev.duplicate_device->mountPoint);
            continue;
        }
        volume_backup_obj* obj = nullptr;
        // On failure the objects built so far stay in vbo_array for the caller to free.
        if (const int rc = backupobj_init(dev.deviceName, dev.mountPoint, dev.fsType, ctx.snapshot_cow_path.c_str(),
                                          requested, ctx.handle, &obj)) {
            return rc;
        }
        obj->target_path = ctx.target_path;
        obj->mnt_dev = &dev;
        obj->progress_func = print_progress;
        obj->async_write = ctx.b_async_write_enable;
        // Without a recovery point monitor every object runs with no monitor.
        obj->monitor = pRecoveryPointMonitor ? &pRecoveryPointMonitor->job_monitor : nullptr;
        ctx.vbo_array.push_back(obj);
    }
    return 0;
}

void ExportScriptEnvironment(JobContext& ctx) {
    // A failed export is only logged; the job goes on with the environment as it was.
    if (set_pre_post_script_env(&ctx.pre_post_env) != 0) {
        ZEL_LOG(0, "%s: set_pre_post_script_env failed.\n", __func__);
    }
}

// Backs the volumes up in order until one fails; its code, or 0.
int BackupVolumes(JobContext& ctx) {
    const size_t count = ctx.vbo_array.size();
    for (size_t i = 0; i < count; ++i) {
        volume_backup_obj* obj = ctx.vbo_array[i];
        const char* mountPoint = obj->mnt_dev->mountPoint;
        // The scripts see only the current volume's mount point, truncated to the field, exported
        // again before each volume.
        snprintf(ctx.pre_post_env.targetvolumes, sizeof ctx.pre_post_env.targetvolumes, "%s", mountPoint);
        ExportScriptEnvironment(ctx);
        WriteActivityMessage(LOG_TYPE_INFO, 12019, "BACKUP_VOLUME_BEGINNING_TXT", mountPoint);
        const int rc = backup_one_vol(obj, ctx.handle);
        // Only volumes that succeed add to the job's processed and protected totals.
        if (rc == 0) {
            ctx.job_processed_size += obj->src_vol_process_size;
            ctx.job_protected_size += obj->protected_size;
            WriteActivityMessage(LOG_TYPE_INFO, 12020, "BACKUP_VOLUME_END_SUCCESS_TXT", mountPoint);
            continue;
        }
        if (IsJobCancelled()) {
            fprintf(stderr, "%s\nFull backup volume [%s] is cancelled!%s\n\n", COLOR_YELLOW, mountPoint, COLOR_NORMAL);
            ZEL_LOG(3, "%s: backup volume [%s] is cancelled.\n", __func__, mountPoint);
        } else {
            fprintf(stderr, "%s\nFull backup volume [%s] failed!%s\n", COLOR_RED, mountPoint, COLOR_NORMAL);
            ZEL_LOG(3, "%s: backup volume [%s] failed.\n", __func__, mountPoint);
        }
        // In snapshot-all mode the volumes not reached hold their snapshots:
        // they are given back at once, as after a failed start.
        if (g_backupvol_param.config.snapshot_all_enable) {
            // The failing volume and those before it were already queued for the release at the
            // end of the job. Only the volumes after it still hold snapshots that nothing would
            // otherwise give back.
            for (size_t j = i + 1; j < count; ++j) backupobj_release_snapshot(ctx.vbo_array[j], 1);
        }
        return rc;
    }
    return 0;
}

void FreeBackupObjects(JobContext& ctx) {
    // Freeing leaves the snapshots held; the queued ones are released after the loop.
    for (volume_backup_obj* obj : ctx.vbo_array) backupobj_free(obj);
    ctx.vbo_array.clear();
}

}  // namespace

bool RunVolumeLoop(JobContext& ctx) {
    StartSpaceMonitor(ctx);
    // No snapshot exists yet at this point, so only the objects built so far need freeing.
    if (const int rc = BuildBackupObjects(ctx)) {
        FreeBackupObjects(ctx);
        return ctx.Fail(rc);
    }
    int rc = 0;
    if (g_backupvol_param.config.snapshot_all_enable) {
        ExportScriptEnvironment(ctx);
        // A failure here has already released every object's snapshot, so nothing is queued.
        rc = backupobj_take_snapshot_all(ctx.vbo_array.data(), static_cast<int>(ctx.vbo_array.size()));
        if (rc != 0) {
            // Every snapshot has been given back already.
            FreeBackupObjects(ctx);
            return ctx.Fail(rc);
        }
    }
    rc = BackupVolumes(ctx);
    FreeBackupObjects(ctx);
    // A failed or cancelled volume is reported through ctx.ret, while the function still returns
    // true.
    ctx.ret = rc;
    return true;
}
