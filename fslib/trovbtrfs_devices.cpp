// What the backup set-up asks of a btrfs volume before it is opened: fields
// of a device's first superblock, the member list as the btrfs tool shows
// it, and whether the volume's profiles can be backed up.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "btrfsparse.h"
#include "trovbtrfs.h"
#include "trovcpp/process.h"
#include "trovfs.h"
#include "zellog.h"

namespace {

bool ReadFirstSuper(const char* device, btrfs_super_block& sb) {
    if (device && trovbtrfs_read_first_super(device, sb)) return true;
    ZEL_LOG(0, "failed to read first super block of device(%s).\n", device ? device : "(null)");
    return false;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// One "devid N size ... path P" line; false when it is not whole.
bool ParseDeviceLine(const std::string& line, size_t at, btrfs_dev_info* info, std::string* why) {
    const char* p = line.c_str() + at + 5;
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    errno = 0;
    unsigned long long devid = strtoull(p, &end, 10);
    if (end == p || errno || devid == 0 || devid > INT_MAX) {
        *why = "no device id in: " + line;
        return false;
    }
    size_t pathAt = line.find(" path ", (size_t)(end - line.c_str()));
    if (pathAt == std::string::npos) {
        *why = "no path in: " + line;
        return false;
    }
    std::string path = Trim(line.substr(pathAt + 6));
    const std::string missing = " MISSING";
    if (path.empty() || path == "<missing disk>" ||
        (path.size() >= missing.size() && path.compare(path.size() - missing.size(), missing.size(), missing) == 0)) {
        *why = "member device " + std::to_string(devid) + " is missing";
        return false;
    }
    if (path.size() >= sizeof info->path) {
        *why = "member path longer than 127 characters: " + path;
        return false;
    }
    info->devid = (int)devid;
    memset(info->path, 0, sizeof info->path);
    memcpy(info->path, path.data(), path.size());
    return true;
}

}  // namespace

bool trovbtrfs_read_first_super(const char* path, btrfs_super_block& sb) {
    return BtrfsParse::read_dev_first_super_block(path, sb) == 0 && sb.magic == btrfs::kSuperMagic &&
           sb.bytenr == btrfs::kSuperOffset;
}

int trovbtrfs_parse_device_list(const std::string& text, std::vector<btrfs_dev_info>& members, size_t expected,
                                std::string* why) {
    static const char* const fn = "get_btrfs_raid_device_info";
    members.clear();
    std::string reason;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ZEL_LOG(3, "%s btrfs fi show line: %s\n", fn, line.c_str());
        if (line.find("Some devices missing") != std::string::npos) {
            reason = "a member device is missing";
            break;
        }
        size_t at = line.find("devid");
        if (at == std::string::npos) continue;
        if (members.size() == expected) {
            ZEL_LOG(0, "%s buf not enough.\n", fn);
            if (why) *why = "more members than " + std::to_string(expected);
            return -12;
        }
        btrfs_dev_info info{};
        if (!ParseDeviceLine(line, at, &info, &reason)) break;
        members.push_back(info);
    }
    if (reason.empty() && members.size() != expected) {
        reason = "the tool lists " + std::to_string(members.size()) + " members, not " + std::to_string(expected);
    }
    if (reason.empty()) return 0;
    ZEL_LOG(0, "%s: %s.\n", fn, reason.c_str());
    if (why) *why = reason;
    return -1;
}

int trovbtrfs_parse_device_list(const std::string& text, btrfs_dev_info* buf, int buf_cnt, std::string* why) {
    std::vector<btrfs_dev_info> members;
    const int rc = trovbtrfs_parse_device_list(text, members, buf_cnt < 0 ? 0 : (size_t)buf_cnt, why);
    std::copy(members.begin(), members.end(), buf);
    return rc;
}

