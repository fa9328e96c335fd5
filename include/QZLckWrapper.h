// Interface of the lock library libkelvolock: the writing lock of a backup
// destination and the backup lock of a node's earlier session. Locks are
// record locks on files in the destination; they end when released or when
// the holding process ends.
#pragma once

#include "zel_basic_types.h"

#define QZ_LCK_API __attribute__((visibility("default")))

#pragma pack(push, 1)

// The holder of a destination writing lock (crosses files: 528 bytes, the
// same in both builds).
typedef struct _WRITING_LCK_INFO {
    UINT32 dwProcess;       // process id
    UINT32 dwJobType;       // job type (0 for a backup)
    UINT16 szNode[260];     // node name, UCS-2LE, ended by a zero unit
} WRITING_LCK_INFO;

#pragma pack(pop)

// A held lock.
typedef struct QZLock* QZLCKHANDLE;

// Results besides 0.
#define QZ_LCK_HELD 1               // another holder has the lock
#define QZ_LCK_NODE_DELETING (-1)   // KelvoBackupLock: the node is being deleted
#define QZ_LCK_ERROR (-2)           // invalid argument or the lock file cannot be used
#define QZ_LCK_NOT_SUPPORTED (-3)   // the destination cannot lock files

#ifdef __cplusplus
extern "C" {
#endif

// Takes the writing lock of the destination directory for the holder in
// *holder (process id, job type, node). 0: taken, *handle set. QZ_LCK_HELD:
// another process holds it, and *holder now names that holder (process id 0
// when it cannot be named). Other results: failures.
QZ_LCK_API int QZWritingDestinationBegin(const char* destination, QZLCKHANDLE* handle,
                                         WRITING_LCK_INFO* holder);
// Releases the lock that *handle holds and sets *handle to NULL; a NULL
// handle (or pointer) is nothing to release. Always 0.
QZ_LCK_API int QZWritingDestinationEnd(QZLCKHANDLE* handle);

// Protects session sessionNumber of the node in nodeDirectory against
// deletion and merging while a backup runs. 0: taken, *handle set;
// QZ_LCK_NODE_DELETING: the node is being deleted; other results: failures.
QZ_LCK_API int KelvoBackupLock(const char* nodeDirectory, int sessionNumber, QZLCKHANDLE* handle);
// Releases a lock of KelvoBackupLock; NULL is nothing to release. Always 0.
QZ_LCK_API int RestoreUnlock(QZLCKHANDLE handle);

// Takes the node's deletion lock, which a node deletion (or a test) holds
// while it removes the node: KelvoBackupLock fails with QZ_LCK_NODE_DELETING
// meanwhile. 0: taken; QZ_LCK_HELD: a backup or another deletion holds the
// node. Release it with RestoreUnlock.
QZ_LCK_API int KelvoNodeDeleteLock(const char* nodeDirectory, QZLCKHANDLE* handle);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(WRITING_LCK_INFO) == 528);
#endif
