// The volume backup object: creation, release and what it tells about its
// volume.
#include "volumebackup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <memory>

#include "backuptype.h"
#include "trovbtrfs.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zeluuid.h"

namespace {

// Copies text into a member record's path; false when it does not fit (a
// cut name would stand for another device).
bool SetMemberPath(btrfs_dev_info& member, const char* text) {
    const size_t n = strlen(text);
    if (n >= sizeof member.path) return false;
    memcpy(member.path, text, n + 1);
    return true;
}

}  // namespace

int backupobj_init(const char* device_name, const char* mount_point, const char* fstype,
                   const char* snapshot_cow_path, JOB_TYPE force_flag, ZELHandleStruct* handle,
                   volume_backup_obj** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!device_name || !mount_point || !fstype || !snapshot_cow_path) return -1;
    auto obj = std::make_unique<volume_backup_obj>();

    const int recorded = get_volume_device_num(device_name, fstype);
    if (recorded < 1) {
        ZEL_LOG(0, "%s Failed to get volume device number.\n", __func__);
        return -1;
    }
    // The members as the btrfs tool finds them, checked against the count
    // the superblock records; the records below are sized by what was
    // found, never by that count alone.
    if (recorded > 1) {
        std::string why;
        if (trovbtrfs_list_members(device_name, obj->devinfo, &why) != 0) {
            ZEL_LOG(0, "%s: get_btrfs_raid_device_info(%s) failed: %s.\n", __func__, device_name, why.c_str());
            return -1;
        }
    } else {
        obj->devinfo.assign(1, btrfs_dev_info{});
        obj->devinfo[0].devid = 1;
        if (!SetMemberPath(obj->devinfo[0], device_name)) {
            ZEL_LOG(0, "%s: device name %s is too long.\n", __func__, device_name);
            return -1;
        }
    }
    const int devnum = static_cast<int>(obj->devinfo.size());
    obj->devnum = devnum;
    obj->ssctl.resize(devnum);
    obj->volinfo.assign(devnum, ::volinfo{});
    obj->snapinfo.assign(devnum, btrfs_dev_info{});

    for (int i = 0; i < devnum; ++i) {
        const char* path = obj->devinfo[i].path;
        snapshot_ctl* ssctl = nullptr;
        if (const int rc = snapshot_init(&ssctl, path, mount_point, fstype, snapshot_cow_path)) return rc;
        obj->ssctl[i].reset(ssctl);
        if (get_partition_size(path, &ssctl->src_blkdev_size) != 0) {
            ZEL_LOG(0, "%s: get_partition_size(%s) failed!\n", __func__, path);
            return -1;
        }
        // The session GUID names the member's image and becomes the driver's
        // base of the next incremental: it must be a real one.
        if (genGUID(ssctl->own_id) != 0) {
            ZEL_LOG(0, "%s: genGUID for %s failed.\n", __func__, path);
            return -1;
        }
        log_uuid(ssctl->own_id, "Current session id is");
        ssctl->raid_devnum = devnum;
        if (devnum > 1 && get_btrfs_device_uuid(ssctl->src_devname, ssctl->dev_uuid) != 0) {
            ZEL_LOG(0, "%s: get_btrfs_device_uuid(%s) failed.\n", __func__, ssctl->src_devname);
            return -1;
        }
    }

    obj->backup_type = backupobj_get_backup_type(obj.get(), force_flag, handle);
    for (int i = 0; i < devnum; ++i) {
        obj->volinfo[i].mode = 0;
        obj->volinfo[i].volume_len = static_cast<int64_t>(obj->ssctl[i]->src_blkdev_size);
    }
    *out = obj.release();
    return 0;
}

void backupobj_free(volume_backup_obj* obj) { std::unique_ptr<volume_backup_obj> owned(obj); }

int get_partition_size(const char* path, uint64_t* size) {
    if (!path || !size) return -1;
    *size = 0;
    trov::UniqueFd fd(open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(0, "%s: open(%s) failed: [%s].\n", __func__, path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        ZEL_LOG(0, "%s: fstat failed: [%s].\n", __func__, strerror(errno));
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            ZEL_LOG(0, "%s: ioctl BLKGETSIZE64 failed: [%s].\n", __func__, strerror(errno));
            return -1;
        }
        *size = bytes;
    }
    ZEL_LOG(4, "%s: partition(%s) size: (%lld)\n", __func__, path, static_cast<long long>(*size));
    return 0;
}

int is_multi_device_fs(const volume_backup_obj* obj) { return obj && obj->devnum > 1 ? 1 : 0; }

int get_volume_device_num(const char* device_name, const char* fstype) {
    if (!fstype || strcasecmp(fstype, "btrfs") != 0) return 1;
    return get_btrfs_volume_devs_num(device_name);
}

const char* backupobj_get_mountpoint(const volume_backup_obj* obj) { return obj->ssctl[0]->src_mountpoint; }

const uint8_t* get_volume_uuid(const volume_backup_obj* obj) { return obj->ssctl[0]->volume_uuid; }

uint64_t backupobj_get_volume_size(const volume_backup_obj* obj) {
    if (obj->devnum == 1) return obj->ssctl[0]->src_blkdev_size;
    return get_btrfs_volume_total_bytes(obj->ssctl[0]->src_devname);
}

void log_uuid(const uint8_t* guid, const char* label) {
    char text[64] = {};
    if (!guid || strGUID(guid, text, sizeof text) != 0) return;
    ZEL_LOG(0, "%s: %s\n", label, text);
}
