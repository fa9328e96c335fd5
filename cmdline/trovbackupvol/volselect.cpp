// Volume discovery and selection.
#include "volselect.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity.h"
#include "trovbackupvol.h"
#include "trovcpp/unique_fd.h"
#include "trovfs.h"
#include "zelhost.h"
#include "zeljobscript.h"
#include "zellock.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

constexpr const char* kAzureAgentConf = "/etc/waagent.conf";
constexpr const char* kResourceDiskKey = "ResourceDisk.MountPoint";
// A line of the agent's configuration counts up to this many characters.
constexpr size_t kConfLineMax = 4094;
// The volume lists hold at most this many characters.
constexpr size_t kVolumeListMax = sizeof(((st_session*)nullptr)->exclude_volumes) - 1;
// The read test reads this many bytes of the device.
constexpr size_t kReadTestBytes = 1024;

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool IsBtrfs(const _MountedDevices& dev) { return StartsWith(dev.fsType, "btrfs"); }

// White space off both ends.
std::string Trimmed(const std::string& text) {
    std::string copy = text;
    trim(copy.data());
    return copy.c_str();
}

void SetEnvLogged(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0) ZEL_LOG(0, "Set env (%s) failed (%d).\n", name, errno);
}

// The first 1,024 bytes of the device can be read (fewer when it is
// shorter).
bool DeviceReadable(const char* device) {
    trov::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        ZEL_LOG(3, "Open device %s for the read test failed: %s[%d].\n", device, strerror(errno), errno);
        return false;
    }
    char buffer[kReadTestBytes];
    size_t done = 0;
    while (done < sizeof buffer) {
        ssize_t n = read(fd.get(), buffer + done, sizeof buffer - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ZEL_LOG(3, "Read test of device %s failed: %s[%d].\n", device, strerror(errno), errno);
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Calls f with each element of a ':'-separated volume list (runs of ':'
// count as one separator) until it returns true; true when it did.
template <typename F>
bool AnyListElement(const char* list, F&& f) {
    for (const char* p = list; *p;) {
        const char* end = strchrnul(p, ':');
        if (end > p && f(std::string_view(p, static_cast<size_t>(end - p)))) return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// An element of the inclusion list that names no mounted volume of the
// kinds the job backs up (mistyped, or not mounted) is reported once, as a
// warning: the job would otherwise leave it out without a word.
void WarnOfUnmatchedInclusions(const _MountedDevices* devices, int count) {
    const st_session& session = g_backupvol_param.session;
    if (!session.include_volumes_enable) return;
    std::vector<std::string_view> reported;
    AnyListElement(session.include_volumes, [&](std::string_view item) {
        const bool mounted = std::any_of(devices, devices + count,
                                         [&](const _MountedDevices& dev) { return item == dev.mountPoint; });
        if (mounted || std::find(reported.begin(), reported.end(), item) != reported.end()) return false;
        reported.push_back(item);
        const std::string name(item);
        ZEL_LOG(0, "The included volume [%s] is not mounted.\n", name.c_str());
        WriteActivityMessage(LOG_TYPE_WARNING, 2049, "INCLUDE_VOLUME_NOT_MOUNTED", name);
        return false;
    });
}

// The value of the resource-disk key line of the agent's configuration.
enum class ResourceDisk { None, Found, Invalid };

ResourceDisk ReadResourceDisk(std::istream& conf, std::string& value) {
    for (std::string line; std::getline(conf, line);) {
        if (line.size() > kConfLineMax) line.resize(kConfLineMax);
        line = Trimmed(line);
        if (line.find(kResourceDiskKey) == std::string::npos) continue;
        if (line[0] == '#') return ResourceDisk::None;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            ZEL_LOG(0, "Invalid config item:[%s].\n", line.c_str());
            return ResourceDisk::Invalid;
        }
        value = Trimmed(line.substr(eq + 1));
        return ResourceDisk::Found;
    }
    return ResourceDisk::None;
}

// Step 9 of the selection: -1 stops the selection, 0 skips the volume, 1
// selects it.
int LockSelected(_MountedDevices& dev) {
    const int fd = lock_volume(dev.deviceName);
    if (fd == -2) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2034, "BACKUP_RESTVOL_BEING_RUNNING", dev.mountPoint);
        insert_exclude_volume_activity_log(dev.mountPoint, 3);
        return 0;
    }
    if (fd < 0) {
        ZEL_LOG(0, "Failed to check if the volume [%s:%s] is being restored.\n", dev.deviceName, dev.mountPoint);
        return -1;
    }
    dev.fd = fd;
    return 1;
}

// Steps 3 to 7 of the selection for one volume (not a btrfs sub-volume
// mount): true when it stays in the running.
bool PassesTests(const _MountedDevices& dev) {
    const st_session& session = g_backupvol_param.session;
    if (is_unsupported_btrfs_volume(dev)) {
        ZEL_LOG(3, "The volume [%s:%s] is unsupported btrfs volume.\n", dev.deviceName, dev.mountPoint);
        if (!g_unsupported_btrfs_raid.empty()) g_unsupported_btrfs_raid += ':';
        g_unsupported_btrfs_raid += dev.mountPoint;
        return false;
    }
    if (exclude_session_location(dev.mountPoint, &g_backupvol_param)) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2016, "EXCLUDE_VOLUME_FOR_SESSION_LOCATION", dev.mountPoint,
                             session.session_location);
        if (strcmp(dev.mountPoint, "/") == 0 || strcmp(dev.mountPoint, "/boot") == 0) {
            insert_exclude_volume_activity_log(dev.mountPoint, 3);
        }
        SetEnvLogged("TROV_EXCLUDE_SOURCE_LOCAL", dev.mountPoint);
        return false;
    }
    if (session.exclude_volumes_enable && parse_filter_vol(dev.mountPoint, session.exclude_volumes)) {
        ZEL_LOG(3, "The volume [%s:%s] need be excluded!!\n", dev.deviceName, dev.mountPoint);
        insert_exclude_volume_activity_log(dev.mountPoint, 1);
        return false;
    }
    if (session.include_volumes_enable && !parse_filter_vol(dev.mountPoint, session.include_volumes)) {
        ZEL_LOG(3, "The volume [%s:%s] shouldn't be included!!\n", dev.deviceName, dev.mountPoint);
        insert_exclude_volume_activity_log(dev.mountPoint, 1);
        return false;
    }
    if (!DeviceReadable(dev.deviceName)) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2038, "MTAB_INVALID_ENTRY_TXT", dev.mountPoint);
        return false;
    }
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

}  // namespace

