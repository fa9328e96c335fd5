// The snapshot driver client: control records, taking, checking and
// releasing snapshots, the verify UUID and the driver's control parameters.
#include "snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "activity.h"
#include "fsimpl.h"
#include "heldsnapshots.h"
#include "snapshotnodes.h"
#include "trovctl_seam.h"
#include "zellog.h"

namespace {

// Copies a name into a record field; false when it does not fit with its
// terminator.
bool CopyName(char (&field)[128], const char* text) {
    size_t len = strlen(text);
    if (len >= sizeof(field)) return false;
    memcpy(field, text, len + 1);
    return true;
}

int CloseControl(snapshot_ctl* ssctl) {
    int rc = 0;
    if (ssctl->ctl_fd != 0 && ssctl->ctl_fd != -1) rc = trovctl_close(ssctl->ctl_fd);
    return rc;
}

}  // namespace

snapshot_ctl::~snapshot_ctl() {
    if (fs) snapshot_fs_kind_by_type(type).close_fs(fs);
    put_file_fibmap(cow_fibmap);
    put_file_fiemap(cow_fiemap);
    CloseControl(this);
    free(src_bitmap);
    free(snap_bitmap);
}

std::string snapshot_device_path(unsigned minor_no) {
    char path[64];
    snprintf(path, sizeof(path), TROVCTL_SNAPSHOT_DEVICE_FORMAT, static_cast<int>(minor_no));
    return path;
}

int set_driver_ctl_paras(struct ctlparas* paras) {
    static const char* const fn = "set_driver_ctl_paras";
    if (!paras) return -1;
    int fd = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ZEL_LOG(0, "%s: open trovctl error: %d.\n", fn, errno);
        return -1;
    }
    if (trovctl_ioctl(fd, IOCTL_SET_CTLPARAS, paras) != 0) ZEL_LOG(0, "%s: set bu failed: %d.\n", fn, errno);
    trovctl_close(fd);
    return 0;
}

int snapshot_init(snapshot_ctl** out, const char* device, const char* mount_point, const char* fstype,
                  const char* cow_dir) {
    static const char* const fn = "snapshot_init";
    if (!out || !device || !mount_point || !fstype || !cow_dir) {
        ZEL_LOG(0, "%s: invalid arguments.\n", fn);
        return -1;
    }
    auto ssctl = std::make_unique<snapshot_ctl>();
    const snapshot_fs_kind& kind = snapshot_fs_kind_by_name(fstype);
    ssctl->type = kind.type;
    if (kind.read_uuid(device, ssctl->volume_uuid) != 0) memset(ssctl->volume_uuid, 0, sizeof(ssctl->volume_uuid));
    ssctl->sync_snapshot_bitmap_cb = kind.sync_snapshot_bitmap;
    ssctl->refetch_changed_bitmap_cb = kind.refetch_changed_bitmap;

    struct stat st;
    if (stat(device, &st) != 0) {
        ZEL_LOG(0, "%s: stat(%s) error(%d): %s.\n", fn, device, errno, strerror(errno));
        return -1;
    }
    ssctl->src_devno = static_cast<uint64_t>(st.st_rdev);
    if (!CopyName(ssctl->src_devname, device) || !CopyName(ssctl->src_mountpoint, mount_point) ||
        !CopyName(ssctl->src_fstype, fstype)) {
        ZEL_LOG(0, "%s: device(%s), mount point(%s) or type(%s) is too long.\n", fn, device, mount_point, fstype);
        return -1;
    }
    const bool cache_device = ssctl->src_devno == cow_cache_host_devno;
    const std::string cow_path = std::string(cow_dir) + "/.ss" + std::to_string(ssctl->src_devno);
    if (cow_path.size() > 126 && cache_device) {
        // Cut, the name would be another file, whose blocks would then be
        // taken for the cache file's and left out of the backup.
        ZEL_LOG(0, "%s: cache file path(%s) is longer than 126 characters.\n", fn, cow_path.c_str());
        return -1;
    }
    snprintf(ssctl->cow_filename, 127, "%s", cow_path.c_str());

    int fd = open_trovctl_dev(device, mount_point, cow_dir, 0);
    if (fd <= 0) {
        ZEL_LOG(0, "%s: open trovctl device failed!\n", fn);
        if (fd == 0) trovctl_close(fd);
        return -1;
    }
    int rc = check_snapshot(fd);
    if (rc != 0) {
        if (rc == -2) {
            ZEL_LOG(0, "%s: The legacy snapshot block device of %s is still busy now, please check it.\n", fn,
                    device);
            WriteActivityMessage(LOG_TYPE_ERROR, 2044, "BACKUP_LEGACY_SNAPSHOT_BUSY", device);
        } else {
            ZEL_LOG(0, "%s: Failed to check snapshot of volume %s(%s)!\n", fn, device, mount_point);
        }
        trovctl_close(fd);
        return -1;
    }
    ssctl->ctl_fd = fd;

    if (!cache_device) {
        ZEL_LOG(4, "%s: current device(%s) is not a cache device.\n", fn, device);
    } else {
        // The file made and checked for the device, through a descriptor of
        // it: its name may lead elsewhere by now.
        const trov::UniqueFd file = open_cache_file(device);
        if (!file) return -1;
        const std::string cache = fd_handle_path(file.get(), true);
        if (ssctl->type == SNAPSHOT_FS_BTRFS) {
            ssctl->cow_fiemap = get_file_fiemap(cache.c_str());
        } else {
            ssctl->cow_fibmap = get_file_fibmap(cache.c_str());
        }
        if (!ssctl->cow_fiemap && !ssctl->cow_fibmap) {
            ZEL_LOG(0, "%s: fetch cache file(%s) block number failed.\n", fn, ssctl->cow_filename);
            return -1;
        }
        ssctl->cow_flag = 1;
        ZEL_LOG(3, "%s: current device(%s) is a cache device, cache path is: %s.\n", fn, device,
                ssctl->cow_filename);
    }
    *out = ssctl.release();
    return 0;
}

