// Backing up one volume: its snapshots (unless taken already) and then
// every member device into its own image.
#include <string.h>
#include <time.h>

#include <string>

#include "activity.h"
#include "backuptype.h"
#include "jobcancel.h"
#include "snapshotscripts.h"
#include "trovbackupvol.h"
#include "verifybackup.h"
#include "volumebackup.h"
#include "volumeimage.h"
#include "volumewriter.h"
#include "zellock.h"
#include "zellog.h"
#include "zelsvc.h"

namespace {

// The remote read-ahead of the synchronous and verify writers.
constexpr int kReadAhead = 4194304;

// What the member's image index describes: an incremental image points at
// the full used-block bitmap, not at the one narrowed to the changes.
ImageIndexSource IndexSource(const volume_backup_obj* obj, const snapshot_ctl* ssctl) {
    ImageIndexSource source = IndexSourceOf(ssctl);
    if (obj->backup_type != JOBTYPE_BACKUP_INCREMENTAL) source.bitmap = ssctl->bitmap;
    return source;
}

// What the writers copy: the member's snapshot device, through its bitmap
// (for an incremental volume the changed blocks only).
WriterTarget Target(const volume_backup_obj* obj, ZELHandleStruct* handle, const char* mountPoint,
                    const snapshot_ctl* ssctl, const ::volinfo* info) {
    WriterTarget target;
    target.handle = handle;
    target.mountPoint = mountPoint;
    target.device = ssctl->snap_devname;
    target.map.bitmap = ssctl->bitmap;
    target.map.bitmapLen = ssctl->bitmap_len;
    target.map.start = ssctl->bitmap_start;
    target.map.end = ssctl->bitmap_end;
    target.map.blockSize = ssctl->block_size;
    // Inside a copied span the used blocks go as they stand: for an
    // incremental volume those of the whole bitmap, kept before narrowing.
    target.used = target.map;
    if (ssctl->src_bitmap) target.used.bitmap = ssctl->src_bitmap;
    target.unitSize = info->size4bit;
    target.monitor = obj->monitor;
    target.progress = obj->progress_func;
    return target;
}

// Copies the member with the writer of the volume's type. 0, or the
// writer's code.
int CopyMember(volume_backup_obj* obj, ZELHandleStruct* handle, snapshot_ctl* ssctl, ::volinfo* info,
               bool asyncWriter) {
    if (obj->backup_type == JOBTYPE_BACKUP_VERIFY) {
        // Without the parent's image nothing can be compared: the image would
        // stay empty, so the member fails.
        ZelImageHelper* parent = g_zel_image_helper;
        if (!parent || parent->open_image(get_disk_image_uuid(ssctl)) != 0) {
            ZEL_LOG(0, "%s: Failed to open image for %s!\n", __func__, ssctl->src_devname);
            return -1;
        }
        const int rc = WriteVolumeVerify(Target(obj, handle, ssctl->src_mountpoint, ssctl, info),
                                         [parent](UINT8* buf, UINT32 size, INT64 offset, UINT32* got) {
                                             return parent->read_data(buf, size, offset, got);
                                         });
        parent->close_image();
        return rc;
    }
    const WriterTarget target = Target(obj, handle, obj->mnt_dev->mountPoint, ssctl, info);
    return asyncWriter ? WriteVolumeAsync(target) : WriteVolumeSync(target);
}

}  // namespace