int exclude_azure_temporary_volume(st_param* param) {
    struct stat st;
    if (stat(kAzureAgentConf, &st) != 0) {
        ZEL_LOG(5, "This is not a azure agent.\n");
        return 0;
    }
    ZEL_LOG(3, "This is a azure node.\n");
    std::ifstream conf(kAzureAgentConf);
    if (!conf) {
        ZEL_LOG(0, "Failed to open azure agent config file.\n");
        return -1;
    }
    std::string disk;
    switch (ReadResourceDisk(conf, disk)) {
    case ResourceDisk::None: return 0;
    case ResourceDisk::Invalid: return -1;
    case ResourceDisk::Found: break;
    }
    st_session& session = param->session;
    if (disk.empty()) {
        ZEL_LOG(3, "The azure agent names no temporary volume.\n");
        return 0;
    }
    if (session.include_volumes_enable && strstr(session.include_volumes, disk.c_str())) {
        ZEL_LOG(0, "voluem %s should not be excluded as the it was included manually.\n", disk.c_str());
        return 0;
    }
    if (session.exclude_volumes_enable && parse_filter_vol(disk.c_str(), session.exclude_volumes)) {
        ZEL_LOG(3, "The temporary volume %s is excluded already.\n", disk.c_str());
        return 0;
    }
    std::string list = session.exclude_volumes_enable ? std::string(session.exclude_volumes) + ":" + disk : disk;
    if (list.size() > kVolumeListMax) {
        ZEL_LOG(0, "The volume exclusion list would exceed %zu characters with %s.\n", kVolumeListMax, disk.c_str());
        return -1;
    }
    memcpy(session.exclude_volumes, list.c_str(), list.size() + 1);
    session.exclude_volumes_enable = 1;
    if (add_item2jobsrcipt("excludevolumes", session.exclude_volumes, param->config.jobscript_file) != 0) {
        ZEL_LOG(0, " Modify job script [%s] failed.\n", session.exclude_volumes);
        return -1;
    }
    return 0;
}

int get_mounted_devices(std::list<_MountedDevices>& dev_list, bool& b_boot_vol_exist_flag) {
    pMountedDevices raw = nullptr;
    int count = 0;
    if (GetMountedDevices(&raw, &count) != 0) {
        ZEL_LOG(3, "GetMountedDevices Failed!!\n");
        return -1;
    }
    std::unique_ptr<MountedDevices, FreeDeleter> devices(raw);
    const st_session& session = g_backupvol_param.session;
    bool stopped = false;
    for (int i = 0; i < count && !stopped; ++i) {
        _MountedDevices& dev = devices.get()[i];
        if (is_btrfs_sub_volume(dev)) {
            ZEL_LOG(3, "The volume [%s:%s] is btrfs sub volume.\n", dev.deviceName, dev.mountPoint);
            if (session.exclude_volumes_enable && parse_filter_vol(dev.mountPoint, session.exclude_volumes)) {
                ZEL_LOG(3, "The btrfs subvolume [%s:%s] cannot be excluded!!\n", dev.deviceName, dev.mountPoint);
                WriteActivityMessage(LOG_TYPE_WARNING, 2042, "BACKUP_EXCLUDE_BTRFS_SUB_VOLUME", dev.mountPoint);
            }
            continue;
        }
        gAllDevList.push_back(dev);
        if (StartsWith(dev.mountPoint, "/boot")) b_boot_vol_exist_flag = true;
        if (!PassesTests(dev)) continue;
        ConvertDevName2LvmLink(dev.deviceName);
        const int locked = LockSelected(dev);
        if (locked > 0) dev_list.push_back(dev);
        stopped = locked < 0;
    }
    WarnOfUnmatchedInclusions(devices.get(), count);
    if (!g_unsupported_btrfs_raid.empty()) {
        SetEnvLogged("TROV_UNSUPPORTED_BTRFS_RAID", g_unsupported_btrfs_raid.c_str());
    }
    if (stopped) return -1;
    if (dev_list.empty()) {
        ZEL_LOG(0, "No volumes will be backuped.\n");
        return -2;
    }
    return 0;
}

