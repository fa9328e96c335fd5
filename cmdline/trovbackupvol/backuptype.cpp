// The evidence of the backup-type decision, gathered per member device.
#include "backuptype.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "trovbackupvol.h"
#include "trovbtrfs.h"
#include "trovfs.h"
#include "verifybackup.h"
#include "volumebackup.h"
#include "zellog.h"

namespace {

// False without a handle or options; only the ZEL_DEDUP_F format counts as a de-duplicating
// destination.
bool DedupDestination(const ZELHandleStruct* handle) {
    return handle && handle->pOptions && handle->pOptions->formatType == ZEL_DEDUP_F;
}

// False when the job has no image helper, which keeps every member from passing incremental.
bool OptionsUnchanged() { return g_zel_image_helper && g_zel_image_helper->option_no_change; }

// Only a check_verify result of exactly 1 counts as the parent holding this UUID's image at this
// size; no helper gives false.
bool ParentImage(uint8_t* disk_uuid, uint64_t size) {
    return g_zel_image_helper && g_zel_image_helper->check_verify(disk_uuid, size) == 1;
}

// The driver's parent session UUID of the member and the engine's verdict
// on it (asked only when the parent holds the member's image).
void DriverEvidence(ZELHandleStruct* handle, snapshot_ctl* ssctl, uint8_t* disk_uuid, MemberEvidence& evidence) {
    // When the driver gives no parent UUID the evidence stays false and neither the log nor the
    // engine call happens; the engine is asked only when parentImage was already set, so callers
    // must fill parentImage first.
    GUID parent = {};
    if (get_verify_uuid(ssctl->ctl_fd, parent) != 0) return;
    evidence.driverUuid = true;
    if (!evidence.parentImage) return;
    log_uuid(parent, "Parent session id is");
    evidence.engineIncremental = ZELCheckIncremental(handle, disk_uuid, parent) != 0;
}

void LogReasons(const char* func, const TypeDecision& decision) {
    for (const std::string& reason : decision.reasons) ZEL_LOG(3, "%s: %s\n", func, reason.c_str());
}

// The job-level check's name in its debug lines.
constexpr const char* kJobCheck = "check_backup_type";

// The member devices of a selected volume, in member order; false after a
// logged failure.
bool MemberPaths(const _MountedDevices& dev, std::vector<std::string>& paths) {
    // A count of one uses the selected device itself; more members are listed through trovbtrfs.
    const int count = get_volume_device_num(dev.deviceName, dev.fsType);
    if (count <= 0) {
        ZEL_LOG(0, "%s Failed to get volume device number.\n", kJobCheck);
        return false;
    }
    if (count == 1) {
        paths = {dev.deviceName};
        return true;
    }
    // Sized by the members the tool lists, never by the recorded count.
    std::vector<btrfs_dev_info> members;
    std::string why;
    if (trovbtrfs_list_members(dev.deviceName, members, &why) != 0) {
        ZEL_LOG(0, "%s Failed get_btrfs_raid_device_info: %s.\n", kJobCheck, why.c_str());
        return false;
    }
    paths.clear();
    for (const btrfs_dev_info& m : members) paths.emplace_back(m.path);
    return true;
}

// The type of one member of a selected volume through a control record of
// its own; false after a logged failure.
bool ExamineMember(ZELHandleStruct* handle, const _MountedDevices& dev, const std::string& path, bool multi,
                   JOB_TYPE force_type, const char* cow_path, JOB_TYPE& type) {
    // Size in bytes, passed on to check_verify through check_backup_type_dev.
    uint64_t size = 0;
    if (get_partition_size(path.c_str(), &size) != 0) {
        ZEL_LOG(0, "%s: get_partition_size(%s) failed!\n", kJobCheck, path.c_str());
        return false;
    }
    snapshot_ctl* raw = nullptr;
    if (snapshot_init(&raw, path.c_str(), dev.mountPoint, dev.fsType, cow_path) != 0) {
        ZEL_LOG(0, "%s: snapshot_init failed.\n", kJobCheck);
        return false;
    }
    // record holds the control record for the rest of the call, including the early returns below.
    SnapshotCtlPtr record(raw);
    uint8_t* disk_uuid = record->volume_uuid;
    // For a member of a multi-device volume the image is named by its btrfs device UUID, read into
    // dev_uuid, the same choice get_disk_image_uuid makes from raid_devnum.
    if (multi) {
        if (get_btrfs_device_uuid(record->src_devname, record->dev_uuid) != 0) {
            ZEL_LOG(0, "%s: get_btrfs_device_uuid for volume(%s) failed!\n", kJobCheck, path.c_str());
            return false;
        }
        disk_uuid = record->dev_uuid;
    }
    if (check_backup_type_dev(handle, path.c_str(), force_type, &type, record.get(), disk_uuid, size) != 0) {
        ZEL_LOG(0, "%s: check_backup_type_dev for volume(%s)(%s) failed!\n", kJobCheck, path.c_str(), dev.mountPoint);
        return false;
    }
    return true;
}

}  // namespace