int snapshot_free(snapshot_ctl* ssctl) {
    std::unique_ptr<snapshot_ctl> owned(ssctl);
    return 0;
}

int get_verify_uuid(int ctl_fd, uint8_t uuid[16]) {
    static const char* const fn = "get_verify_uuid";
    volinfo info{};
    if (trovctl_ioctl(ctl_fd, IOCTL_GET_VERIFYINFO, &info) == 0) {
        if (uuid) memcpy(uuid, info.uuid, sizeof(info.uuid));
        return 0;
    }
    if (errno == ENOENT) {
        ZEL_LOG(0, "%s: IOCTL_GET_VERIFYINFO return: ENOENT, may be just init.\n", fn);
        return 1;
    }
    ZEL_LOG(0, "%s: IOCTL_GET_VERIFYINFO error: %d.\n", fn, errno);
    return -1;
}

int release_snapshot(int ctl_fd, struct resultinfo* info) { return trovctl_ioctl(ctl_fd, IOCTL_RELEASE_SNAPSHOT, info); }

int snapshot_release(int ctl_fd, int result, const uint8_t* uuid) {
    resultinfo info{};
    info.result = result;
    if (uuid) memcpy(info.uuid, uuid, sizeof(info.uuid));
    int rc = release_snapshot(ctl_fd, &info);
    if (rc != 0 && errno == EBUSY) {
        ZEL_LOG(0, "The snapshot is busy when try to release it.\n");
        return -2;
    }
    if (rc != 0) ZEL_LOG(0, "%s: IOCTL_RELEASE_SNAPSHOT error: %d(%s).\n", __func__, errno, strerror(errno));
    return rc;
}

int snapshot_release(snapshot_ctl* ssctl, int result, const uint8_t* uuid) {
    if (!ssctl || ssctl->trovssbd_minor == 0) return 0;
    ssctl->trovssbd_minor = 0;
    const int rc = snapshot_release(ssctl->ctl_fd, result, uuid);
    RemoveSnapshotNode(ssctl->src_devname);
    if (rc == 0) ForgetHeldSnapshot(static_cast<dev_t>(ssctl->src_devno));
    return rc;
}

int snapshot_release(const char* device, int result, const uint8_t* uuid) {
    int fd = open_trovctl_dev(device, nullptr, nullptr, 1);
    if (fd < 0) {
        if (device) RemoveSnapshotNode(device);
        return -1;
    }
    int rc = snapshot_release(fd, result, uuid);
    trovctl_close(fd);
    // Released or not, the node is not to outlive this process.
    if (device) RemoveSnapshotNode(device);
    if (rc == 0) ForgetHeldSnapshot(device);
    return rc;
}

int is_snapshot_took(const snapshot_ctl* ssctl) { return ssctl ? ssctl->trovssbd_minor : 0; }

