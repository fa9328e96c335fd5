// Windows-style moves of files: by rename, by copy and delete (between file
// systems, for cloud destinations), with checks and retries, and of whole
// folders.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "porting.h"
#include "routed_io.h"
#include "zeldirs.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zeltext.h"

namespace routed = trov::routed;

namespace {

constexpr int RETRY_TIMES = 300;
constexpr unsigned long WAIT_TIME = 10;  // milliseconds
constexpr size_t kPathBuffer = 4096;
constexpr char kBackupSuffix[] = "_ToMove";
constexpr size_t kCopyChunk = 1 << 20;

std::string ErrorText(int err) { return err > 0 ? strerror(err) : "no connection"; }

// What stat says of a path given to a move.
enum class Presence { Absent, Regular, Refused };

Presence Probe(const char* fn, const char* path) {
    struct stat st;
    if (routed::Stat(path, &st) != 0) {
        int err = routed::Errno();
        if (err == ENOENT) return Presence::Absent;
        ZEL_LOG(0, "%s: failed to get file status for %s(%s).\n", fn, path, ErrorText(err).c_str());
        return Presence::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        ZEL_LOG(0, "%s: %s isn't a regular file.\n", fn, path);
        return Presence::Refused;
    }
    return Presence::Regular;
}

// A descriptor opened through the remote I/O switch, closed at the end.
class RoutedFd {
public:
    RoutedFd(const char* path, int flags, mode_t mode = 0) : fd_(routed::Open(path, flags, mode)) {}
    ~RoutedFd() {
        if (fd_ != -1) routed::Close(fd_);
    }
    RoutedFd(const RoutedFd&) = delete;
    RoutedFd& operator=(const RoutedFd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ != -1; }
    // Closes now; false when the close failed.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd == -1 || routed::Close(fd) == 0;
    }

private:
    int fd_;
};

// Copies from into a new file to, flushed to its disk; false (logged) on any
// failure.
bool CopyFlushed(const char* fn, const char* from, const char* to, mode_t mode) {
    RoutedFd in(from, O_RDONLY);
    if (!in.ok()) {
        ZEL_LOG(0, "%s: Failed to open %s(%s).\n", fn, from, ErrorText(routed::Errno()).c_str());
        return false;
    }
    RoutedFd out(to, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!out.ok()) {
        ZEL_LOG(0, "%s: Failed to create %s(%s).\n", fn, to, ErrorText(routed::Errno()).c_str());
        return false;
    }
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        ssize_t got = routed::ReadFull(in.get(), buf.data(), buf.size());
        if (got < 0) {
            ZEL_LOG(0, "%s: Failed to read %s(%s).\n", fn, from, ErrorText(routed::Errno()).c_str());
            return false;
        }
        if (got == 0) break;
        if (routed::WriteFull(out.get(), buf.data(), (size_t)got) != got) {
            ZEL_LOG(0, "%s: Failed to write %s(%s).\n", fn, to, ErrorText(routed::Errno()).c_str());
            return false;
        }
    }
    if (routed::Fsync(out.get()) != 0 || !out.Close()) {
        ZEL_LOG(0, "%s: Failed to flush %s(%s).\n", fn, to, ErrorText(routed::Errno()).c_str());
        return false;
    }
    return true;
}

// True when both files hold the same bytes.
bool SameContents(const char* fn, const char* a, const char* b) {
    RoutedFd fa(a, O_RDONLY), fb(b, O_RDONLY);
    if (!fa.ok() || !fb.ok()) {
        ZEL_LOG(0, "%s: Failed to read back %s and %s.\n", fn, a, b);
        return false;
    }
    std::vector<char> ba(kCopyChunk), bb(kCopyChunk);
    for (;;) {
        ssize_t na = routed::ReadFull(fa.get(), ba.data(), ba.size());
        ssize_t nb = routed::ReadFull(fb.get(), bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb || memcmp(ba.data(), bb.data(), (size_t)na) != 0) {
            ZEL_LOG(0, "%s: The copy %s differs from %s.\n", fn, b, a);
            return false;
        }
        if (na == 0) return true;
    }
}

