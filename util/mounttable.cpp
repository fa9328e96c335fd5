// Reading the mount tables: the volumes that may be backed up, snapshot
// mounts left by an earlier run, and the mount point of a path.

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "trovcpp/mount.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelsvc.h"
#include "zelmount.h"
#include "zeltext.h"

namespace {

// The record array starts with room for 50 entries and grows by 10 each time it fills.
const int kInitialRecords = 50;
const int kGrowRecords = 10;

using trov::mnt::UniqueMntTable;

// The record array comes from calloc and realloc, so it must be released with free, never with
// delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Copies text into a fixed field; false when it does not fit whole.
template <size_t N>
bool CopyField(char (&field)[N], const char* text) {
    // Example: with N = 4, "abc" fits (3 characters plus the NUL) but "abcd" is refused; nothing
    // is ever truncated.
    size_t len = strlen(text);
    if (len >= N) return false;
    memcpy(field, text, len + 1);
    return true;
}

bool Wanted(const struct mntent* e) {
    // Loop devices, file systems outside the supported list, and devices IsRARAMountedDevice
    // recognises are all skipped.
    return !IsLoopDevice(e->mnt_fsname, e->mnt_opts) && IsSupportedFSType(e->mnt_type) &&
           !IsRARAMountedDevice(e->mnt_fsname);
}

// Fills rec from one wanted entry; false when the device cannot be passed to
// stat or a field does not fit its record.
bool FillRecord(const struct mntent* e, MountedDevices& rec) {
    struct stat st;
    if (stat(e->mnt_fsname, &st) != 0) {
        ZEL_LOG(3, "Failed to stat(%s): %d\n", e->mnt_dir, errno);
        return false;
    }
    ZEL_LOG(4, "Device    = [%d][%d]\n", (int)major(st.st_dev), (int)minor(st.st_dev));
    ZEL_LOG(4, "RawDevice = [%d][%d]\n", (int)major(st.st_rdev), (int)minor(st.st_rdev));
    ZEL_LOG(4, "Size      = [%lld]\n", (long long)st.st_size);
    ZEL_LOG(4, "BlockSize = [%ld]\n", (long)st.st_blksize);
    ZEL_LOG(4, "Blocks    = [%ld]\n", (long)st.st_blocks);

    // Zeroing first leaves the bytes after each copied string at zero.
    memset(&rec, 0, sizeof rec);
    if (!CopyField(rec.deviceName, e->mnt_fsname) || !CopyField(rec.mountPoint, e->mnt_dir) ||
        !CopyField(rec.fsType, e->mnt_type)) {
        ZEL_LOG(3, "Mount table entry too long for its record: [%s] on [%s]\n", e->mnt_fsname, e->mnt_dir);
        return false;
    }
    // major and minor come from st_rdev, the device the special file names, not from st_dev, the
    // file system that holds the /dev entry.
    rec.major = (int)major(st.st_rdev);
    rec.minor = (int)minor(st.st_rdev);
    return true;
}

// One whitespace-separated line of /proc/mounts: device, directory, type
// and options (escapes decoded); false when the line has fewer words.
bool SplitProcMountsLine(const char* line, std::string& dev, std::string& dir, std::string& type) {
    std::istringstream in(line);
    std::string opts;
    // Splitting on whitespace works because /proc/mounts writes spaces inside fields as octal
    // escapes; opts is read only so that lines with fewer than four words are refused.
    if (!(in >> dev >> dir >> type >> opts)) return false;
    dev = trov::mnt::UnescapeMountField(dev);
    dir = trov::mnt::UnescapeMountField(dir);
    type = trov::mnt::UnescapeMountField(type);
    return true;
}

// The remote back-end is used only when the caller asks for it and zelsvc_enabled reports it is
// switched on.
bool Remote(int rpc) { return rpc && zelsvc_enabled(); }

// stat, through the remote I/O back-end when asked and switched on.
int StatOn(const char* path, struct stat* st, int rpc) {
    return Remote(rpc) ? _cswrap_stat(ZELSVC_AT, path, st) : stat(path, st);
}

// The error number of the last StatOn.
int LastError(int rpc) {
    // errno is read first, before the remote call can change it; in remote mode the error number
    // is fetched from the back-end instead.
    int err = errno;
    return Remote(rpc) ? _cswrap__errno(ZELSVC_AT, -1) : err;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

namespace trov::mnt {

void LogMountEntry(int level, const struct mntent* e) {
    ZEL_LOG(level, "--------------------------------------------------------\n");
    ZEL_LOG(level, "FS name   = [%s]\n", e->mnt_fsname);
    ZEL_LOG(level, "Mount     = [%s]\n", e->mnt_dir);
    ZEL_LOG(level, "Type      = [%s]\n", e->mnt_type);
    ZEL_LOG(level, "Options   = [%s]\n", e->mnt_opts);
}

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded: "a\040b" becomes "a b",
        // while "a\04" or "\9" are kept as written.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            out.push_back((char)(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// On success the caller owns *ppDevices and must release it with free. Any record that cannot be
// filled fails the whole read with -1, frees the array and leaves the outputs untouched.
int ReadMountedDevices(const char* tablePath, pMountedDevices* ppDevices, int* count) {
    if (!ppDevices || !count) {
        ZEL_LOG(3, "Invalid input parmeter.\n");
        return -1;
    }
    int capacity = kInitialRecords;
    std::unique_ptr<MountedDevices, FreeDeleter> devices(
        static_cast<MountedDevices*>(calloc(capacity, sizeof(MountedDevices))));
    if (!devices) {
        ZEL_LOG(3, "Failed to allocate memory. %d\n", errno);
        return -1;
    }
    UniqueMntTable table(setmntent(tablePath, "r"));
    if (!table) {
        ZEL_LOG(3, "Failed to open mount table [%s]: [%d]\n", tablePath, errno);
        return -1;
    }
    int used = 0;
    struct mntent entry;
    std::vector<char> strings(trov::mnt::kMountEntryBuffer);
    while (getmntent_r(table.get(), &entry, strings.data(), (int)strings.size())) {
        if (!Wanted(&entry)) continue;
        trov::mnt::LogMountEntry(4, &entry);
        if (!FillRecord(&entry, devices.get()[used])) return -1;
        // The array grows as soon as its last slot is used, so the next FillRecord always has a
        // slot to write into.
        if (++used == capacity) {
            void* grown = realloc(devices.get(), (size_t)(capacity + kGrowRecords) * sizeof(MountedDevices));
            if (!grown) {
                ZEL_LOG(3, "Failed to re-allocate memory. %d\n", errno);
                return -1;
            }
            // realloc has already freed or moved the old block, so the old pointer must be
            // released before the reset rather than freed a second time.
            devices.release();
            devices.reset(static_cast<MountedDevices*>(grown));
            capacity += kGrowRecords;
        }
    }
    *ppDevices = devices.release();
    *count = used;
    return 0;
}

}  // namespace trov::mnt

extern "C" int GetMountedDevices(pMountedDevices* ppDevices, int* count) {
    // Reads the volumes from /etc/mtab.
    return trov::mnt::ReadMountedDevices("/etc/mtab", ppDevices, count);
}

int CheckMountedSnapshotDevice(const char* ssdb_prifix, const char* hidden_prefix,
                               std::map<std::string, std::string>& snap_devs,
                               std::vector<std::string>& hidden_vols) {
    // Returns the number of entries found, -1 for a null prefix, and -2 when /proc/mounts cannot
    // be opened or has a line with fewer than four words. Snapshot devices are keyed by mount
    // directory, and emplace keeps the first device seen for a repeated directory.
    if (!ssdb_prifix || !hidden_prefix) {
        ZEL_LOG(0, "%s: Argument invalid.\n", __func__);
        return -1;
    }
    const char* path = "/proc/mounts";
    trov::UniqueFile mounts(fopen(path, "re"));
    if (!mounts) {
        int err = errno;
        ZEL_LOG(0, "%s: %s failed: %s[%d].\n", __func__, path, strerror(err), err);
        return -2;
    }
    std::unique_ptr<char, FreeDeleter> line;
    size_t capacity = 0;
    for (;;) {
        // getline may reallocate the buffer, so ownership is handed to it and taken back on each
        // round; the unique_ptr frees the last buffer with free.
        char* buf = line.release();
        ssize_t n = getline(&buf, &capacity, mounts.get());
        line.reset(buf);
        if (n < 0) break;
        std::string dev, dir, type;
        if (!SplitProcMountsLine(line.get(), dev, dir, type)) return -2;
        if (dev.find(ssdb_prifix) != std::string::npos) {
            snap_devs.emplace(dir, dev);
        } else if (strcasecmp(type.c_str(), "tmpfs") == 0 && dir.find(hidden_prefix) != std::string::npos) {
            hidden_vols.push_back(dir);
        }
    }
    return (int)(snap_devs.size() + hidden_vols.size());
}

// Unlike CheckMountedSnapshotDevice, this reads /etc/mtab, skips loop devices, keys snapshot
// devices by hidden_prefix + "/" + the mount directory, and leaves fields undecoded.
int CheckMountedSnapshotDevice_old(const char* ssdb_prifix, const char* hidden_prefix,
                                   std::map<std::string, std::string>& snap_devs,
                                   std::vector<std::string>& hidden_vols) {
    if (!ssdb_prifix || !hidden_prefix) {
        ZEL_LOG(0, "%s: Argument invalid.\n", __func__);
        return -1;
    }
    UniqueMntTable table(setmntent("/etc/mtab", "r"));
    if (!table) {
        int err = errno;
        ZEL_LOG(0, "%s: setmntent(MOUNTED) failed: %s[%d].\n", __func__, strerror(err), err);
        return -2;
    }
    struct mntent entry;
    std::vector<char> strings(trov::mnt::kMountEntryBuffer);
    while (getmntent_r(table.get(), &entry, strings.data(), (int)strings.size())) {
        if (IsLoopDevice(entry.mnt_fsname, entry.mnt_opts)) continue;
        if (strstr(entry.mnt_fsname, ssdb_prifix)) {
            snap_devs.emplace(std::string(hidden_prefix) + "/" + entry.mnt_dir, entry.mnt_fsname);
        } else if (strcasecmp(entry.mnt_type, "tmpfs") == 0 && strstr(entry.mnt_dir, hidden_prefix)) {
            hidden_vols.push_back(entry.mnt_dir);
        }
    }
    return (int)(snap_devs.size() + hidden_vols.size());
}

extern "C" int GetMountPointFromPath(const char* filePath, char* mountPoint, size_t size, int rpc) {
    if (!filePath || !*filePath) return -1;
    std::string copy = filePath;
    // copy.data() is writable, so the repeated slashes can be collapsed in place before the split.
    format_string_with_slash(copy.data());
    std::vector<std::string> parts;
    int rc = split_string(copy.c_str(), "/", parts);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to split string %s(%d).\n", __func__, copy.c_str(), rc);
        return rc;
    }
    auto statLogged = [&](const std::string& path, struct stat& st) {
        if (StatOn(path.c_str(), &st, rpc) == 0) return true;
        int err = LastError(rpc);
        ZEL_LOG(0, "%s: stat(%s) failed: errno=%d, error=%s.\n", "GetMountPointFromPath", path.c_str(), err,
                strerror(err));
        return false;
    };
    struct stat target;
    // Walks the path's prefixes from the top and returns the first one on the same device as the
    // file. Example: for "/data/x/f", with /data on the same device as f, the result is "/data".
    if (statLogged(filePath, target)) {
        std::string prefix;
        for (const std::string& part : parts) {
            prefix += "/" + part;
            struct stat st;
            // A prefix that cannot be stat'ed ends the walk, and the call returns -1 as "not
            // found".
            if (!statLogged(prefix, st)) break;
            if (st.st_dev != target.st_dev) continue;
            // size must hold the prefix plus its NUL; a null or too-small buffer gives -1.
            if (!mountPoint || prefix.size() >= size) {
                ZEL_LOG(0, "%s: No room for mount point %s.\n", __func__, prefix.c_str());
                return -1;
            }
            memcpy(mountPoint, prefix.c_str(), prefix.size() + 1);
            ZEL_LOG(3, "%s: Found mount point for %s at local, it is %s.\n", __func__, filePath, mountPoint);
            return 0;
        }
    }
    ZEL_LOG(3, "%s: Not found mount point for %s at local, may be it is a network location.\n", __func__, filePath);
    return -1;
}