int check_snapshot(int ctl_fd) {
    static const char* const fn = "check_snapshot";
    if (ctl_fd <= 0) return -1;
    volinfo info{};
    int rc = trovctl_ioctl(ctl_fd, IOCTL_CHECK_SNAPSHOT, &info);
    if (rc == 0) return 0;
    int err = errno;
    if (err == EBUSY) return -2;
    if (err == EEXIST) {
        rc = snapshot_release(ctl_fd, 1, nullptr);
        if (rc != 0) ZEL_LOG(0, "%s: release snapshot failed: %d\n", fn, rc);
        return rc;
    }
    ZEL_LOG(0, "%s: check snapshot failed: %d\n", fn, err);
    return rc;
}

int snapshot_take(snapshot_ctl* ssctl, struct volinfo* info) {
    static const char* const fn = "snapshot_take";
    if (!ssctl || !info) return -1;
    unsigned long request = ssctl->nofreeze_flag ? IOCTL_TAKE_SNAPSHOT_NOFREEZE : IOCTL_TAKE_SNAPSHOT;
    // Noted before the take: a run killed at any point after it leaves the
    // snapshot for the next run to give back.
    const dev_t source = static_cast<dev_t>(ssctl->src_devno);
    NoteHeldSnapshot(ssctl->src_devname, source);
    if (trovctl_ioctl(ssctl->ctl_fd, request, info) != 0) {
        const int err = errno;
        ZEL_LOG(0, "IOCTL_TAKE_SNAPSHOT error: %d(%s).\n", err, strerror(err));
        // Refused, nothing made (unless one is held already).
        if (err != EEXIST) ForgetHeldSnapshot(source);
        errno = err;
        return -1;
    }
    auto give_up = [&] {
        resultinfo failed{};
        failed.result = 1;
        if (release_snapshot(ssctl->ctl_fd, &failed) == 0) ForgetHeldSnapshot(source);
        RemoveSnapshotNode(ssctl->src_devname);
        trovctl_close(ssctl->ctl_fd);
        ssctl->ctl_fd = -1;
        ssctl->trovssbd_minor = 0;
        return -1;
    };
    if (info->trovssbd_minor == 0) {
        ZEL_LOG(0, "%s: trovssbd_minor == 0!\n", fn);
        return give_up();
    }
    std::string node = snapshot_device_path(info->trovssbd_minor);
    snprintf(ssctl->snap_devname, sizeof(ssctl->snap_devname), "%s", node.c_str());
    int err = MakeSnapshotNode(ssctl->src_devname, node, makedev(info->trovssbd_major, info->trovssbd_minor));
    if (err != 0) {
        ZEL_LOG(0, "mknod(%s) error: %d(%s).\n", node.c_str(), err, strerror(err));
        return give_up();
    }
    ssctl->snap_size4bit = info->size4bit;
    ssctl->snap_bitmap_len = info->bitmap_len;
    ssctl->trovssbd_minor = static_cast<int>(info->trovssbd_minor);
    ZEL_LOG(4, "ssctl->snap_size4bit:%d ssctl->snap_bitmap_len:%lld\n", ssctl->snap_size4bit,
            static_cast<long long>(ssctl->snap_bitmap_len));
    free(ssctl->snap_bitmap);
    ssctl->snap_bitmap = static_cast<uint8_t*>(malloc(info->bitmap_len ? info->bitmap_len : 1));
    if (!ssctl->snap_bitmap) {
        ZEL_LOG(0, "%s: Out out memory.\n", fn);
        return give_up();
    }
    memset(ssctl->snap_bitmap, 0xFF, info->bitmap_len);
    return 0;
}

int take_snapshot(int ctl_fd, struct volinfo* info) {
    if (!info || trovctl_ioctl(ctl_fd, IOCTL_TAKE_SNAPSHOT, info) != 0) {
        ZEL_LOG(0, "IOCTL_TAKE_SNAPSHOT error: %d.\n", info ? errno : EINVAL);
        return -1;
    }
    if (info->trovssbd_minor == 0) return 0;
    std::string node = snapshot_device_path(info->trovssbd_minor);
    // Without a source to release it by, the node is known by its own name.
    int err = MakeSnapshotNode(node, node, makedev(info->trovssbd_major, info->trovssbd_minor));
    if (err != 0) {
        ZEL_LOG(0, "mknod(%s) error: %d.\n", node.c_str(), err);
        resultinfo failed{};
        failed.result = 1;
        release_snapshot(ctl_fd, &failed);
        return -1;
    }
    return 0;
}
