// The job's destination: the session location mounted (or a local
// directory made ready), the engine option block, the engine connection and
// its root, the destination writing lock of a recovery-point server or
// data store (formats 3 and 4) on the node directory, and the snapshot
// mounts an earlier run left behind. Each step registers the release of
// what it took in the job's clean-up; each returns true to go on, or false
// with the job's result in ctx.ret.
#pragma once

#include <string>

#include "jobcontext.h"

// The session location, when the job names one.
bool MountDestination(JobContext& ctx);
// The option block, the engine connection and, with a mounted destination,
// the engine's root.
bool ConnectEngine(JobContext& ctx);
// The node's name on a server or data store ("<host>[<node UUID>]"), its
// directory (0755) and the destination writing lock; nothing for the other
// formats. The recovery point record is zeroed first.
bool LockDestination(JobContext& ctx);
// Unmounts snapshot mounts left by an earlier run.
bool ClearLeftoverSnapshotMounts(JobContext& ctx);

// The node directory: the engine's root (the mounted destination, or the
// engine's default root when the job names no session location) and the
// node's name. 0, or -1 when it would be longer than a path may be (logged).
int ComposeNodeDirectory(const JobContext& ctx, std::string& out);
// True for the formats a recovery-point server manages (3 and 4).
bool IsServerFormat(const JobContext& ctx);