std::string DirectoryPart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int MoveFileByRename(const char* lpExistingFileName, const char* lpNewFileName) {
    if (!lpExistingFileName || !lpNewFileName) return -1;
    int rc = routed::Rename(lpExistingFileName, lpNewFileName);
    if (rc == -1) {
        int err = routed::Errno();
        ZEL_LOG(0, "%s: Failed to rename file %s to %s(%s).\n", "MoveFileByRename", lpExistingFileName, lpNewFileName,
                ErrorText(err).c_str());
    }
    return rc;
}

int MoveFileByCopyDelete(const char* lpExistingFileName, const char* lpNewFileName) {
    static const char* fn = "MoveFileByCopyDelete";
    if (!lpExistingFileName || !lpNewFileName || !*lpExistingFileName || !*lpNewFileName) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", fn);
        return -1;
    }
    struct stat src, dst;
    if (routed::Stat(lpExistingFileName, &src) != 0 || !S_ISREG(src.st_mode)) {
        ZEL_LOG(0, "%s: %s isn't a regular file.\n", fn, lpExistingFileName);
        return -1;
    }
    if (routed::Stat(lpNewFileName, &dst) == 0) {
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            ZEL_LOG(0, "%s: %s and %s are the same file.\n", fn, lpExistingFileName, lpNewFileName);
            return -1;
        }
        if (!S_ISREG(dst.st_mode)) {
            ZEL_LOG(0, "%s: %s isn't a regular file.\n", fn, lpNewFileName);
            return -1;
        }
    }
    // The copy grows under a name of its own beside the destination and
    // takes the destination's name only when it is whole.
    std::string partial = std::string(lpNewFileName) + ".moving-" + std::to_string(getpid());
    if (partial.size() >= kPathBuffer) {
        ZEL_LOG(0, "%s: The name %s is too long.\n", fn, lpNewFileName);
        return -1;
    }
    mode_t mode = src.st_mode & 07777;
    bool copied = CopyFlushed(fn, lpExistingFileName, partial.c_str(), mode) &&
                  SameContents(fn, lpExistingFileName, partial.c_str());
    if (copied) routed::Chmod(partial.c_str(), mode);
    if (!copied || routed::Rename(partial.c_str(), lpNewFileName) != 0) {
        if (copied) ZEL_LOG(0, "%s: Failed to rename %s to %s.\n", fn, partial.c_str(), lpNewFileName);
        routed::Unlink(partial.c_str());
        return -1;
    }
    if (routed::Unlink(lpExistingFileName) != 0) {
        int err = routed::Errno();
        ZEL_LOG(0, "%s: Failed to remove %s(%s); the copy is removed again.\n", fn, lpExistingFileName,
                ErrorText(err).c_str());
        routed::Unlink(lpNewFileName);
        return -1;
    }
    return 0;
}

