// Windows-style file functions over the file handle objects (zelfile.h,
// libzelfile.h): the names, parameter lists and result conventions of the
// Windows file API (BOOL TRUE for success). Calls that touch a path or a
// descriptor follow the remote I/O switch (zelsvc.h) unless said otherwise.
//
// All names here have C++ linkage (their parameter types are part of their
// symbols): the seven-argument CreateFile and five-argument WriteFile stand
// beside the handle functions of the same names.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "libzelfile.h"
#include "zel_basic_types.h"
#include "zel_export.h"
#include "zelmount.h"

typedef uint32_t DWORD;
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const wchar_t* LPCWSTR;
typedef DWORD* LPDWORD;
typedef const void* LPCVOID;
typedef void* LPSECURITY_ATTRIBUTES;  // ignored
typedef void* LPOVERLAPPED;           // ignored
typedef int64_t LONGLONG;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        INT32 HighPart;
    };
    struct {
        DWORD LowPart;
        INT32 HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// A time in whole seconds since 1970-01-01 UTC (not the Windows count of
// 100-nanosecond intervals): the low and high 32 bits of the 64-bit signed
// value.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

static_assert(sizeof(FILETIME) == 8);

// Access bits of CreateFile.
#define GENERIC_READ 0x80000000U
#define GENERIC_WRITE 0x40000000U
#define GENERIC_EXECUTE 0x20000000U
#define GENERIC_ALL 0x10000000U
// Dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
// Flags.
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_FLAG_NO_BUFFERING 0x20000000U
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000U

// The descriptor of a file object, -1 for a null handle.
ZEL_API int GetFD(HANDLE hFile);
// Opens or creates a file: dispositions 3 (open existing) and 5 (truncate
// existing) open an existing file only; any other creates a missing file
// (owner-writable) and opens an existing one; 2 (create always) and 5 cut
// the file to 0 bytes. Access: GENERIC_ALL 0777, else GENERIC_WRITE 0644,
// GENERIC_READ 0444 and GENERIC_EXECUTE 0111, ORed (no write bit: read-only).
// FILE_FLAG_NO_BUFFERING selects descriptor access, else stdio. A share mode
// of 0 takes an exclusive lock; FILE_FLAG_DELETE_ON_CLOSE removes a file this
// call created when it is closed. Null on failure.
ZEL_API HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
ZEL_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// TRUE when every byte was written.
ZEL_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                       LPOVERLAPPED lpOverlapped);
// TRUE when the file was closed (its data flushed) and the object destroyed.
ZEL_API BOOL CloseHandle(HANDLE hObject);
ZEL_API BOOL DeleteFileW(LPCWSTR lpFileName);
// Orders the records by descending mount-point length (deeper mount points
// first); links between records follow them.
ZEL_API void SortMountedDevices(pMountedDevices mount_points, int count);
// The mount point of the volume holding a path.
ZEL_API BOOL GetVolumePathName(LPCSTR lpszFileName, LPSTR lpszVolumePathName, DWORD cchBufferLength);
// Access and modification times (no creation time).
ZEL_API BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                         LPFILETIME lpLastWriteTime);
// Sets the access and modification times that are given (whole seconds) and
// leaves the others; local files only.
ZEL_API BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                         const FILETIME* lpLastWriteTime);
ZEL_API BOOL GetFileSizeEx(HANDLE hFile, INT64* lpFileSize);
// Makes an existing file exactly llSize bytes long: 0, 0xFFFFFFFF when it
// cannot be opened, 0xFFFFFFFE when it cannot be resized.
ZEL_API DWORD ResizeFile(const char* lpFileName, INT64 llSize);
// True when the path can be stat'ed.
ZEL_API bool FileExist(const char* pwszFile);
// Grows an open file by nNumberOfBytesToAlloc bytes beyond its end and keeps
// the position: 0, or an error number (the file keeps its length).
ZEL_API DWORD AllocBuffer(HANDLE hFile, LONGLONG nNumberOfBytesToAlloc);
// Always FALSE.
ZEL_API BOOL IsBadWritePtr(void* lp, UINT32 ucb);
ZEL_API BOOL IsBadReadPtr(void* lp, UINT32 ucb);
// Upper-cases at most countInWords characters (up to the terminator).
ZEL_API int wcsupr(wchar_t* pstr, int countInWords);
// rename(); 0, or -1 (logged).
ZEL_API int MoveFileByRename(const char* lpExistingFileName, const char* lpNewFileName);
// Moves a regular file by copying it to a new name beside the destination
// (flushed and compared), renaming that over the destination and only then
// removing the original; for moves between file systems. 0 moved; -2 when
// the original cannot be removed (the destination then holds its data);
// -1 when nothing was moved (the destination as it was, no partial copy
// left).
ZEL_API int MoveFileByCopyDelete(const char* lpExistingFileName, const char* lpNewFileName);
// Moves a regular file with checks and retries; an existing destination is
// moved aside to "<new>_ToMove" (needBackedUp) or removed. isCloud moves by
// copying and creates no directory; when only the original cannot be removed
// it is not copied again: FALSE, with the data at the new name.
ZEL_API BOOL MoveFile(const char* lpExistingFileName, const char* lpNewFileName, BOOL isCloud, BOOL needBackedUp);
// Moves every entry of a folder into another one (created unless isCloud).
ZEL_API BOOL MoveAllFilesUnderFolder(const char* lpFromFolder, const char* lpToFolder, BOOL isCloud,
                                     BOOL needBackupedUp);
