// The job monitor: the job's live progress record (RECOVERYPOINT_MONITOR,
// jobbase.h) in the System V shared-memory segment of the fixed IPC key,
// which the agent reads for the backup server. The program creates it at
// start-up, attaches and initialises it once the recovery point exists
// (pRecoveryPointMonitor), and detaches and removes it at the end.
//
// Every job starts from a zero-filled segment with mode 0644: only the
// program writes it; readers attach it read-only.
#pragma once

#include <list>

#include "jobbase.h"
#include "libzel.h"
#include "zelmount.h"

// Creates the job's segment (a segment of an earlier run is replaced or, when
// it cannot be, cleared). Its id, or -1.
int init_share_memory();

// Attaches the segment by key (up to 60 tries, 1 second apart) into
// pRecoveryPointMonitor and records the session location, the engine's root
// path, the recovery point's configuration, the size estimate and the
// volumes (the first 256 of them); job status 5, phase 9. 0, or -1 when it
// cannot be attached.
int init_recovery_monitor(ZELHandleStruct* handle, std::list<_MountedDevices>& volumes,
                          ZELRecoveryPointDef& recoveryPoint, UINT64 estimatedSessionSize);

// Removes the segment.
void destory_share_memory(int shmid);
