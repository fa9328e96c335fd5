// The job's decisions before the volumes are copied: the udev rules, the
// copy-on-write directory of the snapshots, the snapshot driver's
// parameters, the backup type and the recovery sets, the announcements of
// the job and its type, the node backup lock of a server or data store,
// the free-space warning, asynchronous writing and the bandwidth policy.
// Each returns true to go on, or false with the job's result in ctx.ret.
#pragma once

#include "jobcontext.h"

// Every clean-up of a server or data-store job with a bandwidth policy
// removes the policy, whether or not the job came as far as adding it.
void RemoveBandwidthPolicyAtCleanup(JobContext& ctx);
// The udev rules (cleared in the clean-up), the copy-on-write directory,
// the driver's parameters and the job monitor's start time.
bool PrepareSnapshots(JobContext& ctx);
// The backup type over the selected volumes.
bool DecideBackupType(JobContext& ctx);
// The job's announcements, the type messages and the recorded type.
void AnnounceJob(JobContext& ctx);
// The node backup lock (formats 3 and 4), the free-space warning,
// asynchronous writing, the job-type message and the bandwidth policy.
bool FinishJobDecisions(JobContext& ctx);
