// The snapshot nodes the program makes, and their removal.
#include "snapshotnodes.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "zellog.h"

namespace {

// Creates root-only block-device nodes for snapshots, remembers each one by source device name,
// and later removes a node only if its name still holds the very node that was made.
// MakeSnapshotNode records the path, device number and inode in the table that MadeNodes returns.
// RemoveSnapshotNode looks the source up there, forgets it, and compares all three values before
// unlinking. RemoveStaleSnapshotNodes works without that table: it scans a directory for the
// prefix followed by digits, and treats as left over only root-owned block nodes with exactly
// kNodeMode whose device is not mounted.
constexpr mode_t kNodeMode = 0600;

// Identity of a made node: a node replaced at the same name gets a new inode, so rdev alone cannot
// tell the two apart.
struct MadeNode {
    std::string path;
    dev_t rdev = 0;
    ino_t ino = 0;
};

// The node of each source's snapshot, by source device name. Main thread.
std::map<std::string, MadeNode>& MadeNodes() {
    // Built on first use. A second make for the same source overwrites the earlier entry.
    static std::map<std::string, MadeNode> nodes;
    return nodes;
}

// Empty text is no number, and only the digits 0-9 count: "12" passes, while "1a" and "-1" fail.
bool IsNumber(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The device numbers of the mounted file systems (from mountinfo).
std::set<dev_t> MountedDevices() {
    std::set<dev_t> devices;
    // If mountinfo cannot be opened the set stays empty, and then no stale node counts as mounted.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        // Each line starts with the mount ID, the parent ID and major:minor; a line with fewer
        // fields is skipped.
        if (!(fields >> id >> parent >> numbers)) continue;
        unsigned maj = 0, min = 0;
        // For example "8:1" gives makedev(8, 1). A field that does not parse adds nothing.
        if (sscanf(numbers.c_str(), "%u:%u", &maj, &min) == 2) devices.insert(makedev(maj, min));
    }
    return devices;
}

}  // namespace

int MakeSnapshotNode(const std::string& source, const std::string& path, dev_t rdev) {
    struct stat st;
    // Three cases: something already at the name, nothing there (ENOENT), or another lstat error,
    // which is returned.
    if (lstat(path.c_str(), &st) == 0) {
        // A block node of the same device number is reused; only its mode is brought to 0600.
        if (S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
            if ((st.st_mode & 07777) != kNodeMode && chmod(path.c_str(), kNodeMode) != 0) return errno;
        } else {
            ZEL_LOG(0, "Replacing %s: not the snapshot's block device.\n", path.c_str());
            if (unlink(path.c_str()) != 0) return errno;
            if (mknod(path.c_str(), S_IFBLK | kNodeMode, rdev) != 0) return errno;
        }
    } else if (errno != ENOENT) {
        return errno;
    } else if (mknod(path.c_str(), S_IFBLK | kNodeMode, rdev) != 0) {
        return errno;
    }
    // The umask may have taken bits away; the mode marks the node as ours.
    if (lstat(path.c_str(), &st) != 0) return errno;
    if ((st.st_mode & 07777) != kNodeMode && chmod(path.c_str(), kNodeMode) != 0) return errno;
    // This inode, read after creation, is what RemoveSnapshotNode later compares.
    MadeNodes()[source] = MadeNode{path, rdev, st.st_ino};
    return 0;
}

void RemoveSnapshotNode(const std::string& source) {
    auto it = MadeNodes().find(source);
    if (it == MadeNodes().end()) return;
    // Copied before erase, which invalidates the iterator. The entry is forgotten even when the
    // node is then left alone or cannot be unlinked.
    const MadeNode node = it->second;
    MadeNodes().erase(it);
    struct stat st;
    // The name is already gone: nothing to do and nothing logged.
    if (lstat(node.path.c_str(), &st) != 0) return;
    if (!S_ISBLK(st.st_mode) || st.st_rdev != node.rdev || st.st_ino != node.ino) {
        ZEL_LOG(0, "%s: %s is no longer the node made for %s; left alone.\n", __func__, node.path.c_str(),
                source.c_str());
        return;
    }
    // ENOENT means the node vanished between lstat and unlink, which counts as removed.
    if (unlink(node.path.c_str()) != 0 && errno != ENOENT) {
        ZEL_LOG(0, "%s: cannot remove %s: %s(%d).\n", __func__, node.path.c_str(), strerror(errno), errno);
        return;
    }
    ZEL_LOG(4, "%s: removed %s of %s.\n", __func__, node.path.c_str(), source.c_str());
}

int RemoveStaleSnapshotNodes(const std::string& prefix) {
    // For "/dev/trovssbd" the dir is "/dev" and the stem "trovssbd", so "trovssbd3" qualifies
    // while "trovssbd" and "trovssbdx" do not. A prefix with no slash, or one ending in a slash,
    // removes nothing; "/x" looks in "/".
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || slash + 1 >= prefix.size()) return 0;
    const std::string dir = slash == 0 ? "/" : prefix.substr(0, slash);
    const std::string stem = prefix.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
    if (!entries) return 0;
    // Read once before the scan. A node whose device is mounted is skipped and not counted.
    const std::set<dev_t> mounted = MountedDevices();
    int removed = 0;
    while (const dirent* entry = readdir(entries.get())) {
        if (strncmp(entry->d_name, stem.c_str(), stem.size()) != 0 || !IsNumber(entry->d_name + stem.size()))
            continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        // Anything with a matching name that is not a root-owned block node of exactly 0600 is
        // left in place.
        if (lstat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & 07777) != kNodeMode)
            continue;
        if (mounted.count(st.st_rdev)) {
            ZEL_LOG(0, "%s: %s of an earlier run is mounted; left for now.\n", __func__, path.c_str());
            continue;
        }
        if (unlink(path.c_str()) != 0) {
            ZEL_LOG(0, "%s: cannot remove %s: %s(%d).\n", __func__, path.c_str(), strerror(errno), errno);
            continue;
        }
        ZEL_LOG(3, "%s: removed %s, left by an earlier run.\n", __func__, path.c_str());
        ++removed;
    }
    return removed;
}
