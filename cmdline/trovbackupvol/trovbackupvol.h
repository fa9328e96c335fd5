// Process-wide state of the backup program: one instance of each, defined in
// trovbackupvol.cpp. Everything else a job needs lives in its JobContext
// (jobcontext.h) and is passed along.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "jobbase.h"
#include "libzel.h"
#include "zelcontent.h"
#include "zelmount.h"
#include "zelutil.h"

// The parameter record of the run: zeroed and filled by
// parse_backupvol_param, its heap members released by FreeParamResource at
// every exit.
extern st_param g_backupvol_param;

// The activity-message texts (message key -> printf text), loaded at
// start-up. Write messages through WriteActivityMessage (activity.h) only.
extern ContentDef g_contentmap;

// The attached job-monitor segment; null while none is attached
// (jobmonitor.h).
extern RECOVERYPOINT_MONITOR* pRecoveryPointMonitor;

// The volumes selected for backup, in mount-table order; each holds the
// descriptor of its volume lock in fd.
extern std::list<_MountedDevices> gDevList;
// Every mounted volume of a supported file system except btrfs sub-volume
// mounts, without locks.
extern std::list<_MountedDevices> gAllDevList;
// Mount point of a selected volume -> one exclude-files item.
extern std::multimap<std::string, std::string> excludeFilesMap;
// Device names of the btrfs mounts met so far by the volume selection.
extern std::list<std::string> exist_btrfs_dev;
// Mount points of the btrfs volumes left out for their RAID profile,
// joined by ':'.
extern std::string g_unsupported_btrfs_raid;

// The engine handle of the volume being copied; null otherwise.
extern ZELHandle g_cachedZELHandle;

class ZelImageHelper;
// The job's access to the parent recovery point (verifybackup.h), made and
// deleted by the job driver; null while there is none.
extern ZelImageHelper* g_zel_image_helper;

// 0, or 1 when the node is a cloud (EC2) instance.
extern int gPlatformType;

// Stop flag of the copy-on-write space monitor thread: set once, at the end
// of the job.
extern std::atomic<int> g_down_space_monitor;

// The program's lock name: its pid file is "/var/run/QMtrovbackupvol.pid".
#define TROVBACKUPVOL_LOCK_NAME "QMtrovbackupvol"
// Name prefix of the snapshot block devices.
#define TROVBACKUPVOL_SSDB_PREFIX "/dev/trovssbd"
// Where snapshots are mounted to delete excluded files.
#define TROVBACKUPVOL_HIDDEN_MOUNT_DIR "/var/lib/trov_cache/trovvol"
