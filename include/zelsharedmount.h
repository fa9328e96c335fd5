// Shared session mounts: several processes of one machine that use the same
// session location share one mount point under the server directory
// (GetDUDEVorDir() + "/tmp/" + the encoded location). A System V semaphore
// pair per mount point (lock and reference count, SEM_UNDO: a process that
// dies gives its references back) counts the holders; the last one to let
// go unmounts it. A local location is shared as a symbolic link to it.
//
// Encoded location: the location after trim_slash with ASCII letters and
// digits kept and every other byte written as "%x" of the byte taken as a
// signed char ("10.0.0.5:/exp" -> "102e02e02e53a2fexp"). Paths are at most
// 4,095 characters; what does not fit is refused.
#pragma once

#include "zel_export.h"

ZEL_BEGIN_C

// Mounts the location on its shared mount point (written to newMountPoint,
// a buffer of 4,096 bytes) and takes one reference. 0 with the reference
// taken; -1, or the mounting result, without one.
ZEL_API int MountSessionLocationEx(const char* sessLocation, const char* recoveryPoint,
                                   const char* sessLocationUserName, const char* sessLocationPasswd,
                                   char* newMountPoint, bool isRpsShare, int sessLocationType);
// Gives one reference back; the last one unmounts the location (a link is
// left) and removes the semaphore set. 0, or -1.
ZEL_API int UmountSessionLocationEx(const char* mountPoint);
// One more reference on the mount point of an encoded location, without
// mounting. 0, or -1.
ZEL_API int get_session_location(const char* sessFakeLocation);
// UmountSessionLocationEx for the mount point of an encoded location.
ZEL_API int put_session_location(const char* sessFakeLocation);
// Appends the encoded location to sessFakeLocation (a buffer of 4,096 bytes,
// pass it empty). The buffer, or null.
ZEL_API char* get_session_fake_location(const char* sessLocation, char* sessFakeLocation);
// The shared mount point of an encoded location into sessLocationPath (4,096
// bytes). The buffer, or null (also for anything but letters and digits).
ZEL_API char* get_session_location_path(const char* sessFakeLocation, char* sessLocationPath);
// The semaphore set of a mount point (created 0600 with the lock free and no
// reference; a set of another user is not used). Its id, or -1.
ZEL_API int trov_get2sems(const char* path);
// One semop on semaphore index (SEM_UNDO; IPC_NOWAIT but for the lock, 0).
// 0, or -1 with errno.
ZEL_API int trov_op1sem(int semid, int index, int op);

ZEL_END_C
