// The volume backup object: everything one selected volume needs from its
// snapshot to its images. A volume has one member device, or several for a
// multi-device btrfs volume; each member has its snapshot control record
// (snapshot.h), its driver record and, per job, its own session GUID.
//
// The job driver, in this order: backupobj_init once per selected volume
// (then it sets target_path, mnt_dev, progress_func, async_write and
// monitor); backupobj_take_snapshot_all over all objects when the job takes
// every snapshot at once; backup_one_vol per object (scripts, snapshots and
// bitmaps unless taken already, then every member's image); backupobj_free
// per object; and after the volume loop, whatever its outcome,
// release_all_snapshots with the job's result. The snapshots outlive the
// objects: each volume that reached backup_one_vol queues its members
// (device name and session GUID) for that release.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "jobbase.h"
#include "libzel.h"
#include "progress.h"
#include "snapshot.h"
#include "trovctl_def.h"
#include "trovfs.h"
#include "zelmount.h"

struct volume_backup_obj {
    volume_backup_obj() = default;
    volume_backup_obj(const volume_backup_obj&) = delete;
    volume_backup_obj& operator=(const volume_backup_obj&) = delete;

    // Set by the job driver after creation.
    const char* target_path = nullptr;  // the recovery point's directory (not owned)
    _MountedDevices* mnt_dev = nullptr;  // the volume's entry (not owned); totalSize, snapshot_time, fsUUID and
                                         // raidInfo are written here
    progress_func_t progress_func = nullptr;
    JOB_MONITOR* monitor = nullptr;  // not owned
    bool async_write = false;        // the job allows the asynchronous writer

    int devnum = 0;                    // member devices, at least 1
    uint64_t protected_size = 0;       // bytes of used data, over the members
    uint64_t src_vol_process_size = 0;  // bytes this backup processes, over the members
    uint64_t vol_replicate_size = 0;    // estimated bytes to transfer
    JOB_TYPE backup_type = JOBTYPE_BACKUP_FULL;  // decided at creation

    // One entry per member, in member order.
    std::vector<SnapshotCtlPtr> ssctl;     // the control records
    std::vector<::volinfo> volinfo;        // the driver's record of each member
    std::vector<btrfs_dev_info> devinfo;   // the member source devices
    std::vector<btrfs_dev_info> snapinfo;  // path: the member's snapshot device once taken
};

// One pending release: a member's source device and its session GUID.
struct release_snapshot_arg_tag {
    char devname[128];
    GUID uuid;
};
// The pending releases of the job, in the order the volumes were done.
extern std::vector<release_snapshot_arg_tag> g_release_args;

// ---- creation and release of the object ----

// Builds the object of the volume on device_name: its members (the btrfs
// member list for a multi-device volume), their control records and sizes,
// a new session GUID per member, and the volume's backup type for the
// requested type force_flag. 0 with *out set; else the failing step's code
// (mostly -1) with nothing returned.
int backupobj_init(const char* device_name, const char* mount_point, const char* fstype,
                   const char* snapshot_cow_path, JOB_TYPE force_flag, ZELHandleStruct* handle,
                   volume_backup_obj** out);
// Frees the members' control records and the object (null accepted). The
// snapshots stay held.
void backupobj_free(volume_backup_obj* obj);

// ---- snapshots and bitmaps ----

// Takes the snapshots of the volume's members (a multi-device volume frozen
// once around all takes, each take then without driver freeze). 0, or the
// failing take's code.
int backupobj_take_snapshot(volume_backup_obj* obj);
// The pre-snapshot scripts once, every volume's snapshots and bitmaps, the
// post-snapshot scripts once. 0; non-zero after any failure, when every
// snapshot of every object has been released at once with result 1.
int backupobj_take_snapshot_all(volume_backup_obj** objs, int count);
// After the snapshots: every member's bitmap synchronisation, the file
// exclusion of a single-member volume with the re-read of what it changed,
// the used and transferred sizes, and for an incremental volume the
// restriction of each member's bitmap to its changed blocks. 0, or the
// failing step's code.
int backupobj_sync_bitmap(volume_backup_obj* obj);

// ---- copying ----

// The whole volume (scripts, snapshots and bitmaps unless taken already,
// then every member's image), with the monitor phases 209, 2, 3/4 per
// member, 5 and 210. The members are queued for release whenever the
// pre-snapshot scripts passed. 0, or the volume's failure code.
int backup_one_vol(volume_backup_obj* obj, ZELHandleStruct* handle);
// One member: its image created and indexed, copied by the writer of the
// volume's type, closed (marked failed after a failure). 0, or the
// member's failure code; -1 after a cancel request.
int backup_one_blkdev(volume_backup_obj* obj, ZELHandleStruct* handle, snapshot_ctl* ssctl, volinfo* info);

// ---- releases ----

// Releases every member's snapshot now with result (no session GUID).
void backupobj_release_snapshot(volume_backup_obj* obj, int result);
// Queues every member for the release at the end of the job.
void backupobj_release_snapshot_lazy(volume_backup_obj* obj);
void lazy_snapshot_release(const char* devname, const uint8_t* uuid);
// Runs the stop-balance script once, then releases every queued snapshot
// in queue order with result 1 when backup_ret is non-zero, else 0, and the
// member's session GUID; each entry is released once. 0, or the code of the
// last failed release (-2: busy).
int release_all_snapshots(int backup_ret);

// ---- accessors ----

// The size in bytes of a block device (0 for anything else): 0, or -1.
int get_partition_size(const char* path, uint64_t* size);
int is_multi_device_fs(const volume_backup_obj* obj);
// 1 unless fstype is btrfs; then the member count of its superblock, -1
// when it cannot be read.
int get_volume_device_num(const char* device_name, const char* fstype);
const char* backupobj_get_mountpoint(const volume_backup_obj* obj);
// The file-system UUID (first member).
const uint8_t* get_volume_uuid(const volume_backup_obj* obj);
// One member: its device size; several: the btrfs total byte count.
uint64_t backupobj_get_volume_size(const volume_backup_obj* obj);
// Writes "label: GUID" to the debug log at level 0.
void log_uuid(const uint8_t* guid, const char* label);
