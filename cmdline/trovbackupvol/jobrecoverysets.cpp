// The job's recovery sets.
#include "jobrecoverysets.h"

#include <string.h>

#include <string>
#include <vector>

#include "activity.h"
#include "jobdestination.h"
#include "trovbackupvol.h"
#include "zellog.h"

int RecoverySetStartFromList(const std::vector<std::string>& sets, std::string_view pointName) {
    if (sets.empty()) return 1;
    return pointName.find(sets.back()) != std::string_view::npos ? 2 : 0;
}

bool DecideRecoverySetStart(JobContext& ctx) {
    const int earlier = ZELCheckRecoveryEmpty(ctx.handle, &ctx.RecoveryPoint);
    if (earlier < 0) return ctx.Fail(earlier);
    if (earlier == 0) ctx.first_backup = true;
    if (IsServerFormat(ctx)) return true;

    const st_backup_config& config = g_backupvol_param.backup_config;
    if (ctx.first_backup) {
        ctx.recovery_set_start = 1;
    } else if (ctx.need_check_recovery_set_start) {
        std::vector<std::string> sets;
        if (ZELGetRecoverySetInfo(ctx.session_path, sets) != 0) {
            ZEL_LOG(0, "%s: Can not get last recovery set start.\n", __func__);
            return ctx.Fail(-2);
        }
        if (sets.empty()) ZEL_LOG(3, "%s: no recovery set recorded; a new one starts.\n", __func__);
        const char* name = ctx.RecoveryPoint.recoveryPointName;
        ctx.recovery_set_start =
            RecoverySetStartFromList(sets, std::string_view(name, strnlen(name, sizeof ctx.RecoveryPoint.recoveryPointName)));
    } else if (config.recovery_set_startflag && !config.exist_fullschedule_job) {
        const int ran = ZELCheckRecoverySetStartRanToday(ctx.session_path, ctx.RecoveryPoint.config.backupTime,
                                                         static_cast<signed char>(g_backupvol_param.config.server_tmzone));
        if (ran < 0) return ctx.Fail(ran);
        if (ran == 0) ctx.recovery_set_start = 1;
    }
    return true;
}

void RemoveExpiredRecoverySets(JobContext& ctx) {
    if (!ctx.mount_session_success || !g_backupvol_param.backup_config.manage_recovery_enabled || ctx.first_backup ||
        IsServerFormat(ctx)) {
        return;
    }
    ManageRecoverySetResult result;
    const int rc = ZELRemoveExpiredRecoverySets(ctx.handle, ctx.node, ctx.recovery_set_start, result);
    ZEL_LOG(3, "%s: ZELRemoveExpiredRecoverySets return: %d.\n", __func__, rc);
    if (result.removed_recovery_sets.empty()) return;
    WriteActivityMessage(LOG_TYPE_INFO, 12028, "BACKUP_HAVE_EXPIRED_RECOVERY_SET_TXT", result.recovery_set_limit,
                         result.current_recovery_set);
    for (const auto& [first, last] : result.removed_recovery_sets) {
        WriteActivityMessage(LOG_TYPE_INFO, 12027, "BACKUP_REMOVE_RECOVERY_SET_TXT", first, last);
    }
}
