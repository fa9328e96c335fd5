// The job's volumes.
#include "jobselection.h"

#include "activity.h"
#include "excludelist.h"
#include "sessionfiles.h"
#include "trovbackupvol.h"
#include "volselect.h"
#include "zellock.h"
#include "zellog.h"

namespace {

// Puts the code into ctx.ret through ctx.Fail, so that every failure of the selection ends in one
// return.
SelectionOutcome Failed(JobContext& ctx, int result) {
    ctx.Fail(result);
    return SelectionOutcome::Failed;
}

// No volume is left: only the Oracle step can still make a recovery point.
SelectionOutcome NoVolume(JobContext& ctx) {
    // Without the Oracle step, an empty selection fails the job with -2, the code
    // get_mounted_devices gave for it.
    if (!g_backupvol_param.rman.backup_oracle_enable) {
        WriteActivityMessage(LOG_TYPE_ERROR, 2014, "BACKUP_NO_VOLUME_BACKUP_TXT");
        return Failed(ctx, -2);
    }
    ZEL_LOG(3, "Oracle backup enabled.\n");
    // Here even "check the recovery sets" (1001) fails: this path has no
    // recovery-set handling.
    if (const int rc = create_recovery_point(ctx.handle, ctx.node, ctx.RecoveryPoint, ctx.target_path)) {
        // A nonzero code from create_recovery_point becomes the job's result unchanged.
        return Failed(ctx, rc);
    }
    // The caller then saves this recovery point without a volume loop.
    return SelectionOutcome::OracleOnly;
}

}  // namespace

SelectionOutcome SelectJobVolumes(JobContext& ctx) {
    st_param& param = g_backupvol_param;
    // The resource disk is left out before any volume is selected; a nonzero code from it is the
    // job's result.
    if (const int rc = exclude_azure_temporary_volume(&param)) {
        ZEL_LOG(3, "Failed to exclude azure agent temporary volume failed.\n");
        WriteActivityMessage(LOG_TYPE_ERROR, 2048, "FAILED_TO_EXCLUDE_TEMPORARY_VOL");
        return Failed(ctx, rc);
    }

    // The selection locks each volume it takes, also when it fails later.
    ctx.cleanup.Push(CleanupStep::VolumeLocks, [](int&) {
        // At clean-up the step walks whatever gDevList then holds, unlocks each entry and sets its
        // fd to -1, so the entry no longer holds a descriptor.
        for (_MountedDevices& dev : gDevList) {
            unlock_volume(dev.fd);
            dev.fd = -1;
        }
    });
    const int rc = get_mounted_devices(gDevList, ctx.b_boot_vol_exist_flag);
    // -2 means no volume was found, and it leads to the Oracle path instead of a plain failure.
    if (rc == -2) return NoVolume(ctx);
    if (rc != 0) return Failed(ctx, rc);

    if (param.session.exclude_files_enable) {
        // A null exclusion string is logged and reported as empty.
        const char* list = param.session.exclude_files ? param.session.exclude_files : "";
        ZEL_LOG(3, "Exclude files:%s\n", list);
        WriteActivityMessage(LOG_TYPE_INFO, 12029, "EXCLUDE_FILES_TXT", list);
        // Exclusions may remove whole volumes from gDevList; a list emptied here fails the job
        // with -1, and the Oracle path is not tried.
        parse_exclude_files(gDevList);
        if (gDevList.empty()) {
            WriteActivityMessage(LOG_TYPE_ERROR, 2014, "BACKUP_NO_VOLUME_BACKUP_TXT");
            ZEL_LOG(0, "No volume will be backuped after excluding files.\n");
            return Failed(ctx, -1);
        }
    }

    // The root and boot flags come from the list that is left after exclusions.
    check_devices_flag(gDevList, ctx.b_found_root_vol_flag, ctx.b_found_boot_vol_flag);
    ZEL_LOG(3, "================================\n");
    for (const _MountedDevices& dev : gDevList) ZEL_LOG(3, "Backup volume: %s ---> %s\n", dev.deviceName, dev.mountPoint);
    ZEL_LOG(3, "================================\n");
    return SelectionOutcome::Volumes;
}
