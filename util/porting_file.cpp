// Windows-style file functions over the file handle objects: opening,
// writing, closing, times, sizes, growing a file, volumes of paths.

#include "porting.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <wctype.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "routed_io.h"
#include "zelfile.h"
#include "zellog.h"

namespace routed = trov::routed;

namespace {

constexpr mode_t kOwnerWrite = 0200;

FILE_CREATION_PERMISSION AccessPermission(DWORD access) {
    if (access & GENERIC_ALL) return 0777;
    FILE_CREATION_PERMISSION perm = 0;
    if (access & GENERIC_WRITE) perm |= 0644;
    if (access & GENERIC_READ) perm |= 0444;
    if (access & GENERIC_EXECUTE) perm |= 0111;
    return perm;
}

// Cuts an open file to 0 bytes; false (logged) when that fails.
bool Truncate(HANDLE h, const char* name) {
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h) == 0) return true;
    int err = routed::Errno();
    ZEL_LOG(0, "%s: Failed to truncate file %s(%s).\n", "CreateFile", name, strerror(err > 0 ? err : EIO));
    return false;
}

// A wide name in the locale's multibyte form; false (logged) when it cannot
// be converted.
bool Narrow(const char* fn, LPCWSTR wide, std::string& narrow) {
    size_t chars = wcslen(wide);
    std::vector<char> buffer;
    try {
        buffer.resize(chars * 4 + 1);
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "%s:not enough memory.\n", fn);
        return false;
    }
    size_t n = wcstombs(buffer.data(), wide, buffer.size());
    if (n == (size_t)-1 || n >= buffer.size()) {
        ZEL_LOG(0, "%s: cannot convert the file name.\n", fn);
        return false;
    }
    narrow.assign(buffer.data(), n);
    return true;
}

INT64 Seconds(const FILETIME& t) { return (INT64)(((UINT64)t.dwHighDateTime << 32) | t.dwLowDateTime); }

// The time given (when given) as a timespec; false when it does not fit.
bool ToTimespec(const FILETIME* t, struct timespec& out) {
    if (!t) return true;
    INT64 seconds = Seconds(*t);
    if ((INT64)(time_t)seconds != seconds) return false;
    out = {(time_t)seconds, 0};
    return true;
}

void StoreTime(LPFILETIME out, time_t seconds) {
    if (!out) return;
    INT64 value = seconds;
    out->dwLowDateTime = (DWORD)((UINT64)value & 0xFFFFFFFFU);
    out->dwHighDateTime = (DWORD)((UINT64)value >> 32);
}

DWORD Failed(const char* what) {
    int err = routed::Errno();
    if (err <= 0) err = EIO;
    ZEL_LOG(0, "%s: %s failed. Err=%d\n", "AllocBuffer", what, err);
    return (DWORD)err;
}

// Puts the file back to its old length and the position where it was.
void Restore(HANDLE h, INT64 oldSize, INT64 position) {
    INT64 size = 0;
    bool ok = SetFilePointer(h, oldSize, nullptr, FILE_BEGIN) == 0 && GetFileSize(h, &size) == 0 &&
              (size == oldSize || SetEndOfFile(h) == 0);
    if (!ok) Failed("Restoring the file length");
    if (SetFilePointer(h, position, nullptr, FILE_BEGIN) != 0) Failed("SetFilePointerEx");
}

}  // namespace

int GetFD(HANDLE hFile) {
    return hFile ? static_cast<zelfileoper::ZelFile*>(hFile)->GetFileDescriptor() : -1;
}

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                  DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) return nullptr;
    FILE_CREATION_DISPOSITION disposition = FILE_OPEN;
    FILE_CREATION_PERMISSION perm = 0;
    bool creating = false;
    if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING &&
        !FileExist(lpFileName)) {
        disposition = FILE_CREATE;
        perm = kOwnerWrite;
        creating = true;
    }
    perm |= AccessPermission(dwDesiredAccess);
    FILE_CREATION_MODE mode = (dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) ? NO_BUFFER_IO_MODE : BUFFER_IO_MODE;
    HANDLE h = CreateFileEx(lpFileName, disposition, perm, mode);
    if (!h) return nullptr;
    if (dwShareMode == 0 && !LockFile(h, 2)) {
        ZEL_LOG(0, "%s: Failed to add excluding lock to file %s.\n", "CreateFile", lpFileName);
        CloseFile(h);
        return nullptr;
    }
    bool truncate = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if (truncate && !Truncate(h, lpFileName)) {
        CloseFile(h);
        return nullptr;
    }
    if ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && creating) SetDeleteOnClose(h, true);
    return h;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!lpFileName) return nullptr;
    std::string name;
    if (!Narrow("CreateFileW", lpFileName, name)) return nullptr;
    return CreateFile(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                      dwFlagsAndAttributes, hTemplateFile);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED) {
    return WriteFile(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten) == 0
               ? TRUE
               : FALSE;
}

BOOL CloseHandle(HANDLE hObject) {
    if (!hObject) return FALSE;
    return CloseFile(hObject) == 0 ? TRUE : FALSE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (!lpFileName) return FALSE;
    std::string name;
    if (!Narrow("DeleteFileW", lpFileName, name)) return FALSE;
    return DeleteFile(name.c_str()) == 0 ? TRUE : FALSE;
}

