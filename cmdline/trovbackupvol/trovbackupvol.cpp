// Process-wide state of the backup program.
#include "trovbackupvol.h"

st_param g_backupvol_param;
ContentDef g_contentmap;
RECOVERYPOINT_MONITOR* pRecoveryPointMonitor = nullptr;
std::list<_MountedDevices> gDevList;
std::list<_MountedDevices> gAllDevList;
std::multimap<std::string, std::string> excludeFilesMap;
std::list<std::string> exist_btrfs_dev;
std::string g_unsupported_btrfs_raid;
ZELHandle g_cachedZELHandle = nullptr;
ZelImageHelper* g_zel_image_helper = nullptr;
// Starts at 0, so the node counts as not a cloud instance until something sets 1.
int gPlatformType = 0;
// Starts at 0, so the space monitor keeps running until the end of the job sets it.
std::atomic<int> g_down_space_monitor{0};
