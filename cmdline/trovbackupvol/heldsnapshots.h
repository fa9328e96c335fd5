// The snapshots that the job holds in the driver, remembered on the node so
// that a run that is killed does not leave them held until a job of the same
// device runs. Each snapshot has an entry in TROVBACKUPVOL_HELD_SNAPSHOTS_DIR
// ("/var/lib/trov_cache/snapshots"), named by the source device's number
// ("<major>:<minor>") and holding its device name, from just before its take
// until its release; the next run, whatever volumes it backs up, gives back
// at its start (as failed: the driver keeps its base and verify UUID) the
// snapshot of every entry a killed run left.
//
// Entries are kept only once the job has begun keeping them (GiveBackLeft-
// Snapshots at its start): the snapshot requests alone, as other callers use
// them, leave the node's files alone. Main thread.
#pragma once

#include <sys/types.h>

#define TROVBACKUPVOL_HELD_SNAPSHOTS_DIR "/var/lib/trov_cache/snapshots"

// Notes that the snapshot of device (of device number rdev) is about to be
// taken.
void NoteHeldSnapshot(const char* device, dev_t rdev);

// Forgets the entry of a snapshot that was released (or never made).
void ForgetHeldSnapshot(dev_t rdev);
void ForgetHeldSnapshot(const char* device);

// Begins keeping the entries and gives back the snapshot of every entry
// an earlier run left: an idle one is released with result 1 and its entry
// removed; one still in use is left held with its entry (a job of that
// device then fails with its busy snapshot); an entry whose name no longer
// names that device is dropped. Every step is logged. The number of
// entries settled.
int GiveBackLeftSnapshots();
