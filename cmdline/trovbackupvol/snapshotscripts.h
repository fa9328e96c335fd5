// The scripts around a volume's snapshots: the user's pre- and
// post-snapshot scripts (the job's lists, run by the library's runners from
// the prepost directory) and, after the user's pre-snapshot scripts, the
// backup server's built-in pre-snapshot script "buildin.sh" when the job's
// target node is this machine. They run right before and right after the
// snapshots of one volume, or once around all snapshots of the job.
//
// Each stage sets TROV_JOBSTAGE ("pre-snapshot" / "post-snapshot") and
// reports every script up to the first failing one in the activity log
// (14002 / 4008 before, 14003 / 4009 after the snapshots, with the script
// and the target host), and the first line the scripts left in their result
// file (TROV_PREPOST_OUTPUT) as 14006: with the first failing script (an
// error), or with the first script when all succeeded. A result line left
// over from before the stage is discarded, never reported as this stage's.
#pragma once

#include <string>

#include "zelutil.h"

// The user's pre-snapshot scripts, then the built-in script: 0; -1 when a
// user script failed (the built-in script then does not run); else the
// built-in script's result.
int pre_snapshot_script(st_param* param);
// The user's post-snapshot scripts: 0; -1 when one failed.
int post_snapshot_script(st_param* param);
// The built-in pre-snapshot script, run with its output discarded when the
// job's target host is this host and the script is executable: 0 (also when
// it is not run); -1 when it ran and failed.
int exe_buildin_snapshot_script(st_param* param);

// Where the built-in pre-snapshot script lies: the server directory,
// "/usr/", "prepost", "/buildin.sh".
std::string BuildinSnapshotScriptPath();
