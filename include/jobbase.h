// The job monitor: the live progress record of a backup job in System V
// shared memory, written by the backup program and read by the agent (i386
// and x86-64 builds alike), so its layout is a binary format: packed,
// little-endian, fixed-width fields only.
#pragma once

#include "zel_basic_types.h"

typedef enum _JOB_TYPE {
    JOBTYPE_UNKNOWN = 0,
    JOBTYPE_BACKUP = 1,
    JOBTYPE_RESTORE = 2,
    JOBTYPE_BACKUP_FULL = 3,
    JOBTYPE_BACKUP_INCREMENTAL = 4,
    JOBTYPE_BACKUP_VERIFY = 5,
    JOBTYPE_RESTORE_BMR = 21,
    JOBTYPE_RESTORE_VOLUME = 22,
    JOBTYPE_RESTORE_FILE = 23,
    JOBTYPE_RESTORE_VM = 24,
    JOBTYPE_RESTORE_ORACLE = 25,
    JOBTYPE_RESTORE_MIGRATION_BMR = 26,
    JOBTYPE_SHARE_FILE = 27,
    JOBTYPE_VORANT_RECOVERY = 28,
    JOBTYPE_MERGE = 29,
} JOB_TYPE;

// Size of the job-monitor segment.
#define RECOVERYPOINT_MONITOR_SIZE 4245946
// Number of volume entries of the job monitor.
#define RECOVERYPOINT_MONITOR_MAX_VOLUMES 256

#pragma pack(push, 1)

// Progress of the volume being backed up.
typedef struct _JOB_MONITOR {
    UINT32 ulSessionID;
    UINT32 ulFlags;
    UINT32 ulJobPhase;
    UINT32 ulJobStatus;   // 0 none, 5 running, 1 finished, 2 cancelled, 3 failed
    UINT32 ulJobType;
    UINT32 ulJobMethod;
    UINT32 ulVolMethod;
    UINT64 ulEstBytesJob;
    UINT64 ulXferBytesJob;
    UINT64 ulEstBytesDisk;
    UINT64 ulXferBytesDisk;
    char wszDiskName[256];
    UINT64 ulBackupStartTime;
    UINT32 ulElapsedTime;
} JOB_MONITOR, *PJOB_MONITOR;

typedef struct _RECOVERYPOINT_MONITOR {
    JOB_MONITOR job_monitor;
    USHORT usJobStatus;            // 5 while the job runs, 1 at its end
    USHORT usJobType;              // a JOB_TYPE value once decided
    UINT64 ulRPBackupVolsStartTime;
    UINT64 ulRPProcessed_data;
    ZELRecoveryPointConfigDef config;
    char session_location[4097];
    char destination[4097];
    UINT64 ullEstimatedSessionSize;
    UINT8 reserve[512];
    UINT32 vol_num;
    ZELVolumeImageDef vol_image[RECOVERYPOINT_MONITOR_MAX_VOLUMES];
    UINT64 processed_data_w;
    UINT32 throughput_w;
    UINT64 ullProcessDataElapsedTime;
    UINT32 ctlCommand;
    JOBSTAT job_statistic;
} RECOVERYPOINT_MONITOR, *PRECOVERYPOINT_MONITOR;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(JOB_MONITOR) == 328);
static_assert(offsetof(JOB_MONITOR, ulJobStatus) == 12);
static_assert(offsetof(JOB_MONITOR, ulEstBytesJob) == 28);
static_assert(offsetof(JOB_MONITOR, ulXferBytesJob) == 36);
static_assert(offsetof(JOB_MONITOR, ulEstBytesDisk) == 44);
static_assert(offsetof(JOB_MONITOR, ulXferBytesDisk) == 52);
static_assert(offsetof(JOB_MONITOR, wszDiskName) == 60);
static_assert(offsetof(JOB_MONITOR, ulBackupStartTime) == 316);
static_assert(offsetof(JOB_MONITOR, ulElapsedTime) == 324);
static_assert(sizeof(RECOVERYPOINT_MONITOR) == RECOVERYPOINT_MONITOR_SIZE);
static_assert(offsetof(RECOVERYPOINT_MONITOR, usJobStatus) == 328);
static_assert(offsetof(RECOVERYPOINT_MONITOR, usJobType) == 330);
static_assert(offsetof(RECOVERYPOINT_MONITOR, ulRPBackupVolsStartTime) == 332);
static_assert(offsetof(RECOVERYPOINT_MONITOR, ulRPProcessed_data) == 340);
static_assert(offsetof(RECOVERYPOINT_MONITOR, config) == 348);
static_assert(offsetof(RECOVERYPOINT_MONITOR, session_location) == 620);
static_assert(offsetof(RECOVERYPOINT_MONITOR, destination) == 4717);
static_assert(offsetof(RECOVERYPOINT_MONITOR, ullEstimatedSessionSize) == 8814);
static_assert(offsetof(RECOVERYPOINT_MONITOR, reserve) == 8822);
static_assert(offsetof(RECOVERYPOINT_MONITOR, vol_num) == 9334);
static_assert(offsetof(RECOVERYPOINT_MONITOR, vol_image) == 9338);
static_assert(offsetof(RECOVERYPOINT_MONITOR, processed_data_w) == 4245882);
static_assert(offsetof(RECOVERYPOINT_MONITOR, throughput_w) == 4245890);
static_assert(offsetof(RECOVERYPOINT_MONITOR, ullProcessDataElapsedTime) == 4245894);
static_assert(offsetof(RECOVERYPOINT_MONITOR, ctlCommand) == 4245902);
static_assert(offsetof(RECOVERYPOINT_MONITOR, job_statistic) == 4245906);
#endif