BOOL MoveFile(const char* lpExistingFileName, const char* lpNewFileName, BOOL isCloud, BOOL needBackedUp) {
    static const char* fn = "MoveFile";
    if (!lpExistingFileName || !lpNewFileName || !*lpExistingFileName || !*lpNewFileName) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", fn);
        return FALSE;
    }
    Presence from = Probe(fn, lpExistingFileName);
    if (from == Presence::Refused) return FALSE;
    Presence to = Probe(fn, lpNewFileName);
    if (to == Presence::Refused) return FALSE;
    if (from == Presence::Absent && to == Presence::Regular) return TRUE;
    if (from == Presence::Absent) {
        ZEL_LOG(0, "%s: Source file %s doesn't exist.\n", fn, lpExistingFileName);
        return FALSE;
    }
    if (to == Presence::Regular) {
        ZEL_LOG(0, "%s: Source file %s exists and destination file %s also exists.\n", fn, lpExistingFileName,
                lpNewFileName);
        if (needBackedUp) {
            std::string backup = std::string(lpNewFileName) + kBackupSuffix;
            if (backup.size() >= kPathBuffer) {
                ZEL_LOG(0, "%s: The backup name of %s is too long.\n", fn, lpNewFileName);
                return FALSE;
            }
            if (!MoveFile(lpNewFileName, backup.c_str(), isCloud, TRUE)) {
                ZEL_LOG(0, "%s: Failed to rename destination file %s to %s_ToMove.\n", fn, lpNewFileName,
                        lpNewFileName);
                return FALSE;
            }
        } else {
            ZEL_LOG(3, "%s: remove %s.\n", fn, lpNewFileName);
            routed::Remove(lpNewFileName);
        }
    }
    if (!isCloud) {
        std::string dir = DirectoryPart(lpNewFileName);
        if (strchr(lpNewFileName, '/') == nullptr) {
            ZEL_LOG(3, "%s: move file (%s->%s) at the same folder.\n", fn, lpExistingFileName, lpNewFileName);
        } else if (!dir.empty() && !FileExist(dir.c_str()) && mkpath(dir.c_str(), 1) != 0) {
            return FALSE;
        }
    }
    for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
        int rc = isCloud ? MoveFileByCopyDelete(lpExistingFileName, lpNewFileName)
                         : MoveFileByRename(lpExistingFileName, lpNewFileName);
        if (rc == 0) {
            bool oldThere = FileExist(lpExistingFileName);
            bool newThere = FileExist(lpNewFileName);
            if (!oldThere && newThere) {
                ZEL_LOG(3, "%s: Succeed to move file %s to %s.\n", fn, lpExistingFileName, lpNewFileName);
                return TRUE;
            }
            if (!oldThere) break;
            ZEL_LOG(0, "%s: old file %s still exists.\n", fn, lpExistingFileName);
            if (!newThere) ZEL_LOG(0, "%s: new file %s doesn't exist.\n", fn, lpNewFileName);
        }
        msleep(WAIT_TIME);
    }
    ZEL_LOG(0, "%s: Failed to move file %s to %s.\n", fn, lpExistingFileName, lpNewFileName);
    return FALSE;
}

BOOL MoveAllFilesUnderFolder(const char* lpFromFolder, const char* lpToFolder, BOOL isCloud, BOOL) {
    static const char* fn = "MoveAllFilesUnderFolder";
    if (!lpFromFolder || !lpToFolder || !*lpFromFolder || !*lpToFolder) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", fn);
        return FALSE;
    }
    struct stat st;
    if (routed::Stat(lpFromFolder, &st) != 0) {
        int err = routed::Errno();
        if (err == ENOENT) ZEL_LOG(0, "%s: Fromfolder %s doesn't exist.\n", fn, lpFromFolder);
        else ZEL_LOG(0, "%s: failed to get file status for %s(%s).\n", fn, lpFromFolder, ErrorText(err).c_str());
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        ZEL_LOG(0, "%s: %s isn't a folder.\n", fn, lpFromFolder);
        return FALSE;
    }
    if (routed::Stat(lpToFolder, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            ZEL_LOG(0, "%s: %s isn't a folder.\n", fn, lpToFolder);
            return FALSE;
        }
    } else {
        int err = routed::Errno();
        if (err != ENOENT) {
            ZEL_LOG(0, "%s: failed to get file status for %s(%s).\n", fn, lpToFolder, ErrorText(err).c_str());
            return FALSE;
        }
        ZEL_LOG(3, "%s: Tofolder %s doesn't exist.\n", fn, lpToFolder);
        if (!isCloud && mkpath(lpToFolder, 0) != 0) return FALSE;
    }
    std::vector<std::string> entries;
    int listed = GetFilteredFileList(lpFromFolder, "", entries);
    if (listed != 0) {
        ZEL_LOG(0, "%s: Failed to get file list under folder %s(%d).\n", fn, lpFromFolder, listed);
        return FALSE;
    }
    for (const std::string& entry : entries) {
        std::string from = std::string(lpFromFolder) + "/" + entry;
        std::string to = std::string(lpToFolder) + "/" + entry;
        int rc = isCloud ? MoveFileByCopyDelete(from.c_str(), to.c_str()) : MoveFileByRename(from.c_str(), to.c_str());
        if (rc != 0) {
            ZEL_LOG(0, "%s: Failed to move file %s (%d).\n", fn, from.c_str(), rc);
            return FALSE;
        }
    }
    ZEL_LOG(3, "%s: Succeed to move all files under %s to %s.\n", fn, lpFromFolder, lpToFolder);
    return TRUE;
}
