// The mount table and volume predicates.
#pragma once

#include <time.h>

#include "zel_basic_types.h"
#include "zel_export.h"

// One mounted volume.
typedef struct _MountedDevices {
    char deviceName[4097];
    char mountPoint[4097];
    char fsType[129];
    UINT64 totalSize;
    time_t snapshot_time;
    int major;
    int minor;
    int fd;                     // descriptor of the volume's lock file
    GUID fsUUID;
    char raidInfo[4097];
    struct _MountedDevices* duplicate_device;
} MountedDevices, *pMountedDevices;

typedef struct _FileSystemSize {
    UINT64 totalSizeInByte;
    UINT64 usedSizeInByte;
    UINT64 freeSizeInByte;
    UINT64 fragmentSizeInByte;
    UINT64 totalBlocks;
    UINT64 freeBlocks;
} FileSystemSize, *pFileSystemSize;

#ifdef __cplusplus
#include <list>
#include <map>
#include <string>
#include <vector>

#include "zelcontent.h"
#endif

struct _tag_st_param;

ZEL_BEGIN_C

// 1 for ext2/3/4, reiserfs, xfs and btrfs (case ignored), else 0.
ZEL_API int IsSupportedFSType(const char* type);
// 1 when str is non-empty and all decimal digits.
ZEL_API int IsNumber(const char* str);
// 1 for /dev/loop and /dev/loopN, or when the mount options name "loop=".
ZEL_API int IsLoopDevice(const char* devName, const char* devOpt);
// 1 for devices that the product's own tools made (loop partitions under
// /dev/mapper, names carrying the product marker, marked md arrays).
ZEL_API int IsRARAMountedDevice(const char* devName);
// True unless the running program is the backup program.
ZEL_API bool IsPerformingRestore(void);

// Lists the mounted volumes that may be backed up. On success *ppDevices is
// a malloc'ed array of *count records (the caller frees it); 0, or -1.
ZEL_API int GetMountedDevices(pMountedDevices* ppDevices, int* count);
// The shortest leading part of filePath on the same device as filePath.
// 0 found, -1 not found or failed, or split_string's error.
ZEL_API int GetMountPointFromPath(const char* filePath, char* mountPoint, size_t size, int rpc);
// Collapses runs of '/' and drops one trailing '/' (in place).
ZEL_API char* format_string_with_slash(char* str);
// As format_string_with_slash, but a leading run of two or more '/' keeps two.
ZEL_API char* trim_slash(char* str);
// statvfs of a path; 0, or 1 on failure.
ZEL_API int GetFileSystemSize(const char* pszFileSystem, pFileSystemSize fsSize, int rpc);
// Moves the process into a private mount namespace; 0, or -1.
ZEL_API int SetHideMountEntry(void);

// Unmounts a session location ("umount", then "umount -fl"); 0 or the
// status of the last attempt.
ZEL_API int UmountSessionLocation(const char* mountPoint);
// 1 NFS (holds ':'), 2 CIFS (begins with "//"), 3 local.
ZEL_API int GetSessionLocationType(const char* sessLocation);
// Numbers of the running kernel's release; 0, or -1.
ZEL_API int GetKernelVersion(int* mainv, int* subv, int* patchv);
// 1 when the mount table holds sessLocation on mountPoint (both trimmed in
// place with trim_slash), else 0.
ZEL_API int checkSessionMntExist(char* sessLocation, char* mountPoint);
// 1 when an existing mount (or recovery point) is to be used as it is, 0 when
// the caller must mount.
ZEL_API int checkSessionMntExistEx(char* sessLocation, char* mountPoint, const char* recoveryPoint);
// Unmounts every mount-table entry of sessLocation on mountPoint; 0, or -1.
ZEL_API int umountLocation(const char* sessLocation, const char* mountPoint);

// Internal to the library (and the agent's copy of it): 1 once the process
// runs in a private mount namespace.
extern int __should_hide_mount_entry;

ZEL_END_C

#ifdef __cplusplus
// Snapshot devices (device contains ssdb_prifix: mount directory -> device)
// and hidden tmpfs work mounts (directory contains hidden_prefix) of
// /proc/mounts. Returns the sizes of both containers added, -1, or -2.
ZEL_API int CheckMountedSnapshotDevice(const char* ssdb_prifix, const char* hidden_prefix,
                                       std::map<std::string, std::string>& snap_devs,
                                       std::vector<std::string>& hidden_vols);
ZEL_API int CheckMountedSnapshotDevice_old(const char* ssdb_prifix, const char* hidden_prefix,
                                           std::map<std::string, std::string>& snap_devs,
                                           std::vector<std::string>& hidden_vols);
// Estimated session size of the volumes' used bytes; 0, or 1.
ZEL_API int GetEstimatedSessionSize(const std::list<_MountedDevices>& devs, int compress, int encrypt,
                                    UINT64& ullSize);
// Makes a session location (local directory, NFS, CIFS or S3-backed) usable
// on newMountPoint (a buffer of at least 4,096 bytes) and proves it can be
// written. 0, -1 bad arguments, 2023 missing parent, 2015 no write permission,
// else the mount status or the write test's error number.
ZEL_API int MountSessionLocation(const char* sessLocation, const char* sessLocationUserName,
                                 const char* sessLocationPasswd, char* newMountPoint, bool& realMountFlag,
                                 const char* recoveryPoint, bool isRpsShare, int sessLocationType);
// Asks mount.s3 for the facts of the job's cloud location (key=value lines
// into contentmap); the tool's status, 1 when no buffer, -1 for bad input.
ZEL_API int MountCloudStorage(struct _tag_st_param* pparam, ContentDef& contentmap);
#endif
