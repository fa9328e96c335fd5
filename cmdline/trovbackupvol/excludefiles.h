// File exclusion inside a volume's snapshot: the job's exclude-files items
// recorded for the volume (excludeFilesMap) are deleted in its snapshot
// before the snapshot is copied; the live volume is never touched.
//
// The snapshot is mounted read-write at "snapshot" + mount point below the
// work area TROVBACKUPVOL_HIDDEN_MOUNT_DIR ("/var/lib/trov_cache/trovvol"), which a read-only tmpfs covers
// meanwhile: the program works underneath through its working directory,
// and anything that looks the work area up by its path finds it empty. The
// deletions go through snapshotprune.h: no link is followed, no ".." is
// resolved, nothing of another device is entered.
#pragma once

#include <list>
#include <string>

#include "zelmount.h"

struct snapshot_ctl;

// Deletes the items recorded for dev's mount point inside the snapshot
// device snapshotDevice ("/dev/trovssbd<minor>"), which holds dev's file
// system; btrfs (true) is left alone with warning 2040. Entries that cannot
// be deleted, and a work area that cannot be set up, give warning 2035 once.
// Every nested volume's mount-point directory is put back.
//
// 0 whenever the snapshot is not mounted on return: the caller then has
// the units the deletions wrote re-read (harmless when nothing was
// written). Non-zero only when the snapshot stays mounted after three
// unmount attempts (error 2032; the errno of the last attempt) or the
// working directory cannot be changed back (-1); the volume must then not
// be copied.
int ExcludeFilesFromSnapshot(const std::string& snapshotDevice, bool btrfs, const _MountedDevices& dev);

// The exclusion for the volume's only member: nothing to do (0) without a
// held snapshot; otherwise ExcludeFilesFromSnapshot on the member's
// snapshot device, btrfs by the record's kind.
int exclude_files(snapshot_ctl* ssctl, _MountedDevices* dev);

// Among the list's mount points that hold path at '/' boundaries and are
// not path itself, the longest; empty when none does.
std::string get_match_mnt(const std::list<_MountedDevices>& dev_list, const std::string& path);

// The decimal text of value.
std::string convert_int_to_string(int value);

// For tests: the snapshot unmount (0, or an errno) and the wait after a
// failed attempt. Null restores umount2 and sleep.
struct ExcludeFilesSeams {
    int (*unmount)(const char* target) = nullptr;
    void (*sleep)(unsigned seconds) = nullptr;
};
void SetExcludeFilesSeams(const ExcludeFilesSeams& seams);