int backup_one_blkdev(volume_backup_obj* obj, ZELHandleStruct* handle, snapshot_ctl* ssctl, ::volinfo* info) {
    if (!obj || !handle || !ssctl || !info || !obj->mnt_dev) return -1;
    update_job_status(obj->monitor, 3);
    const bool asyncWriter =
        obj->async_write && obj->backup_type != JOBTYPE_BACKUP_VERIFY && ssctl->bitmap_start == 0;
    if (!asyncWriter) zelsvc_readahead(kReadAhead);

    int rc = create_volume_image(handle, obj->target_path, ssctl->src_blkdev_size, get_disk_image_uuid(ssctl),
                                 ssctl->own_id, obj->backup_type == JOBTYPE_BACKUP_FULL ? 1 : 0);
    if (rc != 0) {
        ZEL_LOG(0, "%s: create volume image(%s)(%s) failed!\n", __func__, ssctl->src_devname, ssctl->src_mountpoint);
        if (rc == ZEL_RC_IMAGE_LOCK_NOT_SUPPORT) WriteActivityMessage(LOG_TYPE_ERROR, 2019, "BACKUP_LOCK_NOT_SUPPORT");
    } else if ((rc = SaveImageIndex(handle, IndexSource(obj, ssctl))) != 0) {
        ZEL_LOG(0, "%s: set image index(%s)(%s) failed!\n", __func__, ssctl->src_devname, ssctl->src_mountpoint);
    } else {
        update_job_status_ex(obj->monitor, 4, obj->mnt_dev, 0, 0);
        rc = CopyMember(obj, handle, ssctl, info, asyncWriter);
        if (rc != 0) {
            ZEL_LOG(0, "%s: write data to session(%s)(%s) failed(%d)!\n", __func__, ssctl->src_devname,
                    ssctl->src_mountpoint, rc);
        }
    }
    if (rc != 0) ZELSetVolumeImageStatus(handle, 1);
    const int closed = ZELCloseVolumeImage(handle);
    if (rc == 0) rc = closed;
    zelsvc_readahead(0);

    if (IsSignalReceived()) {
        ZEL_LOG(0, "[%s]Job cancel request received, canceling job...\n", __func__);
        SetJobCancelledFlag();
        rc = -1;
    }
    return rc;
}

namespace {

// The snapshots, scripts and bitmaps of a volume whose snapshots were not
// taken beforehand. *queue becomes true once the pre-snapshot scripts
// passed (the members are then queued for release whatever follows).
int SnapshotVolume(volume_backup_obj* obj, bool* queue) {
    if (const int rc = pre_snapshot_script(&g_backupvol_param)) return rc;
    *queue = true;
    int rc = backupobj_take_snapshot(obj);
    rc += post_snapshot_script(&g_backupvol_param);
    if (rc != 0) return rc;
    return backupobj_sync_bitmap(obj);
}

// Copies the members in order, stopping at the first failure; the member
// list goes into the volume's record for a multi-device volume.
int CopyMembers(volume_backup_obj* obj, ZELHandleStruct* handle) {
    std::string members;
    int rc = 0;
    for (int i = 0; i < obj->devnum; ++i) {
        snapshot_ctl* ssctl = obj->ssctl[i].get();
        if (!members.empty()) members += ",";
        members += ssctl->src_devname;
        rc = backup_one_blkdev(obj, handle, ssctl, &obj->volinfo[i]);
        if (rc != 0) break;
    }
    if (is_multi_device_fs(obj)) {
        snprintf(obj->mnt_dev->raidInfo, sizeof obj->mnt_dev->raidInfo, "%.4096s", members.c_str());
    }
    return rc;
}

}  // namespace

int backup_one_vol(volume_backup_obj* obj, ZELHandleStruct* handle) {
    if (!obj || !obj->mnt_dev || obj->devnum < 1) return -1;
    _MountedDevices* dev = obj->mnt_dev;
    ZEL_LOG(0, "%s: backup for volume(%s)(%s) start..\n", __func__, dev->deviceName, dev->mountPoint);
    update_job_status(obj->monitor, 209);
    update_job_status(obj->monitor, 2);

    int rc = 0;
    // In snapshot-all mode the scripts, snapshots and bitmaps are done.
    bool queue = is_snapshot_took(obj->ssctl[0].get()) != 0;
    if (!queue) rc = SnapshotVolume(obj, &queue);

    if (rc == 0) {
        if (obj->monitor) {
            obj->monitor->ulEstBytesJob = obj->vol_replicate_size;
            obj->monitor->ulEstBytesDisk = obj->vol_replicate_size;
        }
        ZEL_LOG(3, "%s: estimated size: %lld\n", __func__, static_cast<long long>(obj->vol_replicate_size));
        dev->snapshot_time = time(nullptr);
        dev->totalSize = backupobj_get_volume_size(obj);
        memcpy(dev->fsUUID, get_volume_uuid(obj), sizeof dev->fsUUID);

        start_process_data_elapse_time(obj->monitor);
        g_cachedZELHandle = handle;
        rc = CopyMembers(obj, handle);
        stop_process_data_elapse_time();
        if (rc == 0) update_job_status(obj->monitor, 5);
    }
    if (queue) backupobj_release_snapshot_lazy(obj);

    if (obj->monitor) update_job_status_ex(obj->monitor, 210, nullptr, 0, rc);
    g_cachedZELHandle = nullptr;
    ZEL_LOG(3, "%s: backup for volume(%s)(%s) finished, return: %d\n", __func__, dev->deviceName, dev->mountPoint,
            rc);
    return rc;
}
