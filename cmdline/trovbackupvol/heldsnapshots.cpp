// The node's record of the snapshots the job holds, and the giving back of
// those a killed run left.
#include "heldsnapshots.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "snapshot.h"
#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "trovctl_seam.h"
#include "zeldirs.h"
#include "zellog.h"

namespace {

constexpr const char* kCacheDir = "/var/lib/trov_cache";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kEntryMode = 0600;
constexpr size_t kDeviceNameMax = 4096;

bool g_keeping = false;

std::string EntryName(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

// The entry name's device number; false for a name that is none.
bool ParseEntryName(const char* name, dev_t* rdev) {
    unsigned maj = 0, min = 0;
    int end = 0;
    if (sscanf(name, "%u:%u%n", &maj, &min, &end) != 2 || name[end] != '\0') return false;
    if (EntryName(makedev(maj, min)) != name) return false;
    *rdev = makedev(maj, min);
    return true;
}

// The directory of the entries, made when create is set: a directory of
// ours that no one else can write, else none (logged).
trov::UniqueFd OpenEntries(bool create) {
    if (create && (mkpath(kCacheDir, 0) != 0 || (mkdir(TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, kDirMode) != 0 && errno != EEXIST))) {
        ZEL_LOG(0, "%s: cannot make %s: %s(%d).\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, strerror(errno), errno);
        return trov::UniqueFd();
    }
    trov::UniqueFd dir(open(TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT || create)
            ZEL_LOG(0, "%s: cannot open %s: %s(%d).\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, strerror(errno), errno);
        return dir;
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        ZEL_LOG(0, "%s: %s is not a directory of ours alone; not used.\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR);
        return trov::UniqueFd();
    }
    return dir;
}

// The device name an entry holds; empty when it holds none (logged).
std::string ReadEntry(int dirfd, const char* name) {
    trov::UniqueFd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > kDeviceNameMax) {
        ZEL_LOG(0, "%s: %s/%s holds no device name.\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, name);
        return {};
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = read(fd.get(), text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos || text.find('\n') != std::string::npos) {
        ZEL_LOG(0, "%s: %s/%s holds no device name.\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, name);
        return {};
    }
    return text;
}

void RemoveEntry(int dirfd, const std::string& name) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        ZEL_LOG(0, "%s: cannot remove %s/%s: %s(%d).\n", __func__, TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, name.c_str(),
                strerror(errno), errno);
}

// Gives back what the driver holds of the device of one entry: true when
// the entry is settled (nothing held any more, or the name no longer names
// the device).
bool GiveBack(const std::string& device, dev_t rdev) {
    static const char* const fn = "GiveBackLeftSnapshots";
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev) {
        ZEL_LOG(0, "%s: %s is no longer the device %s whose snapshot an earlier run held; entry dropped.\n", fn,
                device.c_str(), EntryName(rdev).c_str());
        return true;
    }
    const int fd = open_trovctl_dev(device.c_str(), nullptr, nullptr, 1);
    if (fd < 0) {
        ZEL_LOG(0, "%s: cannot reach the driver for %s; its snapshot stays held.\n", fn, device.c_str());
        return false;
    }
    const int rc = check_snapshot(fd);
    trovctl_close(fd);
    if (rc == -2) {
        ZEL_LOG(0, "%s: the snapshot of %s that an earlier run held is still in use; left held.\n", fn,
                device.c_str());
        return false;
    }
    if (rc != 0) {
        ZEL_LOG(0, "%s: cannot give back the snapshot of %s that an earlier run held: %d.\n", fn, device.c_str(), rc);
        return false;
    }
    ZEL_LOG(3, "%s: %s holds no snapshot of an earlier run any more.\n", fn, device.c_str());
    return true;
}

}  // namespace

void NoteHeldSnapshot(const char* device, dev_t rdev) {
    if (!g_keeping || !device || device[0] != '/') return;
    trov::UniqueFd dir = OpenEntries(true);
    if (!dir) return;
    const std::string name = EntryName(rdev);
    trov::UniqueFd fd(trov::OpenOwnFileAt(dir.get(), name.c_str(), O_WRONLY, kEntryMode));
    const std::string text = std::string(device) + "\n";
    if (!fd || ftruncate(fd.get(), 0) != 0 ||
        write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ZEL_LOG(0, "%s: cannot note the snapshot of %s in %s/%s: %s(%d).\n", __func__, device,
                TROVBACKUPVOL_HELD_SNAPSHOTS_DIR, name.c_str(), strerror(errno), errno);
    }
}

void ForgetHeldSnapshot(dev_t rdev) {
    if (!g_keeping) return;
    trov::UniqueFd dir = OpenEntries(false);
    if (dir) RemoveEntry(dir.get(), EntryName(rdev));
}

void ForgetHeldSnapshot(const char* device) {
    struct stat st;
    if (!g_keeping || !device || stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return;
    ForgetHeldSnapshot(st.st_rdev);
}

int GiveBackLeftSnapshots() {
    g_keeping = true;
    trov::UniqueFd dir = OpenEntries(false);
    if (!dir) return 0;
    std::vector<std::string> names;
    {
        trov::UniqueFd listing(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        trov::UniqueDir entries(listing ? fdopendir(listing.get()) : nullptr);
        if (!entries) return 0;
        listing.release();
        while (const dirent* entry = readdir(entries.get()))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    int settled = 0;
    for (const std::string& name : names) {
        dev_t rdev = 0;
        if (!ParseEntryName(name.c_str(), &rdev)) continue;
        const std::string device = ReadEntry(dir.get(), name.c_str());
        if (device.empty() || GiveBack(device, rdev)) {
            RemoveEntry(dir.get(), name);
            ++settled;
        }
    }
    return settled;
}
