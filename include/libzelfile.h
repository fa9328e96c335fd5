// C-style functions over file handle objects (zelfile.h): a HANDLE is an
// object's address. A null handle is answered at once without any other
// effect. Results: 0 success and 1 failure unless said otherwise.
#pragma once

#include <sys/types.h>

#include "zel_basic_types.h"
#include "zel_export.h"
#include "zelfile.h"

ZEL_BEGIN_C

// CreateFileEx with permission 0644 and NO_BUFFER_IO_MODE.
ZEL_API HANDLE CreateFile(const char* crFilename, FILE_CREATION_DISPOSITION crDisposition);
// A new object with its file open, or null (logged).
ZEL_API HANDLE CreateFileEx(const char* crFilename, FILE_CREATION_DISPOSITION crDisposition,
                            FILE_CREATION_PERMISSION crPermission, FILE_CREATION_MODE crMode);
// Closes the file and deletes the object; the caller's handle becomes null.
// 1 for a null handle or when closing an open file failed, else 0.
ZEL_API int CloseFile(const HANDLE& hFile);
ZEL_API int ReadFile(HANDLE hFile, void* lpBuffer, UINT32 nNumberOfBytesToRead, UINT32* lpNumberOfBytesRead,
                     UINT32* nFileEnd);
// 1 for a null handle, else the object's result (0 success).
ZEL_API int WriteFile(HANDLE hFile, void* lpBuffer, UINT32 nNumberOfBytesToWrite, UINT32* lpNumberOfBytesWritten);
ZEL_API int SetFilePointer(HANDLE hFile, INT64 i64DistanceToMove, INT64* pi64NewPosition,
                           FILE_SEEK_METHOD nSeekMethod);
ZEL_API int GetFileSize(HANDLE hFile, INT64* pi64FileSize);
ZEL_API int SetEndOfFile(HANDLE hFile);
// Removes a file (through the remote I/O switch). 1 also for a null name.
ZEL_API int DeleteFile(const char* pFileName);
// True for a null handle, else whether the flush succeeded.
ZEL_API bool FlushFileBuffers(HANDLE hFile);
ZEL_API void SetDeleteOnClose(HANDLE hFile, bool bDoc);
// False for a null handle.
ZEL_API bool LockFile(HANDLE hFile, int lockType);
// -1 for a null handle.
ZEL_API ssize_t GetXAttr(HANDLE hFile, const char* name, void* value, size_t size);
// Closes the file; the object stays. 1 also when no file was open.
ZEL_API int CloseWithoutRelease(HANDLE hFile);
// Closes the file unless that was done, deletes the object, nulls the handle.
ZEL_API void ReleaseFileHandle(const HANDLE& hFile);
// -1 for a null handle.
ZEL_API INT64 GetFileSizeUponClose(HANDLE hFile);
// "" for a null handle.
ZEL_API const char* GetFileName(HANDLE hFile);
// False for a null handle.
ZEL_API bool FileIsWritten(HANDLE hFile);

ZEL_END_C
