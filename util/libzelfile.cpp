// C-style functions over file handle objects.

#include "libzelfile.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <new>

#include "zelfile.h"
#include "zellog.h"

using zelfileoper::ZelFile;

namespace {

// A HANDLE is the ZelFile made by CreateFileEx, and every entry point casts it straight back.
ZelFile* Object(HANDLE h) { return static_cast<ZelFile*>(h); }

// Deletes the object and nulls the caller's handle.
void Release(const HANDLE& hFile) {
    delete Object(hFile);
    // Writing through the caller's reference leaves their handle variable null, so a later call
    // with it meets the null checks instead of freed memory.
    const_cast<HANDLE&>(hFile) = nullptr;
}

}  // namespace

extern "C" {

HANDLE CreateFile(const char* crFilename, FILE_CREATION_DISPOSITION crDisposition) {
    // The defaults are permission 0644 and unbuffered I/O.
    return CreateFileEx(crFilename, crDisposition, 0644, NO_BUFFER_IO_MODE);
}

HANDLE CreateFileEx(const char* crFilename, FILE_CREATION_DISPOSITION crDisposition,
                    FILE_CREATION_PERMISSION crPermission, FILE_CREATION_MODE crMode) {
    // With nothrow new, a failed allocation comes back as a null handle rather than as an
    // exception crossing the extern "C" boundary.
    std::unique_ptr<ZelFile> file(new (std::nothrow) ZelFile());
    if (!file) {
        ZEL_LOG(3, "New ZelFile failed!!\n");
        return nullptr;
    }
    if (!file->CreateFile(crFilename, crDisposition, crPermission, crMode)) {
        // errno is saved before ZEL_LOG runs, so the logged text still describes the failed
        // create.
        int err = errno;
        ZEL_LOG(3, "Create %s failed: [%s]\n", crFilename ? crFilename : "", strerror(err));
        return nullptr;
    }
    // Ownership passes to the caller; on either failure path the unique_ptr deletes the object.
    return file.release();
}

int CloseFile(const HANDLE& hFile) {
    // Returns 1 for a null handle or a failed close. The object is freed and the handle nulled
    // even when the close fails, so the handle must not be used again.
    if (!hFile) return 1;
    ZelFile* file = Object(hFile);
    // Nothing open (closed before): nothing can fail.
    bool failed = file->IsOpened() && !file->CloseFile();
    Release(hFile);
    return failed ? 1 : 0;
}

int ReadFile(HANDLE hFile, void* lpBuffer, UINT32 nNumberOfBytesToRead, UINT32* lpNumberOfBytesRead,
             UINT32* nFileEnd) {
    if (!hFile) return 1;
    return Object(hFile)->ReadFile(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, nFileEnd) ? 0 : 1;
}

int WriteFile(HANDLE hFile, void* lpBuffer, UINT32 nNumberOfBytesToWrite, UINT32* lpNumberOfBytesWritten) {
    if (!hFile) return 1;
    return Object(hFile)->WriteFile(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

int SetFilePointer(HANDLE hFile, INT64 i64DistanceToMove, INT64* pi64NewPosition, FILE_SEEK_METHOD nSeekMethod) {
    if (!hFile) return 1;
    return Object(hFile)->SetFilePointer(i64DistanceToMove, pi64NewPosition, nSeekMethod) ? 0 : 1;
}

int GetFileSize(HANDLE hFile, INT64* pi64FileSize) {
    if (!hFile) return 1;
    return Object(hFile)->GetFileSize(pi64FileSize) ? 0 : 1;
}

int SetEndOfFile(HANDLE hFile) {
    if (!hFile) return 1;
    return Object(hFile)->SetEndOfFile() ? 0 : 1;
}

int DeleteFile(const char* pFileName) {
    if (!pFileName) return 1;
    return ZelFile::DeleteFile(pFileName) ? 0 : 1;
}

// A null handle counts as flushed.
bool FlushFileBuffers(HANDLE hFile) { return hFile ? Object(hFile)->FlushFile() : true; }

void SetDeleteOnClose(HANDLE hFile, bool bDoc) {
    if (hFile) Object(hFile)->SetDeleteOnClose(bDoc);
}

bool LockFile(HANDLE hFile, int lockType) { return hFile && Object(hFile)->LockFile(lockType); }

ssize_t GetXAttr(HANDLE hFile, const char* name, void* value, size_t size) {
    return hFile ? Object(hFile)->GetXAttr(name, value, size) : -1;
}

// The object is kept, so the handle stays valid and still has to be passed to ReleaseFileHandle or
// CloseFile to free it.
int CloseWithoutRelease(HANDLE hFile) {
    if (!hFile) return 1;
    return Object(hFile)->CloseFile() ? 0 : 1;
}

void ReleaseFileHandle(const HANDLE& hFile) {
    if (!hFile) return;
    ZelFile* file = Object(hFile);
    // Any error from this close is dropped, and the object is freed either way.
    if (!file->Closed()) file->CloseFile();
    Release(hFile);
}

INT64 GetFileSizeUponClose(HANDLE hFile) { return hFile ? Object(hFile)->GetFileSizeUponClose() : -1; }

// A null handle gives an empty string rather than null, so the result can go straight into
// printf-style logging.
const char* GetFileName(HANDLE hFile) { return hFile ? Object(hFile)->GetFileName() : ""; }

bool FileIsWritten(HANDLE hFile) { return hFile && Object(hFile)->Written(); }

}  // extern "C"
