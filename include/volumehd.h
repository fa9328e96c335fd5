// Shared-memory status segments: named POSIX shared-memory objects, each
// guarded by an exclusive lock (flock) on the object itself, which the i386
// and x86-64 builds share alike and which the kernel releases when its
// holder dies. The shmd functions are the
// objects themselves; the volhd functions keep one 16-byte job status
// segment per job ("volume-<uuid>") and one 36-byte status segment per
// volume ("volume-<uuid>-<volume>", every '/' of the name turned into '-').
// Names longer than 4,095 characters are refused; objects are created for
// the owner only (0600) and an object of another user is not used. The
// creator zeroes the objects and removes their names when it closes its
// handle.
#pragma once

#include <semaphore.h>

#include "zel_basic_types.h"
#include "zel_export.h"

typedef struct shmd {
    char* name;        // heap copy of the object name
    int create_flag;   // 1 when this handle created the object
    int shm_fd;
    int shm_len;       // mapped length
    void* shm_ptr;     // the mapping
    sem_t* sem_fd;     // unused (the object's descriptor carries the lock)
} shmd, *pshmd;

#pragma pack(push, 1)
// The job status segment.
typedef struct _tag_common_status {
    int stage;
    int status;
    int recovery;
    int errnm;
} common_status, *pcommon_status;

// The volume status segment: the same 36 bytes in every build (times are
// 32-bit seconds since 1970).
typedef struct _tag_vol_status {
    UINT64 vol_size;
    UINT64 data_size;
    UINT64 processed_size;
    UINT32 start_time;
    UINT32 current_time;
    INT32 vol_inactive;
} vol_status, *pvol_status;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(common_status) == 16);
static_assert(offsetof(common_status, recovery) == 8);
static_assert(offsetof(common_status, errnm) == 12);
static_assert(sizeof(vol_status) == 36);
static_assert(offsetof(vol_status, data_size) == 8);
static_assert(offsetof(vol_status, processed_size) == 16);
static_assert(offsetof(vol_status, start_time) == 24);
static_assert(offsetof(vol_status, current_time) == 28);
static_assert(offsetof(vol_status, vol_inactive) == 32);
#endif

typedef struct _tag_volhd {
    char uuid[128];
    char vol_name[4096];
    pshmd pcommon_shmd;
    pshmd pvol_shmd;
} volhd, *pvolhd;

ZEL_BEGIN_C

// Opens (create_flag 1: creates and zeroes) the object name of len bytes.
// The handle, or null.
ZEL_API shmd* shmd_open(const char* name, int len, int create_flag);
// Unmaps and closes; the creator also removes both names. 0.
ZEL_API int shmd_close(shmd* sd);
// Copies len bytes into / out of the object at pos under its lock. 0, or
// -1 for an unusable handle or a range beyond the object.
ZEL_API int shmd_set(shmd* sd, unsigned pos, const char* val, unsigned len);
ZEL_API int shmd_get(shmd* sd, unsigned pos, char* val, unsigned len);

// Opens the job segment (common_flag) and/or the volume segment
// (volume_flag, needs vol_name) of job uuid; create_flag creates them. A
// non-creating opener of a volume segment stamps its start time when unset.
ZEL_API pvolhd volhd_open(const char* uuid, const char* vol_name, int common_flag, int volume_flag,
                          int create_flag);
ZEL_API int volhd_close(pvolhd hd);
// A field of the job segment; -1 for a null handle, 0 without a job segment.
ZEL_API int volhd_get_job_stage(pvolhd hd);
ZEL_API int volhd_get_job_status(pvolhd hd);
ZEL_API int volhd_get_autorecoery_status(pvolhd hd);
// Copies a whole segment out (untouched when the handle lacks it). 0, or -1
// for a null handle or record.
ZEL_API int volhd_get_common_status(pvolhd hd, pcommon_status status);
ZEL_API int volhd_get_vol_status(pvolhd hd, pvol_status status);
// Writes the non-zero job fields; replaces data_size (non-zero), adds
// new_processed_size (non-zero, stamping current_time) and sets vol_inactive
// (unless -1) of the volume segment. 0, or -1.
ZEL_API int volhd_update(pvolhd hd, int stage, int status, int recovery, int errnm, UINT64 data_size,
                         UINT64 new_processed_size, int vol_inactive);

ZEL_END_C
