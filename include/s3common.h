// Questions to an S3-backed destination file system, asked through extended
// attributes: is a path on it, has a written file been stored, and the
// error-flag file of a directory. On any other file system every function
// does nothing and returns 0. Every file-system call goes through the remote
// I/O back-end while it is switched on.
#pragma once

#include "zel_export.h"

ZEL_BEGIN_C

// 1 when pDir lies on an S3-backed file system, else 0.
ZEL_API int IsS3Destination(const char* pDir);
// Creates pDir's error-flag file and flags it; 0 (also when not S3), -1.
ZEL_API int CreateS3ErrorFile(const char* pDir);
// Waits (up to 300 reads, 2 s apart) until the flag file's status is no
// longer busy (-16) and returns it; the error number when it cannot be read.
ZEL_API int CheckS3ErrorFile(const char* pDir);
// Removes pDir's error-flag file; 0 (also when not S3), else the error number.
ZEL_API int DeleteS3ErrorFile(const char* pDir);
// Waits (up to retryTimes reads, 300 for 0 or less, 2 s apart) until the
// file pDir is stored and returns its status; 0 when not S3, -1 when the
// status cannot be read, -16 when the reads ran out.
ZEL_API int CheckS3FileStatus(const char* pDir, int retryTimes);

ZEL_END_C

// Internal: replaces the 2-second pause between busy reads (tests); null
// restores it.
void SetS3PollPause(void (*pause)(unsigned seconds));
