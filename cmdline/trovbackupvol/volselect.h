// Volume discovery and selection: which mounted volumes the job backs up.
//
// get_mounted_devices walks the mount table in order and selects each volume
// that passes every test (not a later mount of a btrfs device, a supported
// btrfs profile, not the local destination, the exclusion and inclusion
// lists, a readable device, no restore holding its lock); a selected volume
// is locked and appended to the list. exclude_azure_temporary_volume adds
// the cloud agent's resource disk to the job's exclusion list first.
#pragma once

#include <list>

#include "zelutil.h"
#include "zelmount.h"

// The job's exclusion list gets the mount point of the cloud agent's
// resource disk ("/etc/waagent.conf", key ResourceDisk.MountPoint), and the
// job script is rewritten with it. 0 when done or nothing is to be done
// (not a cloud agent node, no or a commented key line, a value that the
// inclusion list names or that the exclusion list holds already); -1 when
// the configuration cannot be read, the key line holds no '=', the list
// would grow past its 40,960 characters or the job script cannot be
// rewritten.
int exclude_azure_temporary_volume(st_param* param);

// Fills dev_list (the job passes the empty gDevList) with the selected
// volumes, each locked (fd) and named through ConvertDevName2LvmLink, and
// gAllDevList with every volume but btrfs sub-volume mounts. Sets
// b_boot_vol_exist_flag when a volume's mount point begins with "/boot",
// and TROV_EXCLUDE_SOURCE_LOCAL / TROV_UNSUPPORTED_BTRFS_RAID. Each element
// of the inclusion list at which no volume of the mount table is mounted is
// named in a warning (2049). 0; -1 when
// the mount table cannot be read or a volume lock fails (the volumes
// selected before stay locked in dev_list); -2 when no volume is selected.
int get_mounted_devices(std::list<_MountedDevices>& dev_list, bool& b_boot_vol_exist_flag);

// Sets b_found_root_vol_flag when a volume of the list is mounted at "/",
// b_found_boot_vol_flag when one's mount point begins with "/boot".
void check_devices_flag(const std::list<_MountedDevices>& dev_list, bool& b_found_root_vol_flag,
                        bool& b_found_boot_vol_flag);

// 1 when mpname is an element of the ':'-separated list filter (runs of ':'
// are one separator, elements compared as they stand), else 0.
int parse_filter_vol(const char* mpname, const char* filter);

// 1 for a later mount of a btrfs device met before (in mount-table order),
// else 0; remembers the first mount of each btrfs device.
int is_btrfs_sub_volume(const _MountedDevices& dev_one);

// 1 for a btrfs volume with a RAID10, RAID5 or RAID6 profile on several
// devices, or whose profile cannot be read (a member missing, metadata that
// cannot be trusted), reported as a warning; else 0.
int is_unsupported_btrfs_volume(const _MountedDevices& dev_one);

// 1 when the volume at mountPoint holds the job's local session location.
int exclude_session_location(const char* mountPoint, const st_param* param);

// 0 when mountPoint and the session location lie on the same device, else
// -1.
int CheckSessionLocationByDevno(const char* mountPoint, const st_param* param);

// The activity message of a volume left out: "/" and "/boot" say that the
// backup cannot serve a bare-metal recovery, any other mount point is named
// (information for type 1, warning for 3, error otherwise).
void insert_exclude_volume_activity_log(const char* mntpt, int type);
