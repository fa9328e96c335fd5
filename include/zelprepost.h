// The user's pre/post job and snapshot scripts (and the server and share
// scripts): their environment, filled from the parameter record, the
// runners, and the answer line a script leaves in its output file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zel_basic_types.h"
#include "zel_export.h"
#include "zelutil.h"

typedef struct _pre_post_script_env {
    INT64 jobid;
    char jobtype;  // JOB_TYPE
    int jobresult;  // 0 = the job succeeded so far
    int joberrcode;
    char jobname[129];
    char jobuuid[129];
    char targetnode[129];
    char targetvolumes[4097];
    char session_location[4097];
    char recovery_point[129];
    char jobstage[129];
    char rps_schedule_type[129];
    char jobbatchid[129];
} pre_post_script_env;

typedef struct _share_script_env {
    INT64 jobid;
    char jobtype;
    int jobresult;
    char jobname[129];
    char jobuuid[129];
    char session_location[4097];
    char recovery_point[129];
    char jobstage[129];
    char rps_schedule_type[129];
    char share_path[4097];
    char share_username[129];
    char share_pwd[129];
    char share_option[129];
} share_script_env;

typedef struct _ActivityLogInfoForExternal {
    char resourceFilePath[257];  // the message-resource file
    char activityLogPath[257];   // the temporary activity log of the scripts
} ActivityLogInfoForExternal, *PActivityLogInfoForExternal;

// (script name from the list, its result), in list order.
typedef std::vector<std::pair<std::string, int>> ScriptResults;

ZEL_BEGIN_C

// Zero env, then fill it from the parameter record. 0, or -1 for null.
ZEL_API int push_basic_args2pre_post_env(pst_param pparam, pre_post_script_env* env);
ZEL_API int push_basic_args2share_env(pst_param pparam, share_script_env* env);
// Export the TROV_* variables of the scripts (a field left empty leaves its
// variable as it was). 0, or -1 when a variable cannot be set.
ZEL_API int set_pre_post_script_env(pre_post_script_env* env);
// As above for the share scripts. The share password is not put into the
// process environment: the share runner gives it to its scripts only.
ZEL_API int set_share_script_env(share_script_env* env);
// TROV_RESOURCE_FILE and TROV_ACTIVITY_LOG_FILE, each when not empty.
ZEL_API int set_activitylog_env(PActivityLogInfoForExternal info);
// Appends the line "key = value" to a job script. 0; -1 for a null
// argument, a key or value holding a line break, or a failed write.
ZEL_API int append_item2jobsrcipt(const char* key, const char* value, const char* jobscript);

ZEL_END_C

// The name of a job type ("backup.full", ...); empty for unknown codes.
ZEL_API std::string convertJobType2String(char jobtype);
// The first line the scripts left in this process's output file, which is
// then removed; empty when there is none.
ZEL_API std::string FetchPrePostScriptResult();
ZEL_API std::string FetchShareScriptResult();

// Run the scripts of one ':'-separated list of the parameter record, one by
// one, from their directory, with their output discarded, and record each
// one's result: its exit status (the signal number when one ended it), 127
// when there is no such script, 126 when it cannot be run. Only plain file
// names of the script directory are run. 0 (also when the list is not
// selected), -1 when the list cannot be split.
ZEL_API int RunPreJobScripts(pst_param pparam, ScriptResults* results);
ZEL_API int RunPostJobScripts(pst_param pparam, ScriptResults* results);
ZEL_API int RunPreSnapshotScripts(pst_param pparam, ScriptResults* results);
ZEL_API int RunPostSnapshotScripts(pst_param pparam, ScriptResults* results);
ZEL_API int RunServerPreJobScripts(pst_param pparam, ScriptResults* results);
ZEL_API int RunServerPostJobScripts(pst_param pparam, ScriptResults* results);
// The share scripts get the share password on their standard input and, for
// their run only, in TROV_SHARE_PWD.
ZEL_API int RunServerShareJobScripts(pst_param pparam, ScriptResults* results);
