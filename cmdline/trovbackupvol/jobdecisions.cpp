// The job's decisions before the volumes are copied.
#include "jobdecisions.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "activity.h"
#include "agentdaemon.h"
#include "backuptype.h"
#include "bkthrottling.h"
#include "destpath.h"
#include "hostops.h"
#include "jobdestination.h"
#include "jobrecoverysets.h"
#include "snapshot.h"
#include "trovbackupvol.h"
#include "trovfs.h"
#include "typemessages.h"
#include "zeldirs.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

constexpr const char* kServerFolderEnd = "/ZIzire";

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A driver parameter from the environment (no range check), else its
// default.
void TakeEnvValue(const char* name, int& value) {
    if (const char* text = getenv(name)) value = atoi(text);
}

// The copy-on-write directory: the job's, else the client's temporary
// directory. On btrfs (whose snapshots the driver cannot keep there) the
// recovery point's directory on the destination takes its place.
bool ChooseCowDirectory(JobContext& ctx) {
    const char* configured = g_backupvol_param.config.snapshot_cow_path;
    std::string cow = configured[0] ? std::string(configured) : std::string(gettmpdir());
    ZEL_LOG(3, "Checking whether %s is on btrfs ...\n", cow.c_str());
    if (btrfs_is_path_on_btrfs_filesystem(cow.c_str())) {
        std::string session = ctx.session_path;
        ZEL_LOG(0, "%s is on btrfs, reset it to network path: %s\n", cow.c_str(), session.c_str());
        const size_t folder = session.find(kServerFolderEnd);
        if (folder != std::string::npos && folder + strlen(kServerFolderEnd) == session.size()) session.resize(folder);
        if (ComposeDestinationPath(cow, {session, FieldText(ctx.RecoveryPoint.recoveryPointName)}) != 0) {
            return ctx.Fail(-1);
        }
        ZEL_LOG(0, "Now cow path is: %s\n", cow.c_str());
    }
    // A link, another user's directory or one others can write is never
    // where the snapshots' cache files go.
    if (check_cow_directory(cow.c_str()) != 0) return ctx.Fail(-1);
    ctx.snapshot_cow_path = cow;
    return true;
}

// The recovery point's name as the activity log shows it: from "S" on.
std::string ShownRecoveryPointName(const JobContext& ctx) {
    const std::string name = FieldText(ctx.RecoveryPoint.recoveryPointName);
    const size_t folder = name.find("ZIzire");
    constexpr size_t kFolderAndSlash = 7;
    if (folder == std::string::npos) return name;
    return folder + kFolderAndSlash <= name.size() ? name.substr(folder + kFolderAndSlash) : std::string();
}

// The node backup lock on the session before this one (formats 3 and 4).
bool LockEarlierSession(JobContext& ctx) {
    if (!IsServerFormat(ctx)) return true;
    const int session = GetSessionNo(ctx.RecoveryPoint.recoveryPointName);
    if (session == 0) {
        ZEL_LOG(0, "%s: Failed to add backup lock due to fail to get session number from %s.\n", __func__,
                ctx.RecoveryPoint.recoveryPointName);
        return true;
    }
    if (session == 1) return true;
    std::string nodeDirectory;
    if (ComposeNodeDirectory(ctx, nodeDirectory) != 0) return ctx.Fail(-1);
    const int rc = KelvoBackupLock(nodeDirectory.c_str(), session - 1, &ctx.lockHandle);
    if (rc == 0) return true;
    ZEL_LOG(0, "%s: Failed to add backup lock on node %s for session %d (EC=%d).\n", __func__, nodeDirectory.c_str(),
            session - 1, rc);
    if (rc == QZ_LCK_NODE_DELETING) {
        ZEL_LOG(0, "%s: Failed lock reason is node under deletion.\n", __func__);
        WriteActivityMessage(LOG_TYPE_ERROR, 2041, "KELVO_NODE_UNDER_DELETION");
    }
    return ctx.Fail(rc);
}

// Only a warning: the destination may free space, or the data may shrink.
void WarnOfFreeSpace(const JobContext& ctx) {
    if (ctx.dest_free_bytes >= ctx.session_size_estimate) return;
    char needed[1024], free[1024];
    snprintf(needed, sizeof needed, "%s", ConvertBytesToHumanReadable(ctx.session_size_estimate, &g_contentmap));
    snprintf(free, sizeof free, "%s", ConvertBytesToHumanReadable(ctx.dest_free_bytes, &g_contentmap));
    WriteActivityMessage(LOG_TYPE_WARNING, 3008, "NO_ENOUGH_SPACE_TXT", g_backupvol_param.session.session_location,
                         needed, free);
}

void ChooseAsyncWrite(JobContext& ctx) {
    ctx.b_async_write_enable = ctx.trov_format_flag && !IsServerFormat(ctx);
    if (getenv("TROV_CLOSE_ASYNC_WRITE")) ctx.b_async_write_enable = false;
    ZEL_LOG(0, "ASYNC WRITE IS %s.\n", ctx.b_async_write_enable ? "ENABLED" : "DISABLED");
}