// raid_devnum of 0 or 1 picks volume_uuid; 2 or more picks dev_uuid.
uint8_t* get_disk_image_uuid(snapshot_ctl* ssctl) {
    return ssctl->raid_devnum < 2 ? ssctl->volume_uuid : ssctl->dev_uuid;
}

int check_backup_type_dev(ZELHandleStruct* handle, const char* path, JOB_TYPE force_flag, JOB_TYPE* type,
                          snapshot_ctl* ssctl, uint8_t* disk_uuid, uint64_t size) {
    // Null arguments return before *type is touched; after this point any failure leaves it
    // JOBTYPE_UNKNOWN.
    if (!handle || !path || !type || !ssctl || !disk_uuid) return -1;
    *type = JOBTYPE_UNKNOWN;
    struct stat st;
    if (stat(path, &st) != 0) {
        ZEL_LOG(0, "%s: stat device(%s) failed!\n", __func__, path);
        return -1;
    }
    log_uuid(disk_uuid, "Current device id is");
    MemberEvidence evidence;
    // parentImage is set before DriverEvidence, which reads it.
    evidence.parentImage = ParentImage(disk_uuid, size);
    evidence.optionsUnchanged = OptionsUnchanged();
    ZEL_LOG(3, "%s: Backup type from user is: %d.\n", __func__, static_cast<int>(force_flag));
    // With FULL or VERIFY requested DecideDeviceType never reads the driver or engine evidence, so
    // neither is asked.
    if (force_flag != JOBTYPE_BACKUP_FULL && force_flag != JOBTYPE_BACKUP_VERIFY)
        DriverEvidence(handle, ssctl, disk_uuid, evidence);
    const TypeDecision decision = DecideDeviceType(force_flag, evidence);
    LogReasons(__func__, decision);
    *type = decision.type;
    ZEL_LOG(3, "%s: Backup type is set to: %d.\n", __func__, static_cast<int>(*type));
    return 0;
}

int check_backup_type(ZELHandleStruct* handle, const std::list<_MountedDevices>& dev_list, JOB_TYPE force_type,
                      JOB_TYPE* backup_type, const char* cow_path) {
    if (!backup_type) return -1;
    *backup_type = JOBTYPE_UNKNOWN;
    // One inner list per selected volume in list order, holding each member's type in member
    // order, as DecideJobType expects.
    std::vector<std::vector<JOB_TYPE>> volumes;
    for (const _MountedDevices& dev : dev_list) {
        std::vector<std::string> paths;
        if (!MemberPaths(dev, paths)) return -1;
        volumes.emplace_back();
        for (const std::string& path : paths) {
            JOB_TYPE type = JOBTYPE_UNKNOWN;
            // Any member that cannot be examined aborts the whole check with *backup_type left
            // JOBTYPE_UNKNOWN; e.g. volumes typed [INCREMENTAL, INCREMENTAL] and [FULL] give
            // INCREMENTAL.
            if (!ExamineMember(handle, dev, path, paths.size() > 1, force_type, cow_path, type)) return -1;
            volumes.back().push_back(type);
        }
    }
    const TypeDecision decision = DecideJobType(force_type, volumes, DedupDestination(handle));
    LogReasons(__func__, decision);
    *backup_type = decision.type;
    return 0;
}

JOB_TYPE backupobj_get_backup_type(volume_backup_obj* obj, JOB_TYPE force_flag, ZELHandleStruct* handle) {
    // Without members nothing proves a parent: DecideVolumeType gives FULL.
    std::vector<MemberEvidence> members(obj ? obj->devnum : 0);
    // With FULL requested the evidence stays all false; DecideVolumeType returns FULL before
    // reading it.
    if (obj && force_flag != JOBTYPE_BACKUP_FULL) {
        bool allImages = true;
        for (int i = 0; i < obj->devnum; ++i) {
            snapshot_ctl* ssctl = obj->ssctl[i].get();
            log_uuid(ssctl->volume_uuid, "Current volume fs uuid is");
            // Each member's image is checked by its own disk-image UUID and its source block
            // device size.
            members[i].parentImage = ParentImage(get_disk_image_uuid(ssctl), ssctl->src_blkdev_size);
            members[i].optionsUnchanged = OptionsUnchanged();
            allImages = allImages && members[i].parentImage;
        }
        // Every member must prove its own base: each one is asked.
        if (allImages && force_flag != JOBTYPE_BACKUP_VERIFY) {
            // When a member lacks its image, or VERIFY is requested, the decision never reads
            // driver evidence, so the driver and engine are not asked.
            for (int i = 0; i < obj->devnum; ++i) {
                snapshot_ctl* ssctl = obj->ssctl[i].get();
                DriverEvidence(handle, ssctl, get_disk_image_uuid(ssctl), members[i]);
            }
        }
    }
    const TypeDecision decision = DecideVolumeType(force_flag, members, DedupDestination(handle));
    LogReasons(__func__, decision);
    return decision.type;
}
