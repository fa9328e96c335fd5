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
// Names tried for a copy beside its destination.
constexpr unsigned kCopyNames = 8;
// MoveFileByCopyDelete: the destination holds the data, the source is still there.
constexpr int kSourceKept = -2;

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

// Copies from into a new file to (never through a link), flushed to its
// disk; false (logged) on any failure. createErr: 0 once to was created,
// else the error of its creation (left as it was when from cannot be
// opened).
bool CopyFlushed(const char* fn, const char* from, const char* to, mode_t mode, int* createErr) {
    routed::Fd in(routed::Open(from, O_RDONLY, 0));
    if (!in.ok()) {
        ZEL_LOG(0, "%s: Failed to open %s(%s).\n", fn, from, ErrorText(routed::Errno()).c_str());
        return false;
    }
    routed::Fd out(routed::Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    *createErr = out.ok() ? 0 : routed::Errno();
    if (!out.ok()) {
        ZEL_LOG(0, "%s: Failed to create %s(%s).\n", fn, to, ErrorText(*createErr).c_str());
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
    if (routed::Fsync(out.get()) != 0 || out.Close() != 0) {
        ZEL_LOG(0, "%s: Failed to flush %s(%s).\n", fn, to, ErrorText(routed::Errno()).c_str());
        return false;
    }
    return true;
}

// True when both files hold the same bytes.
bool SameContents(const char* fn, const char* a, const char* b) {
    routed::Fd fa(routed::Open(a, O_RDONLY, 0)), fb(routed::Open(b, O_RDONLY, 0));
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

// How a move by copying ended.
enum class CopyMove {
    Moved,       // the destination holds the data, the source is gone
    NotMoved,    // nothing changed: the destination is as it was
    SourceKept,  // the destination holds the data, but the source could not be removed
};

// A name beside path for its copy to grow under, free at this moment; empty
// when none fits a path buffer.
std::string CopyName(const char* path, unsigned attempt) {
    std::string name = std::string(path) + ".moving-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    return name.size() < kPathBuffer ? name : std::string();
}

// Copies the source to a new name beside the destination, flushes and
// compares it, renames it over the destination and only then removes the
// source. The destination's old data go only when the new data have taken
// their place; a source that cannot be removed leaves both names holding
// the new data.
CopyMove CopyThenRemove(const char* from, const char* to) {
    static const char* fn = "MoveFileByCopyDelete";
    if (!from || !to || !*from || !*to) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", fn);
        return CopyMove::NotMoved;
    }
    struct stat src, dst;
    if (routed::Stat(from, &src) != 0 || !S_ISREG(src.st_mode)) {
        ZEL_LOG(0, "%s: %s isn't a regular file.\n", fn, from);
        return CopyMove::NotMoved;
    }
    if (routed::Stat(to, &dst) == 0) {
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            ZEL_LOG(0, "%s: %s and %s are the same file.\n", fn, from, to);
            return CopyMove::NotMoved;
        }
        if (!S_ISREG(dst.st_mode)) {
            ZEL_LOG(0, "%s: %s isn't a regular file.\n", fn, to);
            return CopyMove::NotMoved;
        }
    }
    const mode_t mode = src.st_mode & 07777;
    // The copy grows under a name of its own beside the destination and
    // takes the destination's name only when it is whole.
    std::string partial;
    bool copied = false;
    int createErr = -1;  // 0 once the copy's name is ours
    for (unsigned attempt = 0; attempt < kCopyNames && !copied; ++attempt) {
        partial = CopyName(to, attempt);
        if (partial.empty()) {
            ZEL_LOG(0, "%s: The name %s is too long.\n", fn, to);
            return CopyMove::NotMoved;
        }
        createErr = -1;
        copied = CopyFlushed(fn, from, partial.c_str(), mode, &createErr);
        if (!copied && createErr != EEXIST) break;
    }
    copied = copied && SameContents(fn, from, partial.c_str());
    if (copied) routed::Chmod(partial.c_str(), mode);
    if (!copied || routed::Rename(partial.c_str(), to) != 0) {
        if (copied) ZEL_LOG(0, "%s: Failed to rename %s to %s.\n", fn, partial.c_str(), to);
        if (createErr == 0) routed::Unlink(partial.c_str());
        return CopyMove::NotMoved;
    }
    if (routed::Unlink(from) != 0) {
        const int err = routed::Errno();
        // The destination keeps the new data: removing it again would lose
        // the destination's old data with nothing in their place.
        ZEL_LOG(0, "%s: Failed to remove %s(%s); %s holds its data.\n", fn, from, ErrorText(err).c_str(), to);
        return CopyMove::SourceKept;
    }
    return CopyMove::Moved;
}

// Removal errors that waiting does not mend.
bool RemovalRefusedForGood(int err) { return err == EPERM || err == EACCES || err == EROFS || err == ENOTDIR; }

// After a copy that only left its source behind: tries to remove the source
// again (not to copy again), while the error may pass. True when it is gone.
bool RemoveLeftSource(const char* fn, const char* from, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (routed::Unlink(from) == 0) return true;
        const int err = routed::Errno();
        if (err == ENOENT) return true;
        if (RemovalRefusedForGood(err)) {
            ZEL_LOG(0, "%s: Failed to remove %s(%s).\n", fn, from, ErrorText(err).c_str());
            return false;
        }
        msleep(WAIT_TIME);
    }
    ZEL_LOG(0, "%s: Failed to remove %s after %d attempts.\n", fn, from, attempts);
    return false;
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
    switch (CopyThenRemove(lpExistingFileName, lpNewFileName)) {
    case CopyMove::Moved: return 0;
    case CopyMove::SourceKept: return kSourceKept;
    default: return -1;
    }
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
        int rc;
        if (isCloud) {
            const CopyMove moved = CopyThenRemove(lpExistingFileName, lpNewFileName);
            // The data are in place: copying them again would not remove
            // the source.
            if (moved == CopyMove::SourceKept) {
                if (!RemoveLeftSource(fn, lpExistingFileName, RETRY_TIMES - attempt)) break;
            }
            rc = moved == CopyMove::NotMoved ? -1 : 0;
        } else {
            rc = MoveFileByRename(lpExistingFileName, lpNewFileName);
        }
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
