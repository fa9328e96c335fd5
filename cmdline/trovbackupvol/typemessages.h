// The messages that explain the job's backup type once it is decided: why
// a requested incremental or verify became a full backup (first backup of
// the node, a changed exclusion list, a parent that cannot serve), why an
// incremental became a verify, or that a new recovery set starts. A pure
// function of the decision's facts, so that every combination can be
// checked from a table.
#pragma once

#include <vector>

#include "agentactivitylog.h"
#include "jobbase.h"

struct BackupTypeFacts {
    JOB_TYPE requested = JOBTYPE_BACKUP;  // the job's requested type (backup_flag)
    JOB_TYPE decided = JOBTYPE_UNKNOWN;   // what the type decision gave (backup_type)
    int recovery_set_start = 0;           // 0, or 1 / 2: a new recovery set starts
    bool first_backup = false;            // the node has no earlier recovery point
    bool exclude_changed = false;         // the exclusion list differs from the parent's
    int format = 0;                       // the output format of the option block
};

struct BackupTypeMessage {
    int code = 0;
    const char* key = "";
    bool namesHost = false;  // the target host name is the message's one value
};

struct BackupTypeAnnouncement {
    // The requested and the decided type from here on (a new recovery set
    // turns both into a full backup).
    JOB_TYPE requested = JOBTYPE_BACKUP;
    JOB_TYPE decided = JOBTYPE_UNKNOWN;
    // Information messages, in the order they are written.
    std::vector<BackupTypeMessage> messages;
};

BackupTypeAnnouncement AnnounceBackupType(const BackupTypeFacts& facts);