void check_devices_flag(const std::list<_MountedDevices>& dev_list, bool& b_found_root_vol_flag,
                        bool& b_found_boot_vol_flag) {
    for (const _MountedDevices& dev : dev_list) {
        if (strcmp(dev.mountPoint, "/") == 0) {
            ZEL_LOG(3, "detect root volume\n");
            b_found_root_vol_flag = true;
        } else if (StartsWith(dev.mountPoint, "/boot")) {
            ZEL_LOG(3, "detect boot volume\n");
            b_found_boot_vol_flag = true;
        }
    }
}

int parse_filter_vol(const char* mpname, const char* filter) {
    if (!mpname || !filter) return 0;
    return AnyListElement(filter, [mpname](std::string_view element) { return element == mpname; }) ? 1 : 0;
}

int is_btrfs_sub_volume(const _MountedDevices& dev_one) {
    if (!IsBtrfs(dev_one)) return 0;
    for (const std::string& name : exist_btrfs_dev) {
        if (name == dev_one.deviceName) return 1;
    }
    exist_btrfs_dev.push_back(dev_one.deviceName);
    return 0;
}

int is_unsupported_btrfs_volume(const _MountedDevices& dev_one) {
    if (!IsBtrfs(dev_one)) return 0;
    const int type = btrfs_is_supported_raid_type(dev_one.deviceName);
    if (type == 0) return 0;
    if (type < 0) {
        // Its members or chunks cannot be read: whether its profile can be
        // backed up is unknown, so it is not.
        ZEL_LOG(0, "The RAID profile of btrfs volume [%s %s] cannot be read; it is not backed up.\n",
                dev_one.deviceName, dev_one.mountPoint);
    } else {
        ZEL_LOG(0, "Not support raid type of btrfs volume [%s %s].\n", dev_one.deviceName, dev_one.mountPoint);
    }
    WriteActivityMessage(LOG_TYPE_WARNING, 2036, "BTRFS_MD_NOT_SUPPORT_TXT", dev_one.mountPoint);
    return 1;
}

int exclude_session_location(const char* mountPoint, const st_param* param) {
    const st_session& session = param->session;
    if (!session.session_location_enable || strchr(session.session_location, ':') ||
        StartsWith(session.session_location, "//")) {
        return 0;
    }
    if (CheckSessionLocationByDevno(mountPoint, param) != 0) return 0;
    ZEL_LOG(3, "Exclude volume %s because it's a local session location.\n", mountPoint);
    return 1;
}

int CheckSessionLocationByDevno(const char* mountPoint, const st_param* param) {
    const char* location = param ? param->session.session_location : nullptr;
    if (!mountPoint || !*mountPoint) {
        ZEL_LOG(3, "Invalid input parameter: mountPoint\n");
        return -1;
    }
    if (!location || !*location) {
        ZEL_LOG(3, "Invalid input parameter: sessionlocation\n");
        return -1;
    }
    struct stat volume, target;
    for (auto [path, st] : {std::pair{mountPoint, &volume}, std::pair{location, &target}}) {
        if (stat(path, st) != 0) {
            const int err = errno;
            ZEL_LOG(0, "%s: stat(%s) failed: errno=%d, error=%s.\n", __func__, path, err, strerror(err));
            return -1;
        }
    }
    if (volume.st_dev != target.st_dev) return -1;
    ZEL_LOG(3, "%s: mountpoint %s and session location %s are the same device.\n", __func__, mountPoint, location);
    return 0;
}

void insert_exclude_volume_activity_log(const char* mntpt, int type) {
    if (!mntpt) return;
    if (strcmp(mntpt, "/") == 0) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2006, "CANT_DO_BMR_ROOT");
    } else if (strcmp(mntpt, "/boot") == 0) {
        WriteActivityMessage(LOG_TYPE_WARNING, 2007, "CANT_DO_BMR_BOOT");
    } else {
        const ActivityLogType kind = type == 1 ? LOG_TYPE_INFO : type == 3 ? LOG_TYPE_WARNING : LOG_TYPE_ERROR;
        WriteActivityMessage(kind, 12014, "EXCLUDE_VOLUME_LOG", mntpt);
    }
}
