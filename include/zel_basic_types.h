// Fixed-width types and the engine records that several deliverables share.
// Records here cross process and file boundaries (i386 writer, x86-64
// reader): packed, little-endian, no pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef unsigned short USHORT;
typedef unsigned long ULONG;
typedef unsigned char UCHAR;

// A 16-byte GUID in the library's byte layout (see zeluuid.h for its texts).
typedef unsigned char GUID[16];

#pragma pack(push, 1)

// Configuration of a recovery point (also the config member of the engine's
// recovery-point record).
typedef struct _ZELRecoveryPointConfigDef {
    UINT8 bootVolExistFlag;
    UINT8 bootVolBackupFlag;
    UINT8 rootVolBackupFlag;
    UINT8 jobType;
    UINT32 compressLevel;
    UINT32 hashLen;
    char algo[128];
    UINT8 hash[128];
    UINT32 backupTime;
} ZELRecoveryPointConfigDef, ZELRecoveryPointConfig;

// One volume image of a recovery point.
typedef struct _ZELVolumeImageDef {
    char volumeName[4097];
    char volumeFstype[129];
    char volumeDevice[4097];
    char volumeImage[4097];
    UINT64 volumeImageSize;
    UINT64 volumeSize;
    char volumeBitmap[4097];
    UINT64 volumeBitmapSize;
    UINT64 volumeSignature;
} ZELVolumeImageDef, ZELVolumeImage;

// The engine's statistics of a job.
typedef struct _JobStatistic {
    INT32 DedupFlag;
    INT32 DataIsValid;
    UINT64 TotalDataSize;
    UINT64 UniqueDataSize;
    UINT64 CompressedDataSize;
    UINT64 MetaDataSize;
} JOBSTAT;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ZELRecoveryPointConfigDef) == 272);
static_assert(offsetof(ZELRecoveryPointConfigDef, compressLevel) == 4);
static_assert(offsetof(ZELRecoveryPointConfigDef, hashLen) == 8);
static_assert(offsetof(ZELRecoveryPointConfigDef, algo) == 12);
static_assert(offsetof(ZELRecoveryPointConfigDef, hash) == 140);
static_assert(offsetof(ZELRecoveryPointConfigDef, backupTime) == 268);
static_assert(sizeof(ZELVolumeImageDef) == 16549);
static_assert(offsetof(ZELVolumeImageDef, volumeFstype) == 4097);
static_assert(offsetof(ZELVolumeImageDef, volumeDevice) == 4226);
static_assert(offsetof(ZELVolumeImageDef, volumeImage) == 8323);
static_assert(offsetof(ZELVolumeImageDef, volumeImageSize) == 12420);
static_assert(offsetof(ZELVolumeImageDef, volumeBitmap) == 12436);
static_assert(offsetof(ZELVolumeImageDef, volumeSignature) == 16541);
static_assert(sizeof(JOBSTAT) == 40);
static_assert(offsetof(JOBSTAT, TotalDataSize) == 8);
static_assert(offsetof(JOBSTAT, MetaDataSize) == 32);
#endif