void AnnounceJobType(const JobContext& ctx) {
    switch (ctx.backup_type) {
        case JOBTYPE_BACKUP_FULL:
            WriteActivityMessage(LOG_TYPE_INFO, 12015, "BACKUP_JOB_TYPE_FULL_TXT");
            break;
        case JOBTYPE_BACKUP_INCREMENTAL:
            WriteActivityMessage(LOG_TYPE_INFO, 12016, "BACKUP_JOB_TYPE_INC_TXT");
            break;
        case JOBTYPE_BACKUP_VERIFY:
            WriteActivityMessage(LOG_TYPE_INFO, 12017, "BACKUP_JOB_TYPE_VERIFY_TXT");
            break;
        default:
            break;
    }
}

// The weekly bandwidth policy of a server or data store (removed in the
// clean-up, RemoveBandwidthPolicyAtCleanup).
bool AddBandwidthPolicy(JobContext& ctx) {
    const st_param& param = g_backupvol_param;
    if (!IsServerFormat(ctx) || param.backup_config.throttling_size <= 0) return true;
    const char* guid = param.session.uuid;
    const char* policy = param.backup_config.throttling_cfg ? param.backup_config.throttling_cfg : "";
    if (const int rc = ZELAddThrottlingPolicy(guid, policy)) {
        ZEL_LOG(0, "%s: Failed to add policy %s for guid %s (%d).\n", __func__, policy, guid, rc);
        return ctx.Fail(rc);
    }
    return true;
}

}  // namespace

void RemoveBandwidthPolicyAtCleanup(JobContext& ctx) {
    if (!IsServerFormat(ctx) || g_backupvol_param.backup_config.throttling_size <= 0) return;
    ctx.cleanup.Push(CleanupStep::BandwidthPolicy, [](int&) {
        const st_param& p = g_backupvol_param;
        if (ZELRemoveThrottlingPolicy(p.session.uuid) != 0) {
            ZEL_LOG(0, "%s: Failed to remove policy %s for guid %s.\n", __func__,
                    p.backup_config.throttling_cfg ? p.backup_config.throttling_cfg : "", p.session.uuid);
        }
    });
}

bool PrepareSnapshots(JobContext& ctx) {
    ctx.cleanup.Push(CleanupStep::UdevRules, [](int&) { udevrules_operation("clear"); });
    if (udevrules_operation("init") != 0) return ctx.Fail(-1);
    if (!ChooseCowDirectory(ctx)) return false;

    TakeEnvValue("TROV_BU_QUEUE_DEPTH", ctx.ctlparas.queue_depth);
    TakeEnvValue("TROV_PRE_BU_QUEUE_DEPTH", ctx.ctlparas.pre_queue_depth);
    TakeEnvValue("TROV_THROUGHPUT", ctx.ctlparas.throughput);
    ctx.ctlparas.autorecovery_endio = trov_get_autorecovery_endio();
    set_driver_ctl_paras(&ctx.ctlparas);
    set_cow_cache_host_devno(ctx.snapshot_cow_path.c_str());

    if (pRecoveryPointMonitor) {
        pRecoveryPointMonitor->ulRPBackupVolsStartTime = static_cast<UINT64>(static_cast<int64_t>(time(nullptr)));
        pRecoveryPointMonitor->ulRPProcessed_data = 0;
    }
    return true;
}

bool DecideBackupType(JobContext& ctx) {
    const JOB_TYPE requested = ctx.exclude_str_changed ? JOBTYPE_BACKUP_FULL : ctx.backup_flag;
    if (check_backup_type(ctx.handle, gDevList, requested, &ctx.backup_type, ctx.snapshot_cow_path.c_str()) != 0) {
        return ctx.Fail(-1);
    }
    return DecideRecoverySetStart(ctx);
}

void AnnounceJob(JobContext& ctx) {
    RemoveExpiredRecoverySets(ctx);
    const char* host = g_backupvol_param.target.hostname;
    WriteActivityMessage(LOG_TYPE_INFO, 13003, "RECOVERYPOINT_TXT", ShownRecoveryPointName(ctx));
    WriteActivityMessage(LOG_TYPE_INFO, 12011, "RUN_BACKUPJOB_TXT", host);

    BackupTypeFacts facts;
    facts.requested = ctx.backup_flag;
    facts.decided = ctx.backup_type;
    facts.recovery_set_start = ctx.recovery_set_start;
    facts.first_backup = ctx.first_backup;
    facts.exclude_changed = ctx.exclude_str_changed;
    facts.format = ctx.opt.formatType;
    const BackupTypeAnnouncement announced = AnnounceBackupType(facts);
    ctx.backup_flag = announced.requested;
    ctx.backup_type = announced.decided;
    for (const BackupTypeMessage& m : announced.messages) {
        if (m.namesHost) {
            WriteActivityMessage(LOG_TYPE_INFO, m.code, m.key, host);
        } else {
            WriteActivityMessage(LOG_TYPE_INFO, m.code, m.key);
        }
    }

    ctx.RecoveryPoint.config.jobType = static_cast<UINT8>(ctx.backup_type);
    if (pRecoveryPointMonitor) pRecoveryPointMonitor->usJobType = static_cast<USHORT>(ctx.backup_type);
    ctx.pre_post_env.jobtype = static_cast<char>(ctx.backup_type);
    if (ctx.backup_type != JOBTYPE_BACKUP_FULL) ctx.session_size_estimate /= 10;
}

bool FinishJobDecisions(JobContext& ctx) {
    if (!LockEarlierSession(ctx)) return false;
    WarnOfFreeSpace(ctx);
    ChooseAsyncWrite(ctx);
    AnnounceJobType(ctx);
    return AddBandwidthPolicy(ctx);
}