void SortMountedDevices(pMountedDevices mount_points, int count) {
    if (!mount_points || count < 2) return;
    auto length = [&](int i) { return strnlen(mount_points[i].mountPoint, sizeof mount_points[i].mountPoint); };
    std::vector<int> origin(count);  // origin[i]: where the record now at i was
    for (int i = 0; i < count; ++i) origin[i] = i;
    for (int i = 0; i < count; ++i) {
        int longest = i;
        for (int j = i + 1; j < count; ++j) {
            if (length(j) > length(longest)) longest = j;
        }
        if (longest == i) continue;
        std::swap(mount_points[i], mount_points[longest]);
        std::swap(origin[i], origin[longest]);
    }
    // Links between records of the array follow the records they named.
    std::vector<int> now(count);
    for (int i = 0; i < count; ++i) now[origin[i]] = i;
    for (int i = 0; i < count; ++i) {
        MountedDevices*& link = mount_points[i].duplicate_device;
        if (link >= mount_points && link < mount_points + count) link = mount_points + now[link - mount_points];
    }
}

BOOL GetVolumePathName(LPCSTR lpszFileName, LPSTR lpszVolumePathName, DWORD cchBufferLength) {
    if (!lpszFileName || !lpszVolumePathName) return FALSE;
    return GetMountPointFromPath(lpszFileName, lpszVolumePathName, cchBufferLength, 1) == 0 ? TRUE : FALSE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime) {
    int fd = GetFD(hFile);
    if (fd == -1) return FALSE;
    struct stat st;
    if (routed::Fstat(fd, &st) != 0) return FALSE;
    StoreTime(lpLastAccessTime, st.st_atime);
    StoreTime(lpLastWriteTime, st.st_mtime);
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime) {
    int fd = GetFD(hFile);
    if (fd == -1) return FALSE;
    if (routed::On()) {
        // The remote side has no call for it; fd is not a local descriptor.
        ZEL_LOG(0, "%s: file times cannot be set through the remote I/O back-end.\n", "SetFileTime");
        return FALSE;
    }
    // Buffered data written later would change the modification time again.
    FlushFileBuffers(hFile);
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (!ToTimespec(lpLastAccessTime, times[0]) || !ToTimespec(lpLastWriteTime, times[1])) {
        ZEL_LOG(0, "%s: the time is out of range.\n", "SetFileTime");
        return FALSE;
    }
    return futimens(fd, times) == 0 ? TRUE : FALSE;
}

BOOL GetFileSizeEx(HANDLE hFile, INT64* lpFileSize) {
    int fd = GetFD(hFile);
    if (fd == -1) return FALSE;
    struct stat st;
    if (routed::Fstat(fd, &st) != 0) return FALSE;
    if (lpFileSize) *lpFileSize = st.st_size;
    return TRUE;
}

DWORD ResizeFile(const char* lpFileName, INT64 llSize) {
    HANDLE h = CreateFile(lpFileName, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!h) return 0xFFFFFFFFU;
    INT64 position = 0;
    bool resized = SetFilePointer(h, llSize, &position, FILE_CURRENT) == 0 && SetEndOfFile(h) == 0;
    bool closed = CloseHandle(h) == TRUE;
    return resized && closed ? 0 : 0xFFFFFFFEU;
}

bool FileExist(const char* pwszFile) {
    if (!pwszFile) return false;
    struct stat st;
    if (routed::Stat(pwszFile, &st) == 0) return true;
    int err = routed::Errno();
    if (err != ENOENT) {
        ZEL_LOG(0, "%s: failed to get file status for %s(%s).\n", "FileExist", pwszFile,
                err > 0 ? strerror(err) : "no connection");
    }
    return false;
}

DWORD AllocBuffer(HANDLE hFile, LONGLONG nNumberOfBytesToAlloc) {
    if (nNumberOfBytesToAlloc == 0) return 0;
    if (!hFile || nNumberOfBytesToAlloc < 0) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", "AllocBuffer");
        return EINVAL;
    }
    INT64 saved = 0, oldSize = 0, moved = 0;
    if (SetFilePointer(hFile, 0, &saved, FILE_CURRENT) != 0) return Failed("SetFilePointerEx");
    if (GetFileSize(hFile, &oldSize) != 0) return Failed("GetFileSize");
    if (SetFilePointer(hFile, nNumberOfBytesToAlloc, &moved, FILE_END) != 0) {
        DWORD err = Failed("SetFilePointerEx");
        Restore(hFile, oldSize, saved);
        return err;
    }
    if (SetEndOfFile(hFile) != 0) {
        DWORD err = Failed("SetEndOfFile");
        Restore(hFile, oldSize, saved);
        return err;
    }
    if (SetFilePointer(hFile, saved, &moved, FILE_BEGIN) != 0) return Failed("SetFilePointerEx");
    return 0;
}

BOOL IsBadWritePtr(void*, UINT32) { return FALSE; }

BOOL IsBadReadPtr(void* lp, UINT32 ucb) { return IsBadWritePtr(lp, ucb); }

int wcsupr(wchar_t* pstr, int countInWords) {
    if (!pstr || countInWords <= 0) return 0;
    for (int i = 0; i < countInWords && pstr[i] != L'\0'; ++i) pstr[i] = (wchar_t)towupper((wint_t)pstr[i]);
    return 0;
}
