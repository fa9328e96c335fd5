// The file handle object: one open file, local or remote, in stdio or
// descriptor mode.

#include "zelfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "routed_io.h"
#include "zellock.h"
#include "zellog.h"

namespace routed = trov::routed;

namespace zelfileoper {

// Defined in zelfile_opened.cpp: the scan of /proc for holders of a file.
bool AnyProcessHolds(const char* path);

namespace {

// Write bits of owner, group and others; a permission with none of them (e.g. 0444) opens
// read-only, while 0644 opens for writing.
constexpr mode_t kWriteBits = 0222;

// Zero or negative error numbers are shown as "no connection".
std::string ErrorText(int err) { return err > 0 ? strerror(err) : "no connection"; }

// Logs a failure of the file name with its error text (fmt holds the two
// "%s") and leaves the error number in errno for the caller.
void LogFailure(const char* fmt, const std::string& name, int err) {
    ZEL_LOG(3, fmt, name.c_str(), ErrorText(err).c_str());
    // errno is left alone when err is not positive.
    if (err > 0) errno = err;
}

// fsync of a file kind that cannot be synchronised (a pipe, a character
// device) is no loss.
bool SyncUnsupported(int err) { return err == EINVAL || err == EROFS; }

}  // namespace

// A new object is closed, in descriptor mode, with no file name.
ZelFile::ZelFile()
    : m_pFile(nullptr),
      m_pBuffer(nullptr),
      m_regFlag(0),
      m_deleteOnClose(false),
      m_bLocked(false),
      m_bClosed(false),
      m_bWritten(false),
      m_ullFileSizeUponClose(0),
      m_bOpen(false) {}

ZelFile::~ZelFile() {
    // The close result is dropped here; call CloseFile directly to learn whether written data
    // reached the file.
    if (IsOpened()) CloseFile();
}

bool ZelFile::IsOpened() const { return m_bOpen; }
// Mode 1 means m_pFile is a FILE*; mode 0 means it carries a descriptor cast to a handle.
bool ZelFile::StreamMode() const { return m_regFlag == 1; }
FILE* ZelFile::Stream() const { return static_cast<FILE*>(m_pFile); }
int ZelFile::Descriptor() const { return ConvertHandle(m_pFile); }

// Drops the handle without closing it; used after closing, so the lock flag goes too, since the
// lock ended with the descriptor.
void ZelFile::Forget() {
    m_pFile = nullptr;
    m_bOpen = false;
    m_bLocked = false;
}

// Turns the handle back into the descriptor stored by CreateFile, through intptr_t.
INT32 ZelFile::ConvertHandle(HANDLE hFile) { return (INT32)(intptr_t)hFile; }

bool ZelFile::CreateFile(const char* crFilename, FILE_CREATION_DISPOSITION crDispostion,
                         FILE_CREATION_PERMISSION crPermission, FILE_CREATION_MODE crMode) {
    if (!crFilename) {
        ZEL_LOG(3, "File name is NULL.\n");
        return false;
    }
    // Opening over an open object closes the old file first, with its usual flush and sync.
    if (IsOpened()) CloseFile();
    if (crDispostion == FILE_CREATE) {
        if (crMode == BUFFER_IO_MODE) {
            // "w+" truncates an existing file; fopen takes no mode, so the permission is set
            // afterwards by Chmod, whose result is not checked.
            FILE* f = routed::Fopen(crFilename, "w+");
            if (!f) {
                int err = routed::Errno();
                LogFailure("Create %s failed: [%s].\n", crFilename, err);
                return false;
            }
            routed::Chmod(crFilename, crPermission);
            m_pFile = f;
            m_regFlag = 1;
        } else {
            // No O_TRUNC: an existing file keeps its content, and crPermission applies only if the
            // file is created here.
            int fd = routed::Open(crFilename, O_RDWR | O_CREAT | O_LARGEFILE, crPermission);
            if (fd == -1) {
                int err = routed::Errno();
                LogFailure("Create %s failed: [%s].\n", crFilename, err);
                return false;
            }
            m_pFile = (HANDLE)(intptr_t)fd;
            m_regFlag = 0;
        }
    } else {
        bool readOnly = (crPermission & kWriteBits) == 0;
        struct stat st;
        // Any other disposition needs the file to exist already; a missing file fails here.
        if (routed::Stat(crFilename, &st) != 0) {
            int err = routed::Errno();
            LogFailure("Stat %s failed: [%s].\n", crFilename, err);
            return false;
        }
        // Buffered I/O only for regular files; a block device gets descriptor mode even when
        // BUFFER_IO_MODE is asked for.
        if (S_ISREG(st.st_mode) && crMode == BUFFER_IO_MODE) {
            FILE* f = routed::Fopen(crFilename, readOnly ? "r" : "r+");
            if (!f) {
                int err = routed::Errno();
                LogFailure("Open %s failed: [%s].\n", crFilename, err);
                return false;
            }
            m_pFile = f;
            m_regFlag = 1;
        } else {
            if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
                ZEL_LOG(3, "Only support regular and block device file type.\n");
                return false;
            }
            int flags = (readOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE;
            int fd = routed::Open(crFilename, flags, 0);
            if (fd == -1) {
                int err = routed::Errno();
                LogFailure("Open %s failed: [%s].\n", crFilename, err);
                return false;
            }
            m_pFile = (HANDLE)(intptr_t)fd;
            m_regFlag = 0;
        }
    }
    // Per-file state is reset only on success; after a failure the object stays closed.
    m_bOpen = true;
    m_fileName = crFilename;
    m_bWritten = false;
    m_bClosed = false;
    m_ullFileSizeUponClose = 0;
    return true;
}

// True when any process, this one included, has the file open, and also when the process list
// cannot be read.
bool ZelFile::isFileStillOpened() { return AnyProcessHolds(m_fileName.c_str()); }

bool ZelFile::CloseFile() {
    if (!IsOpened()) return false;
    // Data written through the object must reach the file: a failed flush
    // of it fails the close. The stream is flushed before the size is
    // measured, whose seek would flush it without a word.
    bool flushed = true;
    if (StreamMode() && routed::Fflush(Stream()) != 0) {
        int err = routed::Errno();
        if (m_bWritten) {
            LogFailure("Flush %s failed: [%s].\n", m_fileName.c_str(), err);
            flushed = false;
        }
    }
    // GetFileSize seeks to the end and back; a failure records 0 as the size.
    INT64 size = 0;
    m_ullFileSizeUponClose = GetFileSize(&size) ? size : 0;
    int closeResult;
    if (StreamMode()) {
        FILE* f = Stream();
        int fd = routed::Fileno(f);
        // Without a descriptor neither sync nor unlock is attempted, but the stream is still
        // closed.
        if (fd != -1) {
            if (routed::Fsync(fd) != 0) {
                int err = routed::Errno();
                // Sync errors matter only when something was written; EINVAL and EROFS never fail
                // the close.
                if (m_bWritten && !SyncUnsupported(err)) {
                    LogFailure("Sync %s failed: [%s].\n", m_fileName.c_str(), err);
                    flushed = false;
                }
            }
            // The lock is released before the close that ends the descriptor.
            if (m_bLocked) un_lockfile(fd, 1);
        }
        closeResult = routed::Fclose(f);
    } else {
        int fd = Descriptor();
        if (routed::Fsync(fd) != 0) {
            int err = routed::Errno();
            if (m_bWritten && !SyncUnsupported(err)) {
                LogFailure("Sync %s failed: [%s].\n", m_fileName.c_str(), err);
                flushed = false;
            }
        }
        if (m_bLocked) un_lockfile(fd, 1);
        closeResult = routed::Close(fd);
    }
    if (closeResult != 0) {
        int err = routed::Errno();
        LogFailure("Close %s failed: [%s].\n", m_fileName.c_str(), err);
    }
    // The object counts as closed from here on even if flush, sync or close failed, so a failed
    // close cannot be retried on this object.
    Forget();
    // Deletion follows the close whether or not it succeeded.
    if (m_deleteOnClose) DeleteFile(m_fileName.c_str());
    bool ok = closeResult == 0 && flushed;
    // m_bClosed marks a clean close only; a failed one leaves it as it was.
    if (ok) m_bClosed = true;
    return ok;
}

// A short read at end of file still returns true, with *nFileEnd = 1; e.g. asking 4096 with 100
// bytes left gives count 100 and end 1. On failure *lpNumberOfBytesRead is not set.
bool ZelFile::ReadFile(void* lpBuffer, UINT32 nNumberOfBytesToRead, UINT32* lpNumberOfBytesRead, UINT32* nFileEnd) {
    if (!lpNumberOfBytesRead) {
        ZEL_LOG(3, "Read lpNumberOfBytesRead parameter is NULL.\n");
        return false;
    }
    if (!IsOpened()) return false;
    UINT32 count = 0;
    UINT32 end = 0;
    if (StreamMode()) {
        size_t got = routed::Fread(lpBuffer, 1, nNumberOfBytesToRead, Stream());
        count = (UINT32)got;
        if (got < nNumberOfBytesToRead) {
            end = 1;
            // Short only at the end of the file; an error, or no answer from
            // the remote side, fails the read.
            int eof = routed::Feof(Stream());
            // errno is taken before Ferror, which could change it, and taken again only if Ferror
            // reports an error.
            int err = routed::Errno();
            int failed = eof > 0 ? routed::Ferror(Stream()) : 0;
            if (eof <= 0 || failed != 0) {
                if (failed != 0) err = routed::Errno();
                LogFailure("Read %s failed: [%s].\n", m_fileName.c_str(), err);
                return false;
            }
        }
    } else {
        // Any count below the request marks the end; no further check is made in this mode.
        ssize_t got = routed::ReadFull(Descriptor(), lpBuffer, nNumberOfBytesToRead);
        if (got == -1) {
            int err = routed::Errno();
            LogFailure("Read %s failed: [%s].\n", m_fileName.c_str(), err);
            return false;
        }
        count = (UINT32)got;
        if (count < nNumberOfBytesToRead) end = 1;
    }
    *lpNumberOfBytesRead = count;
    if (nFileEnd) *nFileEnd = end;
    return true;
}

int ZelFile::WriteFile(void* lpBuffer, UINT32 nNumberOfBytesToWrite, UINT32* lpNumberOfBytesWritten) {
    if (!lpNumberOfBytesWritten) {
        ZEL_LOG(3, "Write lpNumberOfBytesWritten parameter is NULL.\n");
        return -1;
    }
    if (!IsOpened()) return -1;
    // Set before the attempt, so even a failed write makes CloseFile treat flush and sync errors
    // as fatal.
    m_bWritten = true;
    ssize_t written;
    if (StreamMode()) {
        written = (ssize_t)routed::Fwrite(lpBuffer, 1, nNumberOfBytesToWrite, Stream());
    } else {
        written = routed::WriteFull(Descriptor(), lpBuffer, nNumberOfBytesToWrite);
    }
    // Only a full write succeeds, and *lpNumberOfBytesWritten is set only then; the result is 0, a
    // positive error number, or -1.
    if (written >= 0 && (size_t)written >= nNumberOfBytesToWrite) {
        *lpNumberOfBytesWritten = (UINT32)written;
        return 0;
    }
    int err = routed::Errno();
    LogFailure("Write %s failed: [%s].\n", m_fileName.c_str(), err);
    // A short write that left no error number is still a failure.
    return err > 0 ? err : -1;
}

// nSeekMethod goes straight to fseeko or lseek as the whence argument; the out value is 0 on every
// failure.
bool ZelFile::SetFilePointer(INT64 i64DistanceToMove, INT64* pi64NewPosition, FILE_SEEK_METHOD nSeekMethod) {
    if (pi64NewPosition) *pi64NewPosition = 0;
    if (!IsOpened()) return false;
    INT64 position;
    if (StreamMode()) {
        if (routed::Fseeko(Stream(), (off_t)i64DistanceToMove, nSeekMethod) != 0) {
            int err = routed::Errno();
            LogFailure("Fseeko %s failed: [%s].\n", m_fileName.c_str(), err);
            return false;
        }
        position = routed::Ftello(Stream());
    } else {
        off_t at = routed::Lseek(Descriptor(), (off_t)i64DistanceToMove, nSeekMethod);
        if (at == -1) {
            int err = routed::Errno();
            LogFailure("Lseek %s failed: [%s].\n", m_fileName.c_str(), err);
            return false;
        }
        position = at;
    }
    if (pi64NewPosition) *pi64NewPosition = position;
    return true;
}

// Saves the position, seeks to the end to read the size, then seeks back; e.g. at 100 in a
// 4096-byte file: current 100, size 4096, back to 100. A failure in the last step leaves the
// position at the end.
bool ZelFile::GetFileSize(INT64* pi64FileSize) {
    if (!pi64FileSize) return false;
    *pi64FileSize = 0;
    INT64 current = 0;
    if (!SetFilePointer(0, &current, FILE_CURRENT)) {
        ZEL_LOG(3, "Get File [%s] current position failed.\n", m_fileName.c_str());
        return false;
    }
    if (!SetFilePointer(0, pi64FileSize, FILE_END)) {
        ZEL_LOG(3, "Get File [%s] size failed.\n", m_fileName.c_str());
        return false;
    }
    if (!SetFilePointer(current, nullptr, FILE_BEGIN)) {
        ZEL_LOG(3, "Set File [%s] to original position failed.\n", m_fileName.c_str());
        return false;
    }
    return true;
}

// Cuts or extends the file at the current position; a closed object fails through SetFilePointer.
bool ZelFile::SetEndOfFile() {
    INT64 position = 0;
    if (!SetFilePointer(0, &position, FILE_CURRENT)) return false;
    int fd = StreamMode() ? routed::Fileno(Stream()) : Descriptor();
    // Marked as written so that CloseFile reports sync failures.
    m_bWritten = true;
    return routed::Ftruncate(fd, (off_t)position) == 0;
}

// False for a null name or a failed remove; the name need not be this object's file.
bool ZelFile::DeleteFile(const char* pFileName) { return pFileName && routed::Remove(pFileName) == 0; }

int ZelFile::GetFileDescriptor() {
    if (!IsOpened()) return -1;
    // -1 when closed; in stream mode the descriptor under the stream.
    return StreamMode() ? routed::Fileno(Stream()) : Descriptor();
}

bool ZelFile::FlushFile() {
    if (!IsOpened()) return false;
    // Buffered data is flushed first, then the descriptor synced; when a descriptor exists the
    // result is the sync's.
    if (StreamMode()) {
        int flushed = routed::Fflush(Stream());
        int fd = routed::Fileno(Stream());
        if (fd == -1) return flushed == 0;
        return routed::Fsync(fd) == 0;
    }
    return routed::Fsync(Descriptor()) == 0;
}

bool ZelFile::LockFile(int lockType) {
    int fd = GetFileDescriptor();
    if (fd == -1) {
        ZEL_LOG(0, "%s: Failed to get file descriptor.\n", "LockFile");
        return false;
    }
    // lockType 2 takes a write lock; any other value takes a read lock.
    int rc = lockType == 2 ? write_lock(fd, 0, 1) : read_lock(fd, 0, 1);
    if (rc != 0) return false;
    // CloseFile releases the lock only when this flag is set.
    m_bLocked = true;
    return true;
}

ssize_t ZelFile::GetXAttr(const char* name, void* value, size_t size) {
    // Works on the stored file name, not the open handle; the remote call is used when routing is
    // on.
    if (routed::On()) return _cswrap_getxattr(ZELSVC_AT, m_fileName.c_str(), name, value, size);
    return getxattr(m_fileName.c_str(), name, value, size);
}

void ZelFile::SetDeleteOnClose(bool bDoc) { m_deleteOnClose = bDoc; }
bool ZelFile::Closed() { return m_bClosed; }
bool ZelFile::Written() { return m_bWritten; }
// Size measured in the last CloseFile; 0 if it could not be measured or no close has happened yet.
INT64 ZelFile::GetFileSizeUponClose() { return m_ullFileSizeUponClose; }
const char* ZelFile::GetFileName() { return m_fileName.c_str(); }

}  // namespace zelfileoper