namespace {

// The output of "btrfs filesystem show" for devname; false (logged) when
// the tool cannot be run or fails.
bool ShowDevices(const char* devname, std::string& output) {
    trov::RunOptions options;
    options.captureOutput = true;
    options.maxOutput = 1 << 20;
    options.discardStderr = true;
    options.nullInput = true;
    trov::RunResult run = trov::RunProcess({"btrfs", "filesystem", "show", "--", devname}, options);
    if (!run.started) {
        ZEL_LOG(0, "popen %s failed, ec: %d.\n", "btrfs filesystem show", run.error);
        return false;
    }
    int status = trov::MapWaitStatus(run.rawStatus);
    if (status != 0) {
        ZEL_LOG(0, "%s: btrfs filesystem show %s ended with %d.\n", "get_btrfs_raid_device_info", devname, status);
        return false;
    }
    output = std::move(run.output);
    return true;
}

}  // namespace

int trovbtrfs_list_members(const char* devname, std::vector<btrfs_dev_info>& members, std::string* why) {
    members.clear();
    const int count = get_btrfs_volume_devs_num(devname);
    if (count < 1) {
        if (why) *why = "the member count cannot be read";
        return -1;
    }
    if (count == 1) {
        btrfs_dev_info self{};
        const size_t n = strlen(devname);
        if (n >= sizeof self.path) {
            if (why) *why = "device path longer than 127 characters";
            return -1;
        }
        self.devid = 1;
        memcpy(self.path, devname, n + 1);
        members.push_back(self);
        return 0;
    }
    std::string output;
    if (!ShowDevices(devname, output)) {
        if (why) *why = "btrfs filesystem show failed";
        return -1;
    }
    // Only members the tool lists take room: a count the superblock makes
    // up is refused before anything is sized by it.
    return trovbtrfs_parse_device_list(output, members, (size_t)count, why) == 0 ? 0 : -1;
}

extern "C" {

int get_btrfs_volume_uuid(const char* device, uint8_t* uuid) {
    btrfs_super_block sb;
    if (!uuid || !ReadFirstSuper(device, sb)) return -1;
    memcpy(uuid, sb.fsid, sizeof sb.fsid);
    return 0;
}

int get_btrfs_volume_devs_num(const char* device) {
    btrfs_super_block sb;
    if (!ReadFirstSuper(device, sb)) return -1;
    if (sb.num_devices == 0 || sb.num_devices > INT_MAX) {
        ZEL_LOG(0, "%s counts %llu devices.\n", device, (unsigned long long)sb.num_devices);
        return -1;
    }
    return (int)sb.num_devices;
}

uint64_t get_btrfs_volume_total_bytes(const char* device) {
    btrfs_super_block sb;
    if (!ReadFirstSuper(device, sb)) return UINT64_MAX;
    return sb.total_bytes;
}

int get_btrfs_raid_device_info(const char* devname, btrfs_dev_info* buf, int buf_cnt) {
    if (!devname || !buf || buf_cnt < 1) return -1;
    std::string output;
    if (!ShowDevices(devname, output)) return -1;
    return trovbtrfs_parse_device_list(output, buf, buf_cnt, nullptr);
}

int btrfs_is_supported_raid_type(const char* devname) {
    static const char* const fn = "btrfs_is_supported_raid_type";
    int n = get_btrfs_volume_devs_num(devname);
    if (n == 1) return 0;
    int result = -1;
    if (n > 1) {
        auto check = [&] {
            std::vector<btrfs_dev_info> list;
            if (trovbtrfs_list_members(devname, list, nullptr) != 0) return;
            std::vector<std::string> paths;
            for (const btrfs_dev_info& info : list) paths.emplace_back(info.path);
            result = BtrfsParse(paths).is_supported_raid_type();
        };
        if (!trovbtrfs_guard(check, nullptr, "btrfs_is_supported_raid_type: unexpected exception.\n")) result = -1;
    }
    ZEL_LOG(3, "%s btrfs raid type%d\n", fn, result);
    return result;
}

}  // extern "C"

int get_btrfs_device_uuid(const char* devname, uint8_t (&uuid)[16]) {
    btrfs_super_block sb;
    if (!ReadFirstSuper(devname, sb)) return -1;
    memcpy(uuid, sb.dev_item.uuid, sizeof uuid);
    return 0;
}
