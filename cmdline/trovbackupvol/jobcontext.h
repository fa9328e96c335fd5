// The job context: what the job driver keeps for the whole run, from the
// start-up to the clean-up. One instance lives in main(); the steps of the
// job take it by reference. The initial values here are the values before
// the first step.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QZLckWrapper.h"
#include "cleanup.h"
#include "jobbase.h"
#include "libzel.h"
#include "trovcpp/signaltaker.h"
#include "trovctl_def.h"
#include "zelprepost.h"

struct volume_backup_obj;

struct JobContext {
    // The job's node as the engine sees it; filled at start-up.
    ZELTargetMachineDef node{};
    // The new recovery point; zeroed before use.
    ZELRecoveryPointDef RecoveryPoint{};
    // Mount point of the destination; empty until mounted, and when the job
    // names no session location.
    char new_session_location[4097] = {};
    // The recovery point's directory.
    char target_path[4096] = {};
    // The node's directory under the destination.
    char session_path[4097] = {};
    // The activity log and the job-result file under the work directory.
    char agentLogFile[4096] = {};
    char jobres_file[4096] = {};
    // What the user's scripts are told.
    pre_post_script_env pre_post_env{};
    // The message-resource file and the scripts' temporary activity log.
    ActivityLogInfoForExternal logEnv{};
    std::string log_res_file;

    // The engine option block, and whether it is given to the engine
    // (1 when it holds compression or crypt options).
    ZELOptions opt{};
    int trov_format_flag = 0;
    // The engine connection.
    ZELHandle handle = nullptr;
    // The snapshot driver's control parameters.
    struct ctlparas ctlparas = MakeDefaultCtlParas();
    // The job-monitor segment, -1 until created.
    int shmid = -1;

    // The requested and the decided backup type.
    JOB_TYPE backup_flag = JOBTYPE_BACKUP;
    JOB_TYPE backup_type = JOBTYPE_UNKNOWN;
    // 0, or 1 / 2 when this backup starts a new recovery set.
    int recovery_set_start = 0;
    // Sums over the backed-up volumes.
    UINT64 job_processed_size = 0;
    UINT64 job_protected_size = 0;
    // Node backup lock and destination writing lock.
    QZLCKHANDLE lockHandle = nullptr;
    QZLCKHANDLE newLockHandle = nullptr;

    bool b_found_root_vol_flag = false;
    bool b_found_boot_vol_flag = false;
    bool b_boot_vol_exist_flag = false;
    bool b_async_write_enable = false;
    bool b_mount_sessionlocation_flag = false;  // this run mounted the destination
    bool mount_session_success = false;
    bool first_backup = false;
    bool exclude_str_changed = false;
    bool need_check_recovery_set_start = false;

    // The per-volume backup objects.
    std::vector<volume_backup_obj*> vbo_array;
    // Directory of the snapshots' copy-on-write cache files.
    std::string snapshot_cow_path;
    // Name prefix of the snapshot devices.
    std::string ssdb_prefix = "/dev/trovssbd";
    // Settings handed to the engine when the recovery point is saved.
    std::map<std::string, std::string> backupSettings;
    // The session GUID text.
    char sessionGuid[37] = {};
    // Free bytes of the destination and the session's estimated size.
    UINT64 dest_free_bytes = 0;
    UINT64 session_size_estimate = 0;

    // The job result: 0 while all is well, else the failing step's code.
    int ret = 0;

    // The thread that takes the job's signals from start-up step 1 on.
    // Declared before the clean-up, so that it ends after it: a cancel
    // during the post-job scripts still kills them.
    std::unique_ptr<trov::SignalTaker> signals;
    // What the job has taken, and how to give it back (cleanup.h).
    CleanupStack cleanup;

    // A failed step: the job's result becomes result, and the job goes to
    // its clean-up (the step returns what this returns).
    bool Fail(int result) {
        ret = result;
        return false;
    }

    static struct ctlparas MakeDefaultCtlParas() {
        struct ctlparas paras {};
        paras.queue_depth = 4096;
        paras.pre_queue_depth = 3072;
        paras.throughput = 120;
        paras.autorecovery_endio = nullptr;
        return paras;
    }
};
