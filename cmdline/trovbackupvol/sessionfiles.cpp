// The session files of a job: BackupSvr.dat, PlatformInfo and
// BackupVolumeList.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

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

// A descriptor on the destination, closed when it goes.
class DestinationFd {
public:
    explicit DestinationFd(int fd) : fd_(fd) {}
    ~DestinationFd() {
        if (fd_ >= 0) routed::Close(fd_);
    }
    DestinationFd(const DestinationFd&) = delete;
    DestinationFd& operator=(const DestinationFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct FileCloser {
    void operator()(FILE* file) const { routed::Fclose(file); }
};
using DestinationFile = std::unique_ptr<FILE, FileCloser>;

// Opens path for appending and reading, created 0644 when missing.
DestinationFile OpenForAppending(const char* path) {
    const int fd = routed::Open(path, O_RDWR | O_CREAT | O_APPEND, kDestinationFileMode);
    if (fd < 0) return nullptr;
    FILE* file = routed::Fdopen(fd, "a+");
    if (!file) {
        const int err = routed::Errno();
        routed::Close(fd);
        errno = err;
    }
    return DestinationFile(file);
}

// Hands the modification time of the written server file to the engine;
// on an S3-backed destination only once the file is stored.
void SetServerTime(const char* path) {
    if (CheckS3FileStatus(path, kS3StatusReads) < 0) return;
    struct stat st;
    if (routed::Stat(path, &st) != 0) {
        const int err = routed::Errno();
        ZEL_LOG(0, "%s: Failed to get file %s status (%s).\n", "CreateBackupServerInfoFile", path, strerror(err));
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
    {
        DestinationFd fd(routed::Open(path.c_str(), O_WRONLY | O_CREAT, kDestinationFileMode));
        if (fd.get() < 0) {
            ZEL_LOG(0, "%s: Failed to create file %s(%d).\n", __func__, path.c_str(), routed::Errno());
            return -1;
        }
        const ssize_t written = routed::WriteFull(fd.get(), uuid.data(), uuid.size());
        if (written != static_cast<ssize_t>(uuid.size())) {
            ZEL_LOG(0, "%s: failed to write file %s(%s:%d).\n", __func__, path.c_str(), uuid.c_str(),
                    routed::Errno());
            return -1;
        }
        // A longer UUID of an earlier job is cut off.
        if (routed::Ftruncate(fd.get(), written) != 0) {
            const int err = routed::Errno();
            ZEL_LOG(0, "%s: failed to truncate file %s(%s).\n", __func__, path.c_str(), strerror(err));
        }
    }
    SetServerTime(path.c_str());
    return 0;
}

int collect_platform_info(const char* recoveryPointDirectory) {
    if (!recoveryPointDirectory) return -1;
    std::string path;
    if (ComposeDestinationPath(path, {recoveryPointDirectory, kPlatformFile}) != 0) return -1;
    DestinationFd fd(routed::Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kDestinationFileMode));
    if (fd.get() < 0) {
        const int err = routed::Errno();
        ZEL_LOG(0, "Failed to open meta file:%s(%s)\n", path.c_str(), strerror(err));
        return -1;
    }
    for (const char* key : kPlatformKeys) {
        char value[kMetaValueSize] = {};
        int length = kMetaValueSize;
        if (get_meta_value_by_key(key, value, &length) != 0) {
            ZEL_LOG(0, "Failed to get meta data:%s\n", key);
            continue;
        }
        const size_t size = static_cast<size_t>(std::clamp(length, 0, kMetaValueSize));
        routed::WriteFull(fd.get(), key, strlen(key));
        routed::WriteFull(fd.get(), "=", 1);
        routed::WriteFull(fd.get(), value, size);
        routed::WriteFull(fd.get(), "\n", 1);
    }
    return 0;
}

int CreateBackupVolumeListFile(const char* recoveryPointDirectory) {
    if (!recoveryPointDirectory) return -1;
    std::string path;
    if (ComposeDestinationPath(path, {recoveryPointDirectory, kVolumeListFile}) != 0) return -1;
    DestinationFile file = OpenForAppending(path.c_str());
    if (!file) {
        const int err = routed::Errno();
        ZEL_LOG(0, "Failed to create BackupVolumeList, %s\n", strerror(err));
        return -1;
    }
    for (const _MountedDevices& volume : gDevList) {
        std::string line;
        if (!VolumeLine(volume, line)) {
            ZEL_LOG(0, "Failed to generate BackupVolumeList entry, line buffer too small. %s\n", line.c_str());
            return -1;
        }
        if (routed::Fwrite(line.data(), 1, line.size(), file.get()) != line.size()) {
            const int err = routed::Errno();
            ZEL_LOG(0, "Failed to write BackupVolumeList entry. %d[%s]\n", err, strerror(err));
            return -1;
        }
    }
    if (routed::Fflush(file.get()) != 0) {
        const int err = routed::Errno();
        ZEL_LOG(0, "Failed to flush BackupVolumeList, %s\n", strerror(err));
        return -1;
    }
    // A destination may report a failed write only when the file is closed.
    if (routed::Fclose(file.release()) != 0) {
        const int err = routed::Errno();
        ZEL_LOG(0, "Failed to close BackupVolumeList, %s\n", strerror(err));
        return -1;
    }
    return 0;
}
