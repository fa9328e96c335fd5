// The messages that explain the job's backup type.
#include "typemessages.h"

namespace {

constexpr int kServerFormat = 3;    // recovery-point server
constexpr int kDataStoreFormat = 4;  // de-duplicating data store

// Why a requested incremental or verify backup became a full one; none for
// a requested full (or any other request).
bool WhyFull(const BackupTypeFacts& f, BackupTypeMessage& out) {
    const bool incremental = f.requested == JOBTYPE_BACKUP_INCREMENTAL;
    const bool verify = f.requested == JOBTYPE_BACKUP_VERIFY;
    if (!incremental && !verify) return false;
    if (f.first_backup) {
        out = incremental ? BackupTypeMessage{12025, "BACKUP_TYPE_CHANGE_INC_TO_FULL_DUE_FIRST_TXT", true}
                          : BackupTypeMessage{12026, "BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_DUE_FIRST_TXT", true};
    } else if (f.exclude_changed) {
        out = incremental ? BackupTypeMessage{12030, "BACKUP_TYPE_CHANGE_INC_TO_FULL_FOR_EXCLUDE_TXT", false}
                          : BackupTypeMessage{12031, "BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_FOR_EXCLUDE_TXT", false};
    } else if (incremental) {
        out = f.format == kDataStoreFormat ? BackupTypeMessage{12045, "BACKUP_TYPE_CHANGE_INC_TO_FULL_DEDUP_TXT", true}
              : f.format == kServerFormat  ? BackupTypeMessage{12046, "BACKUP_TYPE_CHANGE_INC_TO_FULL_KELVO_TXT", false}
                                           : BackupTypeMessage{12023, "BACKUP_TYPE_CHANGE_INC_TO_FULL_TXT", false};
    } else {
        out = f.format == kDataStoreFormat
                  ? BackupTypeMessage{12044, "BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_DEDUP_TXT", false}
              : f.format == kServerFormat ? BackupTypeMessage{12047, "BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_KELVO_TXT", false}
                                          : BackupTypeMessage{12024, "BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_TXT", false};
    }
    return true;
}

}  // namespace

BackupTypeAnnouncement AnnounceBackupType(const BackupTypeFacts& f) {
    BackupTypeAnnouncement a;
    a.requested = f.requested;
    a.decided = f.decided;
    if (f.decided != JOBTYPE_BACKUP_FULL && f.recovery_set_start != 0) {
        // A new recovery set starts with a full backup of every volume.
        a.requested = JOBTYPE_BACKUP_FULL;
        a.decided = JOBTYPE_BACKUP_FULL;
        a.messages.push_back({12018, "BACKUP_SET_STARTFLAG_CHANGE_TXT", false});
        return a;
    }
    if (f.decided == JOBTYPE_BACKUP_VERIFY && f.requested == JOBTYPE_BACKUP_INCREMENTAL) {
        a.messages.push_back({12022, "BACKUP_TYPE_CHANGE_INC_TO_VERIFY_TXT", true});
    }
    BackupTypeMessage why;
    if (f.decided == JOBTYPE_BACKUP_FULL && WhyFull(f, why)) a.messages.push_back(why);
    return a;
}
