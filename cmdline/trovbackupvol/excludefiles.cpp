// File exclusion inside a volume's snapshot.
#include "excludefiles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "activity.h"
#include "excludeitem.h"
#include "mountroot.h"
#include "snapshot.h"
#include "snapshotprune.h"
#include "trovbackupvol.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellog.h"

namespace {

using trov::UniqueFd;

constexpr const char* kSnapshotDir = "snapshot";
constexpr int kUnmountAttempts = 3;
constexpr unsigned kUnmountWaitSeconds = 5;
constexpr mode_t kDirectoryMode = 0755;

int DefaultUnmount(const char* target) { return umount2(target, UMOUNT_NOFOLLOW) == 0 ? 0 : errno; }
void DefaultSleep(unsigned seconds) { sleep(seconds); }

ExcludeFilesSeams g_seams;

int Unmount(const char* target) { return (g_seams.unmount ? g_seams.unmount : DefaultUnmount)(target); }
void Wait(unsigned seconds) { (g_seams.sleep ? g_seams.sleep : DefaultSleep)(seconds); }

// The mount options of the snapshot by file-system type.
struct MountOptions {
    unsigned long flags;
    const char* data;
};

MountOptions OptionsFor(const char* fsType) {
    // The snapshot holds whatever the volume's users wrote: no device
    // nodes, set-id bits or programs of it take effect.
    const unsigned long safe = MS_NODEV | MS_NOSUID | MS_NOEXEC;
    const unsigned long quiet = safe | MS_NOATIME | MS_NODIRATIME;
    if (strcasecmp(fsType, "ext3") == 0 || strcasecmp(fsType, "ext4") == 0) return {quiet, "data=writeback,barrier=0"};
    if (strcasecmp(fsType, "reiserfs") == 0) return {quiet, "nolog,barrier=none"};
    if (strcasecmp(fsType, "xfs") == 0) return {safe, "nouuid"};
    return {quiet, nullptr};
}

// The directories of components below the working directory, created
// where missing (mkdir -p without following links); the last one opened,
// or invalid.
UniqueFd MakeAndOpen(const std::vector<std::string>& components) {
    UniqueFd current(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : components) {
        if (!current) break;
        if (mkdirat(current.get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return UniqueFd();
        current.reset(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// The components of a mount point below the one of the volume that holds
// it.
std::vector<std::string> Below(const std::string& mountPoint, const std::string& path) {
    const std::vector<std::string> outer = PathComponents(mountPoint), all = PathComponents(path);
    return std::vector<std::string>(all.begin() + static_cast<long>(outer.size()), all.end());
}

std::vector<std::string> Patterns(const std::string& names) {
    std::vector<std::string> patterns;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find('|', start);
        if (end == std::string::npos) end = names.size();
        if (end > start) patterns.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    return patterns;
}

// One mount point of the snapshot's device and the directory of the file
// system it shows (components below the root; empty for the root itself).
struct DeviceMount {
    std::string mountPoint;
    std::vector<std::string> root;
};

std::vector<std::string> Joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Deletes one item recorded for the mount point inside the snapshot; false
// when something it names could not be deleted or the item is refused.
bool DeleteEntry(SnapshotPruner& pruner, const DeviceMount& at, const std::string& entry) {
    const std::string& mountPoint = at.mountPoint;
    ZEL_LOG(3, "Exclude files %s for volume %s\n", entry.c_str(), mountPoint.c_str());
    if (entry.empty() || entry[0] != '/' || HasDotComponent(entry)) {
        ZEL_LOG(0, "Exclude files item %s is refused: not an absolute path without \".\" and \"..\".\n", entry.c_str());
        return false;
    }
    std::string dir, names;
    if (SplitNameListItem(entry, dir, names)) {
        const std::vector<std::string> patterns = Patterns(names);
        ZEL_LOG(4, "Exclude path=%s, files:%s\n", dir.c_str(), names.c_str());
        if (patterns.empty()) return true;
        if (MountPointHolds(mountPoint, dir)) return pruner.RemoveNames(Joined(at.root, Below(mountPoint, dir)), patterns);
        if (MountPointUnderDirectory(mountPoint, dir)) return pruner.RemoveNames(at.root, patterns);
        ZEL_LOG(3, "Exclude files %s: the volume %s is neither in nor below %s.\n", entry.c_str(), mountPoint.c_str(),
                dir.c_str());
        return true;
    }
    ZEL_LOG(4, "Exclude files:%s\n", entry.c_str());
    if (!MountPointHolds(mountPoint, entry)) {
        ZEL_LOG(3, "Exclude files %s: not on the volume %s.\n", entry.c_str(), mountPoint.c_str());
        return true;
    }
    const std::vector<std::string> relative = Below(mountPoint, entry);
    if (relative.empty()) {
        ZEL_LOG(0, "Exclude files %s would remove the whole volume %s; refused.\n", entry.c_str(), mountPoint.c_str());
        return false;
    }
    return pruner.RemovePath(Joined(at.root, relative));
}

// Puts back the mount-point directories of the selected volumes mounted
// directly inside the mount point.
void RestoreNestedMountPoints(SnapshotPruner& pruner, const DeviceMount& at) {
    for (const _MountedDevices& nested : gDevList) {
        if (get_match_mnt(gDevList, nested.mountPoint) != at.mountPoint) continue;
        if (!pruner.MakeDirectories(Joined(at.root, Below(at.mountPoint, nested.mountPoint)))) {
            ZEL_LOG(0, "Cannot put back the mount point %s inside the snapshot of %s.\n", nested.mountPoint,
                    at.mountPoint.c_str());
        }
    }
}

// The mount points of dev's device that have items: dev's own first (its
// snapshot is mounted for it), then the device's further mount points in
// the selection list (a second mount, a bind mount), each with the
// directory of the file system it shows. False when a further mount point
// with items cannot be placed in the file system (its items then stay).
bool MountsWithItems(const _MountedDevices& dev, std::vector<DeviceMount>& mounts) {
    struct stat st;
    const bool known = stat(dev.deviceName, &st) == 0 && S_ISBLK(st.st_mode);
    const auto root = [&](const std::string& mountPoint) {
        return known ? MountRootOf(mountPoint, st.st_rdev) : std::nullopt;
    };
    if (excludeFilesMap.count(dev.mountPoint) > 0) {
        // The snapshot shows the whole file system; unless the mount table
        // says otherwise, so did the volume's mount point.
        mounts.push_back({dev.mountPoint, root(dev.mountPoint).value_or(std::vector<std::string>{})});
    }
    bool placed = true;
    for (const _MountedDevices& other : gDevList) {
        const std::string mountPoint = other.mountPoint;
        if (strcmp(other.deviceName, dev.deviceName) != 0 || mountPoint == dev.mountPoint ||
            excludeFilesMap.count(mountPoint) == 0 ||
            std::any_of(mounts.begin(), mounts.end(), [&](const DeviceMount& m) { return m.mountPoint == mountPoint; })) {
            continue;
        }
        const std::optional<std::vector<std::string>> shown = root(mountPoint);
        if (!shown) {
            ZEL_LOG(0, "%s is not mounted from %s here; the files excluded under it stay in the backup.\n",
                    mountPoint.c_str(), dev.deviceName);
            placed = false;
            continue;
        }
        ZEL_LOG(3, "%s mounts the volume %s as well; its excluded files are deleted in the same snapshot.\n",
                mountPoint.c_str(), dev.mountPoint);
        mounts.push_back({mountPoint, *shown});
    }
    return placed;
}

// The deletions on the mounted snapshot (root: its root directory): false
// when any entry failed.
bool DeleteEntries(int root, const std::string& snapshotDevice, const std::vector<DeviceMount>& mounts) {
    const std::string& mountPoint = mounts.front().mountPoint;
    struct stat device, top;
    if (stat(snapshotDevice.c_str(), &device) != 0 || fstat(root, &top) != 0 || !S_ISBLK(device.st_mode) ||
        top.st_dev != device.st_rdev) {
        ZEL_LOG(0, "The file system mounted for %s is not the snapshot %s; nothing deleted.\n", mountPoint.c_str(),
                snapshotDevice.c_str());
        return false;
    }
    SnapshotPruner pruner(root, top.st_dev);
    bool ok = true;
    for (const DeviceMount& at : mounts) {
        const auto [first, last] = excludeFilesMap.equal_range(at.mountPoint);
        for (auto it = first; it != last; ++it) ok = DeleteEntry(pruner, at, it->second) && ok;
    }
    for (const DeviceMount& at : mounts) RestoreNestedMountPoints(pruner, at);
    return ok;
}

// The work area of one call: the working directory inside it, the
// read-only tmpfs over it, the snapshot mounted below. Each step records
// what it set up, and Leave() undoes exactly that.
class WorkArea {
public:
    WorkArea(const std::string& mountPoint, const std::string& programDir)
        : mountPoint_(mountPoint), programDir_(programDir), target_(std::string(kSnapshotDir) + mountPoint) {}

    bool Enter() {
        if (mkpath(TROVBACKUPVOL_HIDDEN_MOUNT_DIR, 0) != 0) {
            ZEL_LOG(0, "mkdir %s failed.\n", TROVBACKUPVOL_HIDDEN_MOUNT_DIR);
            return false;
        }
        if (chdir(TROVBACKUPVOL_HIDDEN_MOUNT_DIR) != 0) {
            ZEL_LOG(0, "Change directory to %s failed: %s[%d].\n", TROVBACKUPVOL_HIDDEN_MOUNT_DIR, strerror(errno), errno);
            return false;
        }
        entered_ = true;
        ZEL_LOG(3, "Changed directory from %s to %s.\n", programDir_.c_str(), TROVBACKUPVOL_HIDDEN_MOUNT_DIR);
        if (mount("none", TROVBACKUPVOL_HIDDEN_MOUNT_DIR, "tmpfs", MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
            ZEL_LOG(0, "Mount parent directory %s failed: %s[%d].\n", TROVBACKUPVOL_HIDDEN_MOUNT_DIR, strerror(errno), errno);
            return false;
        }
        covered_ = true;
        return true;
    }

    // Mounts the snapshot and opens its root.
    UniqueFd MountSnapshot(const std::string& device, const char* fsType) {
        UniqueFd mountDir = MakeAndOpen(PathComponents(target_));
        if (!mountDir) {
            ZEL_LOG(0, "mkdir %s%s failed: %s[%d].\n", kSnapshotDir, mountPoint_.c_str(), strerror(errno), errno);
            return UniqueFd();
        }
        mountDir.reset();
        const MountOptions options = OptionsFor(fsType);
        if (mount(device.c_str(), target_.c_str(), fsType, options.flags, options.data) != 0) {
            ZEL_LOG(0, "Mount snapshot %s failed: %s[%d].\n", device.c_str(), strerror(errno), errno);
            return UniqueFd();
        }
        mounted_ = true;
        UniqueFd root = MakeAndOpen(PathComponents(target_));
        if (!root) ZEL_LOG(0, "Cannot open the snapshot mounted at %s: %s[%d].\n", target_.c_str(), strerror(errno), errno);
        return root;
    }

    // Undoes what was set up: 0, or non-zero when the snapshot stays
    // mounted or the working directory cannot be changed back.
    int Leave() {
        int result = 0;
        if (mounted_) result = UnmountSnapshot();
        if (covered_ && umount2(TROVBACKUPVOL_HIDDEN_MOUNT_DIR, UMOUNT_NOFOLLOW) != 0) {
            ZEL_LOG(0, "Umount parent directory %s failed: %s[%d].\n", TROVBACKUPVOL_HIDDEN_MOUNT_DIR, strerror(errno), errno);
        }
        if (entered_) {
            if (chdir(programDir_.c_str()) != 0) {
                ZEL_LOG(0, "Rollback directory to %s failed: %s[%d].\n", programDir_.c_str(), strerror(errno), errno);
                if (result == 0) result = -1;
            } else {
                ZEL_LOG(3, "Rollback directory to %s.\n", programDir_.c_str());
            }
        }
        return result;
    }

private:
    int UnmountSnapshot() {
        int rc = 0;
        for (int attempt = 1; attempt <= kUnmountAttempts; ++attempt) {
            rc = Unmount(target_.c_str());
            ZEL_LOG(3, "Unmount %s/%s (attempt %d): %d.\n", TROVBACKUPVOL_HIDDEN_MOUNT_DIR, target_.c_str(), attempt, rc);
            if (rc == 0) return 0;
            if (attempt < kUnmountAttempts) Wait(kUnmountWaitSeconds);
        }
        const std::string full = std::string(TROVBACKUPVOL_HIDDEN_MOUNT_DIR) + "/" + target_;
        WriteActivityMessage(LOG_TYPE_ERROR, 2032, "UMOUNT_SNAPSHOT_DEVICE_FAIL_TXT", full);
        ZEL_LOG(0, "Umount snapshot %s failed\n", full.c_str());
        return rc;
    }

    std::string mountPoint_, programDir_, target_;
    bool entered_ = false, covered_ = false, mounted_ = false;
};

}  // namespace

int ExcludeFilesFromSnapshot(const std::string& snapshotDevice, bool btrfs, const _MountedDevices& dev) {
    const std::string mountPoint = dev.mountPoint;
    std::vector<DeviceMount> mounts;
    const bool placed = MountsWithItems(dev, mounts);
    if (mounts.empty()) {
        if (!placed) WriteActivityMessage(LOG_TYPE_WARNING, 2035, "EXCLUDE_FILES_FAILED_TXT", mountPoint);
        return 0;
    }
    if (btrfs) {
        ZEL_LOG(0, "btrfs not support exclue file.\n");
        WriteActivityMessage(LOG_TYPE_WARNING, 2040, "BACKUP_BTRFS_VOLUME_NOT_SUPPORT_EXCLUDED");
        return 0;
    }
    char programDir[4096] = {};
    if (!GetProcessModulePath(programDir, sizeof programDir)) {
        ZEL_LOG(0, "GetProcessModulePath failed.\n");
        WriteActivityMessage(LOG_TYPE_WARNING, 2035, "EXCLUDE_FILES_FAILED_TXT", mountPoint);
        return 0;
    }
    WorkArea area(mountPoint, programDir);
    bool deleted = false;
    if (area.Enter()) {
        UniqueFd root = area.MountSnapshot(snapshotDevice, dev.fsType);
        deleted = root && DeleteEntries(root.get(), snapshotDevice, mounts) && placed;
    }
    if (!deleted) WriteActivityMessage(LOG_TYPE_WARNING, 2035, "EXCLUDE_FILES_FAILED_TXT", mountPoint);
    return area.Leave();
}

int exclude_files(snapshot_ctl* ssctl, _MountedDevices* dev) {
    if (!ssctl || !dev || ssctl->trovssbd_minor == 0) return 0;
    return ExcludeFilesFromSnapshot(snapshot_device_path(static_cast<unsigned>(ssctl->trovssbd_minor)),
                                    ssctl->type == SNAPSHOT_FS_BTRFS, *dev);
}

std::string get_match_mnt(const std::list<_MountedDevices>& dev_list, const std::string& path) {
    std::string best;
    for (const _MountedDevices& dev : dev_list) {
        const std::string mountPoint = dev.mountPoint;
        if (mountPoint != path && MountPointHolds(mountPoint, path) && mountPoint.size() > best.size()) {
            best = mountPoint;
        }
    }
    ZEL_LOG(4, "Max match mount point for %s is %s\n", path.c_str(), best.c_str());
    return best;
}

std::string convert_int_to_string(int value) { return std::to_string(value); }

void SetExcludeFilesSeams(const ExcludeFilesSeams& seams) { g_seams = seams; }
