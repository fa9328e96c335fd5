// The session files of a job: BackupSvr.dat, PlatformInfo and
// BackupVolumeList.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "destfiles.h"
#include "destpath.h"
#include "httpclient.h"
#include "s3common.h"
#include "sessionfiles.h"
#include "trovbackupvol.h"
#include "trovcpp/routed_io.h"
#include "zellog.h"
#include "zeluuid.h"

namespace routed = trov::routed;

namespace {

constexpr char kBackupServerFile[] = "BackupSvr.dat";
constexpr char kPlatformFile[] = "PlatformInfo";
constexpr char kVolumeListFile[] = "BackupVolumeList";
// The instance-metadata keys of PlatformInfo, in the file's order.
constexpr std::array<const char*, 5> kPlatformKeys = {"ami-id", "instance-type", "security-groups", "public-ipv4",
                                                      "profile"};
constexpr int kMetaValueSize = 4096;
// A BackupVolumeList line with its line end, and its buffer.
constexpr size_t kVolumeLineBuffer = 4095;
// The file-status reads of an S3-backed destination.
constexpr int kS3StatusReads = 100;

// Hands the modification time of the written server file to the engine;
// on an S3-backed destination only once the file is stored.
void SetServerTime(const char* path) {
    if (CheckS3FileStatus(path, kS3StatusReads) < 0) return;
    struct stat st;
    if (routed::Lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = routed::Errno();
        ZEL_LOG(0, "%s: Failed to get file %s status (%s).\n", "CreateBackupServerInfoFile", path,
                strerror(err > 0 ? err : EINVAL));
        return;
    }
    ZELSetS3ServerTime(st.st_mtime);
}

// One line of BackupVolumeList: false when it does not fit its buffer (the
// line is then the part that did).
bool VolumeLine(const _MountedDevices& volume, std::string& line) {
    const _MountedDevices& sized = volume.duplicate_device ? *volume.duplicate_device : volume;
    // The file system's UUID as its own tools show it (blkid, tune2fs):
    // the bytes in storage order.
    char uuid[37] = {};
    GUIDToStr(sized.fsUUID, uuid, sizeof uuid);
    char buffer[kVolumeLineBuffer];
    const int n = snprintf(buffer, sizeof buffer, "devname=%.*s|mountpoint=%.*s|fstype=%.*s|volumesize=%lld|fsuuid=%s\n",
                           static_cast<int>(strnlen(volume.deviceName, sizeof volume.deviceName)), volume.deviceName,
                           static_cast<int>(strnlen(volume.mountPoint, sizeof volume.mountPoint)), volume.mountPoint,
                           static_cast<int>(strnlen(volume.fsType, sizeof volume.fsType)), volume.fsType,
                           static_cast<long long>(sized.totalSize), uuid);
    line = buffer;
    return n >= 0 && static_cast<size_t>(n) < sizeof buffer;
}

}  // namespace

int CreateBackupServerInfoFile(const char* nodeDirectory, const _tag_st_node& server) {
    if (!nodeDirectory) return -1;
    const std::string uuid(server.hostuuid, strnlen(server.hostuuid, sizeof server.hostuuid));
    if (uuid.empty()) {
        ZEL_LOG(0, "%s: No backup server uuid is set.\n", __func__);
        return -1;
    }
    std::string path;
    if (ComposeDestinationPath(path, {nodeDirectory, kBackupServerFile}) != 0) return -1;
    DestinationDir dir;
    if (const int err = dir.Open(nodeDirectory, false)) {
        ZEL_LOG(0, "%s: Failed to create file %s(%d).\n", __func__, path.c_str(), err);
        return -1;
    }
    // In place when it is our file (a longer UUID of an earlier job cut
    // off), else a new file in place of whatever is at the name.
    if (const int err = dir.WriteFile(kBackupServerFile, uuid)) {
        ZEL_LOG(0, "%s: failed to write file %s(%s:%d).\n", __func__, path.c_str(), uuid.c_str(), err);
        return -1;
    }
    SetServerTime(path.c_str());
    return 0;
}

int collect_platform_info(const char* recoveryPointDirectory) {
    if (!recoveryPointDirectory) return -1;
    std::string path;
    if (ComposeDestinationPath(path, {recoveryPointDirectory, kPlatformFile}) != 0) return -1;
    DestinationDir dir;
    if (const int err = dir.Open(recoveryPointDirectory, false)) {
        ZEL_LOG(0, "Failed to open meta file:%s(%s)\n", path.c_str(), strerror(err));
        return -1;
    }
    std::string text;
    for (const char* key : kPlatformKeys) {
        char value[kMetaValueSize] = {};
        int length = kMetaValueSize;
        if (get_meta_value_by_key(key, value, &length) != 0) {
            ZEL_LOG(0, "Failed to get meta data:%s\n", key);
            continue;
        }
        const size_t size = static_cast<size_t>(std::clamp(length, 0, kMetaValueSize));
        text.append(key).append("=").append(value, size).append("\n");
    }
    if (const int err = dir.WriteFile(kPlatformFile, text)) {
        ZEL_LOG(0, "Failed to open meta file:%s(%s)\n", path.c_str(), strerror(err));
        return -1;
    }
    return 0;
}

int CreateBackupVolumeListFile(const char* recoveryPointDirectory) {
    if (!recoveryPointDirectory) return -1;
    std::string path;
    if (ComposeDestinationPath(path, {recoveryPointDirectory, kVolumeListFile}) != 0) return -1;
    DestinationDir dir;
    if (const int err = dir.Open(recoveryPointDirectory, false)) {
        ZEL_LOG(0, "Failed to create BackupVolumeList, %s\n", strerror(err));
        return -1;
    }
    // The lines that fit; those before a line that does not are still
    // written.
    std::string text;
    bool fits = true;
    for (const _MountedDevices& volume : gDevList) {
        std::string line;
        if (!VolumeLine(volume, line)) {
            ZEL_LOG(0, "Failed to generate BackupVolumeList entry, line buffer too small. %s\n", line.c_str());
            fits = false;
            break;
        }
        text += line;
    }
    // On the destination's disk before the recovery point is saved.
    if (const int err = dir.WriteFile(kVolumeListFile, text, true, true)) {
        ZEL_LOG(0, "Failed to write BackupVolumeList entry. %d[%s]\n", err, strerror(err));
        return -1;
    }
    return fits ? 0 : -1;
}
