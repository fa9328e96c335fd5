// The job's volume loop: the copy-on-write space monitor started, one
// backup object per selected device (a device mounted twice is backed up
// once), all snapshots taken at once when the job asks for that, then one
// volume after the other until the first that fails or is cancelled. The
// objects are freed at the end; the snapshots stay held for the release
// after the loop.
#pragma once

#include "jobcontext.h"

// false: the objects could not be built (ctx.ret holds the result; no
// snapshot was taken). true: the loop ran, ctx.ret holds its result (0 when
// every volume was backed up).
bool RunVolumeLoop(JobContext& ctx);
