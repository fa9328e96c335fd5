// The end of the job's sequence: after the volume loop (or straight after
// the selection, when only the Oracle step makes the recovery point), the
// engine's check of the job, the Oracle step, the cloud platform file, the
// session GUID, the catalogue and session key file of a server or data
// store, the recovery-set update and the session size, the volume list,
// the recovery point saved and closed, a full session registered, and the
// release of every snapshot with the job's result.
#pragma once

#include "jobcontext.h"

// Finishes the recovery point from ctx.ret (the volume loop's result): it
// is saved only when every step so far succeeded. volumesCopied: the volume
// loop ran (the engine checks the job's images); false for a job of the
// Oracle step alone. The snapshots are released in any case. ctx.ret holds
// the job's result afterwards.
void SaveRecoveryPoint(JobContext& ctx, bool volumesCopied);
