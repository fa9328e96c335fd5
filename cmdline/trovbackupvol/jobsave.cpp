// Saving the recovery point and releasing the snapshots.
#include "jobsave.h"

#include <string.h>

#include "activity.h"
#include "hostops.h"
#include "jobdestination.h"
#include "sessionfiles.h"
#include "trovbackupvol.h"
#include "volumebackup.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zeloptions.h"
#include "zelsvc.h"
#include "zeluuid.h"

namespace {

constexpr int kSnapshotsBusy = -2;

// The Oracle step, the platform file and the session GUID.
void FinishRecoveryPointContents(JobContext& ctx) {
    const st_param& param = g_backupvol_param;
    if (param.rman.backup_oracle_enable) {
        ZEL_LOG(3, "%s: backuping oracle, user: %s target_path:%s\n", __func__, param.rman.oracle_usr, ctx.target_path);
        ctx.ret = BackupOracleDB(ctx.target_path, param.config.jobscript_file);
    }
    if (gPlatformType == 1 && collect_platform_info(ctx.target_path) != 0) {
        ZEL_LOG(3, "Failed to collect the VM meta data information.\n");
        ctx.ret = -1;
    }
    GUID guid{};
    genGUID(guid);
    GUIDToStr(guid, ctx.sessionGuid, sizeof ctx.sessionGuid);
}

// The catalogue and the session key file of a server or data store.
void WriteServerCatalogue(JobContext& ctx) {
    if (!IsServerFormat(ctx) || ctx.ret != 0) return;
    ctx.ret = CreateBackupInfoXML(ctx.handle, &ctx.node, ctx.target_path, ctx.backup_type, ctx.job_processed_size,
                                  ctx.job_protected_size, &ctx.RecoveryPoint, &g_backupvol_param, ctx.sessionGuid);
    if (ctx.ret != 0) return;
    if (const int rc = save_session_key_file(&ctx.opt, ctx.target_path)) {
        ZEL_LOG(0, "%s: failed to save session key file (%d).\n", __func__, rc);
        ctx.ret = rc;
    }
}

// The recovery-set update and the session size file of the other formats.
void UpdateRecoverySet(JobContext& ctx) {
    if (ctx.ret != 0 || IsServerFormat(ctx)) return;
    ctx.ret = ZELUpdateRecoverySet(ctx.handle, ctx.node, &ctx.RecoveryPoint,
                                   static_cast<signed char>(ctx.recovery_set_start));
    if (ctx.ret != 0) ZEL_LOG(0, "%s: ZELUpdateRecoverySet failed: ret=%d.\n", __func__, ctx.ret);
    INT64 size = GetFolderSize(ctx.target_path, zelsvc_enabled() ? 1 : 0);
    // An advanced session counts what the engine wrote; without a job
    // monitor (a job of the Oracle step alone) that is nothing.
    if (ctx.opt.formatType == ZEL_SLICE_F && pRecoveryPointMonitor) {
        size += static_cast<INT64>(pRecoveryPointMonitor->processed_data_w);
    }
    CreateSessionSizeFile(ctx.target_path, static_cast<UINT64>(size));
}

// The volume list, the save and close, and a full session registered last:
// nothing the session configuration lists can be deleted afterwards.
void SaveAndClose(JobContext& ctx) {
    if (ctx.ret != 0) return;
    if (CreateBackupVolumeListFile(ctx.target_path) != 0) {
        ctx.ret = -1;
        return;
    }
    const st_session& session = g_backupvol_param.session;
    if (session.exclude_files_enable && session.exclude_files) {
        ctx.backupSettings["excludefiles"] = session.exclude_files;
    }
    if (ZELSaveRecoveryPoint(ctx.handle, ctx.node, &ctx.RecoveryPoint, gDevList, ctx.backupSettings) != 0) {
        ZEL_LOG(3, "ZELSaveRecoveryPoint Failed!Error=%d!\n", getZELLastError());
        ctx.ret = -1;
        return;
    }
    ctx.ret = ZELCloseRecoveryPoint(ctx.handle);
    if (ctx.ret == 0 && ctx.backup_type == JOBTYPE_BACKUP_FULL) {
        UpdateSessionCfg(ctx.handle->rootPath, ctx.node, ctx.RecoveryPoint);
    }
}

void ReleaseSnapshots(JobContext& ctx) {
    if (pRecoveryPointMonitor) pRecoveryPointMonitor->usJobStatus = 1;
    ZEL_LOG(0, "Release snapshots with result %d.\n", ctx.ret);
    if (release_all_snapshots(ctx.ret) == kSnapshotsBusy) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2043, "BACKUP_SNAPSHOT_BUSY");
    }
}

}  // namespace

void SaveRecoveryPoint(JobContext& ctx, bool volumesCopied) {
    if (volumesCopied && ctx.ret == 0 && ZELCheckJobResult(ctx.handle) != 0) {
        ZEL_LOG(0, "%s: Check job result failed.\n", __func__);
        ctx.ret = -1;
    }
    if (ctx.ret == 0) {
        FinishRecoveryPointContents(ctx);
        WriteServerCatalogue(ctx);
        UpdateRecoverySet(ctx);
        SaveAndClose(ctx);
    }
    ReleaseSnapshots(ctx);
}
