// The end of every job.
#include "jobend.h"

#include "activity.h"
#include "jobcancel.h"
#include "jobdestination.h"
#include "jobresult.h"
#include "jobscripts.h"
#include "resultmessage.h"
#include "trovbackupvol.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace {

void WriteResultMessage(const JobContext& ctx, int result) {
    // Cancelled: by the space monitor, or by the cancel signal even when no
    // copy loop was running to notice it.
    const bool cancelled = IsJobCancelled() != 0 || StopRequested();
    const std::optional<ResultMessage> message = ChooseResultMessage(result, ctx.opt.formatType, cancelled);
    if (!message) return;
    switch (message->value) {
        case ResultMessage::Value::None:
            WriteActivityMessage(message->type, message->code, message->key);
            break;
        case ResultMessage::Value::TargetHost:
            WriteActivityMessage(message->type, message->code, message->key, g_backupvol_param.target.hostname);
            break;
        case ResultMessage::Value::ServerHost:
            WriteActivityMessage(message->type, message->code, message->key,
                                 g_backupvol_param.zel.server_info.hostname);
            break;
    }
}

// A failed job leaves no recovery point; a good one leaves its record for
// the backup server.
void SettleRecoveryPoint(JobContext& ctx, int result) {
    if (result != 0) {
        if (!ctx.RecoveryPoint.recoveryPointName[0] || !ctx.handle) return;
        ZEL_LOG(3, "%s: backup failed, clear recovery point: %s.\n", __func__, ctx.RecoveryPoint.recoveryPointName);
        ZELDeleteRecoveryPoint(ctx.handle, ctx.node, &ctx.RecoveryPoint);
        return;
    }
    CreateBackupResult(ctx.handle, ctx.node, ctx.job_processed_size, ctx.job_protected_size,
                       ctx.RecoveryPoint.recoveryPointName, ctx.sessionGuid);
}

void RememberDataStore(const JobContext& ctx, int result) {
    const char* uuid = g_backupvol_param.zel.data_store.uuid;
    if (result == 0 && IsServerFormat(ctx) && uuid[0]) UpdataDataStoreUUID(uuid);
}

}  // namespace

void RegisterJobEnd(JobContext& ctx) {
    CleanupStack& cleanup = ctx.cleanup;
    auto mergeScriptLog = [&ctx](int&) { update_activity_log_file(ctx.logEnv.activityLogPath, ctx.agentLogFile); };
    // What the scripts wrote so far joins the job's log before its result
    // message; what the post-job scripts write, once they have run, so it
    // stays with this job and does not wait for the next one.
    cleanup.Push(CleanupStep::ScriptActivityLog, mergeScriptLog);
    cleanup.Push(CleanupStep::PostJobActivityLog, mergeScriptLog);
    cleanup.Push(CleanupStep::ResultMessage, [&ctx](int& result) { WriteResultMessage(ctx, result); });
    cleanup.Push(CleanupStep::RecoveryPointOutcome, [&ctx](int& result) { SettleRecoveryPoint(ctx, result); });
    cleanup.Push(CleanupStep::DataStoreRecord, [&ctx](int& result) { RememberDataStore(ctx, result); });
    cleanup.Push(CleanupStep::PostJobScripts, [&ctx](int& result) { RunJobPostScripts(ctx, result); });
    cleanup.Push(CleanupStep::NodeBackupLock, [&ctx](int&) {
        RestoreUnlock(ctx.lockHandle);
        ctx.lockHandle = nullptr;
    });
    cleanup.Push(CleanupStep::WritingLock, [&ctx](int&) { QZWritingDestinationEnd(&ctx.newLockHandle); });
}
