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
