// The job's recovery point: its creation with the configuration record and
// the backup server's file beside the node's recovery points, the number of
// recovery sets to keep, the destination's free space and the session's
// estimated size with the job monitor filled from them, the boot-recovery
// information collected into the recovery point, and the parent recovery
// point that an incremental or verify backup builds on. Each returns true
// to go on, or false with the job's result in ctx.ret.
#pragma once

#include "jobcontext.h"

// Creates the recovery point (its directory in ctx.target_path) and
// BackupSvr.dat in the node directory.
bool CreateJobRecoveryPoint(JobContext& ctx);
// How many recovery sets the engine keeps.
bool ApplyRecoverySetCount(JobContext& ctx);
// Free space of the destination, the estimated session size, the job
// monitor.
bool MeasureSession(JobContext& ctx);
// The boot-recovery information: straight into the recovery point, or with
// remote I/O gathered locally, copied over and removed.
bool CollectBootRecoveryInfo(JobContext& ctx);
// ctx.session_path, the parent recovery point's access
// (g_zel_image_helper, deleted in the clean-up) and whether the exclusion
// list changed since the parent.
bool OpenParentRecoveryPoint(JobContext& ctx);
