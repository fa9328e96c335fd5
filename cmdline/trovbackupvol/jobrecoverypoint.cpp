// The job's recovery point and its parent.
#include "jobrecoverypoint.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>

#include <memory>
#include <string>

#include "activity.h"
#include "destpath.h"
#include "hostops.h"
#include "jobdestination.h"
#include "jobmonitor.h"
#include "sessionfiles.h"
#include "treeremove.h"
#include "trovbackupvol.h"
#include "verifybackup.h"
#include "zeldirs.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelmount.h"
#include "zeloptions.h"
#include "zelsvc.h"

namespace {

constexpr int kLockNotSupported = 2019;
constexpr const char* kServerFolder = "ZIzire";

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Formats 3 to 5 keep their recovery points in "<node>/ZIzire".
bool HasServerFolder(const JobContext& ctx) {
    return IsServerFormat(ctx) || ctx.opt.formatType == ZEL_SLICE_F;
}

// The recovery point's own name among the node's ("S" and ten digits):
// for formats 3 to 5 the part after the first slash (or backslash).
std::string OwnRecoveryPointName(const JobContext& ctx) {
    const std::string name = FieldText(ctx.RecoveryPoint.recoveryPointName);
    if (!HasServerFolder(ctx)) return name;
    size_t cut = name.find('/');
    if (cut == std::string::npos) cut = name.find('\\');
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Where the boot-recovery information is gathered before it is copied to
// the remote destination.
std::string LocalMetadataDirectory() {
    const char* home = getenv("TROV_CLN_HOME");
    return std::string(home ? home : GetTargetWorkDir()) + "/METADATA";
}

}  // namespace

bool CreateJobRecoveryPoint(JobContext& ctx) {
    const int rc = create_recovery_point(ctx.handle, ctx.node, ctx.RecoveryPoint, ctx.target_path);
    if (rc == ZEL_RC_RECOVERY_SET_CHECK) {
        ctx.need_check_recovery_set_start = true;
    } else if (rc != 0) {
        return ctx.Fail(rc);
    }
    set_recovery_point_info(ctx.RecoveryPoint, ctx.opt, ctx.b_found_root_vol_flag, ctx.b_boot_vol_exist_flag,
                            ctx.b_found_boot_vol_flag);
    std::string nodeDirectory;
    if (ComposeNodeDirectory(ctx, nodeDirectory) != 0) return ctx.Fail(-1);
    if (CreateBackupServerInfoFile(nodeDirectory.c_str(), g_backupvol_param.server) != 0) return ctx.Fail(-1);
    return true;
}

bool ApplyRecoverySetCount(JobContext& ctx) {
    const int count = g_backupvol_param.backup_config.recovery_set_count;
    if (count <= 0 || IsServerFormat(ctx)) return true;
    if (ZELUpdateRecoverySetSettings(ctx.handle, ctx.node, count) == 0) return true;
    const int err = getZELLastError();
    if (err == kLockNotSupported) {
        WriteActivityMessage(LOG_TYPE_ERROR, 2019, "BACKUP_LOCK_NOT_SUPPORT");
        return ctx.Fail(kLockNotSupported);
    }
    ZEL_LOG(0, "%s: the recovery-set count %d is not applied: %d.\n", __func__, count, err);
    return true;
}

bool MeasureSession(JobContext& ctx) {
    FileSystemSize size{};
    if (const int rc = GetFileSystemSize(ctx.handle->rootPath, &size, zelsvc_enabled() ? 1 : 0)) {
        ZEL_LOG(0, "%s:GetFileSystemSize of [%s] return error!Error=%d\n", __func__, ctx.handle->rootPath, rc);
        return ctx.Fail(rc);
    }
    ctx.dest_free_bytes = size.freeSizeInByte;
    UINT64 estimate = 0;
    if (const int rc = GetEstimatedSessionSize(gDevList, static_cast<int>(ctx.RecoveryPoint.config.compressLevel), 0,
                                               estimate)) {
        ZEL_LOG(0, "%s:GetEstimatedSessionSize return error!\n", __func__);
        return ctx.Fail(rc);
    }
    ctx.session_size_estimate = estimate;
    if (const int rc = init_recovery_monitor(ctx.handle, gDevList, ctx.RecoveryPoint, estimate)) return ctx.Fail(rc);
    return true;
}

bool CollectBootRecoveryInfo(JobContext& ctx) {
    const char* jobscript = g_backupvol_param.config.jobscript_file;
    int rc;
    if (zelsvc_enabled()) {
        // A fresh directory: nothing left from an earlier run goes along.
        const std::string local = LocalMetadataDirectory();
        RemoveLocalTree(local.c_str());
        if (mkdir(local.c_str(), 0755) != 0) {
            ZEL_LOG(0, "%s: cannot make %s: %s(%d).\n", __func__, local.c_str(), strerror(errno), errno);
            return ctx.Fail(-1);
        }
        rc = collect_bmr_info(local.c_str(), jobscript);
        const bool copied = rc == 0 && zelsvc_dup(local.c_str(), ctx.target_path);
        // Gone whatever happened: the copy on the destination is the one
        // that counts.
        RemoveLocalTree(local.c_str());
        if (rc == 0 && !copied) {
            ZEL_LOG(0, "%s: send bmr infomation failed.\n", __func__);
            return ctx.Fail(-1);
        }
    } else {
        rc = collect_bmr_info(ctx.target_path, jobscript);
    }
    if (rc != 0) {
        ZEL_LOG(0, "%s: collect_bmr_info failed: ret=%d.\n", __func__, rc);
        return ctx.Fail(rc);
    }
    if (pRecoveryPointMonitor) {
        ZEL_LOG(0, "%s: Finished collecting bmr info\n", __func__);
        pRecoveryPointMonitor->job_monitor.ulJobPhase = 0;
    }
    return true;
}

bool OpenParentRecoveryPoint(JobContext& ctx) {
    std::string nodeDirectory;
    if (ComposeNodeDirectory(ctx, nodeDirectory) != 0) return ctx.Fail(-1);
    if (HasServerFolder(ctx)) {
        if (ComposeDestinationPath(ctx.session_path, {nodeDirectory, kServerFolder}) != 0) return ctx.Fail(-1);
    } else {
        if (ComposeDestinationPath(ctx.session_path, {nodeDirectory}) != 0) return ctx.Fail(-1);
    }

    const std::string parent = get_last_recovery_path(ctx.session_path, OwnRecoveryPointName(ctx).c_str());
    auto helper = std::make_shared<ZelImageHelper>(
        parent.c_str(), EngineOptionBlock(ctx.opt, ctx.trov_format_flag), ctx.opt.formatType);
    g_zel_image_helper = helper.get();
    ctx.cleanup.Push(CleanupStep::ParentRecoveryPoint, [helper](int&) mutable {
        g_zel_image_helper = nullptr;
        helper.reset();
    });
    const int rc = helper->connect();
    if (rc == 1 && ctx.opt.formatType == ZEL_RPS_F) {
        WriteActivityMessage(LOG_TYPE_ERROR, 2037, "RPS_SERVER_CONNECT_FAILED",
                             g_backupvol_param.zel.server_info.hostname);
    }
    if (rc != 0 && rc != 2) return ctx.Fail(rc);
    if (!parent.empty()) {
        const st_session& session = g_backupvol_param.session;
        const char* list = session.exclude_files_enable && session.exclude_files ? session.exclude_files : "";
        if (ZELCheckExcludeFiles(parent.c_str(), list) != 0) ctx.exclude_str_changed = true;
    }
    return true;
}
