// The file handle object: one open file with a create-or-open disposition,
// a permission, buffered (stdio) or plain descriptor access, 64-bit
// positioning, truncation, locking, extended attributes, delete-on-close and
// the size it had when closed. Every call that touches the file follows the
// remote I/O switch (zelsvc.h) at the moment it is made, so one object works
// on a local or a remote file.
//
// libzelfile.h wraps objects behind opaque HANDLEs with C-style functions.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "zel_basic_types.h"
#include "zel_export.h"

typedef void* HANDLE;
typedef mode_t FILE_CREATION_PERMISSION;

typedef enum _FILE_CREATION_DISPOSITION {
    FILE_CREATE = 1,  // create (an existing file is opened)
    FILE_OPEN = 2,    // any value but FILE_CREATE opens an existing file
} FILE_CREATION_DISPOSITION;

typedef enum _FILE_CREATION_MODE {
    BUFFER_IO_MODE = 1,     // stdio stream
    NO_BUFFER_IO_MODE = 2,  // plain descriptor
} FILE_CREATION_MODE;

// Passed unchanged as the seek origin.
typedef enum _FILE_SEEK_METHOD {
    FILE_BEGIN = 0,
    FILE_CURRENT = 1,
    FILE_END = 2,
} FILE_SEEK_METHOD;

namespace zelfileoper {

class ZEL_API ZelFile {
public:
    ZelFile();
    virtual ~ZelFile();
    ZelFile(const ZelFile&) = delete;
    ZelFile& operator=(const ZelFile&) = delete;

    // FILE_CREATE: stdio "w+" (truncates) with the permission set exactly,
    // or a descriptor opened O_RDWR|O_CREAT (keeps the contents, umask
    // applies). Otherwise opens an existing regular file (stdio "r"/"r+") or
    // block device (descriptor), read-only when the permission has no write
    // bit. Closes a file the object held before.
    bool CreateFile(const char* crFilename, FILE_CREATION_DISPOSITION crDispostion,
                    FILE_CREATION_PERMISSION crPermission, FILE_CREATION_MODE crMode);
    // True when some process on this machine has the file open.
    bool isFileStillOpened();
    // Flushes, releases the lock, closes and (delete-on-close) removes the
    // file. False when nothing was open, or when a flush of written data or
    // the close failed (the object holds no file afterwards either way).
    bool CloseFile();
    // Reads up to n bytes; fewer only at the end of the file (*nFileEnd = 1).
    // A failed read (also a lost remote connection) fails without storing a
    // count.
    bool ReadFile(void* lpBuffer, UINT32 nNumberOfBytesToRead, UINT32* lpNumberOfBytesRead, UINT32* nFileEnd);
    // 0 with the count stored when all bytes were written; otherwise the
    // error number, or -1 when there is none.
    int WriteFile(void* lpBuffer, UINT32 nNumberOfBytesToWrite, UINT32* lpNumberOfBytesWritten);
    bool SetFilePointer(INT64 i64DistanceToMove, INT64* pi64NewPosition, FILE_SEEK_METHOD nSeekMethod);
    // The size; the position is kept.
    bool GetFileSize(INT64* pi64FileSize);
    // Cuts (or extends) the file at the current position.
    bool SetEndOfFile();
    static bool DeleteFile(const char* pFileName);
    // -1 when no file is open.
    int GetFileDescriptor();
    bool FlushFile();
    // Whole-file lock without waiting: 2 exclusive, anything else shared.
    bool LockFile(int lockType);
    ssize_t GetXAttr(const char* name, void* value, size_t size);
    void SetDeleteOnClose(bool bDoc);
    bool Closed();
    bool Written();
    INT64 GetFileSizeUponClose();
    const char* GetFileName();
    // The descriptor number held in a handle field.
    static INT32 ConvertHandle(HANDLE hFile);
    // True while a file is open (also one on descriptor 0).
    bool IsOpened() const;

private:
#define ZELFILE_INTERNAL __attribute__((visibility("hidden")))
    ZELFILE_INTERNAL bool StreamMode() const;
    ZELFILE_INTERNAL FILE* Stream() const;
    ZELFILE_INTERNAL int Descriptor() const;
    ZELFILE_INTERNAL void Forget();
#undef ZELFILE_INTERNAL

    std::string m_fileName;
    HANDLE m_pFile;
    char* m_pBuffer;
    INT32 m_regFlag;  // 1 stream mode, 0 descriptor mode
    bool m_deleteOnClose;
    bool m_bLocked;
    bool m_bClosed;
    bool m_bWritten;
    INT64 m_ullFileSizeUponClose;
    bool m_bOpen;  // a file is open (descriptor 0 included)
};

}  // namespace zelfileoper
