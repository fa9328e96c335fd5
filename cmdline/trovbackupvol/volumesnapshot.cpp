// Taking a volume's snapshots (one volume, or every volume at once) and
// preparing their bitmaps.
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

#include "activity.h"
#include "excludefiles.h"
#include "snapshotscripts.h"
#include "trovbackupvol.h"
#include "trovcpp/unique_fd.h"
#include "volumebackup.h"
#include "zelcmd.h"
#include "zellog.h"
#include "zelloghold.h"

namespace {

constexpr const char* kStopBalance = "trovbtrfsutil.sh stop-balance";

constexpr const char* kTakeFunc = "backupobj_take_snapshot";

// Why a freeze may be refused, for the log line that reports it.
const char* RefusalHint(int error) {
    switch (error) {
    case ENOSYS:
        return " (the request is not implemented where this program runs: an emulator of another processor's "
               "programs, such as qemu-user, may not pass it on)";
    case ENOTTY:
    case EOPNOTSUPP:
        return " (the file system does not support freezing)";
    case EBUSY:
        return " (it is frozen already)";
    case EPERM:
    case EACCES:
        return " (not permitted)";
    default:
        return "";
    }
}

// The takes of one volume: while it lives this process writes to no file.
// The debug lines and activity messages of every thread (the space monitor
// too) are held, and written when it ends, after the file system it froze
// (a multi-device volume, frozen as a whole) is thawed: a write to a frozen
// file system, where the logs may lie, waits for the very thaw that this
// process is to do. A single-device volume is frozen by the driver inside
// its take; the lines are held then too.
class QuietTakes {
public:
    // Holds the lines; with a mount point, also freezes the file system
    // there (ok() is false when that failed, logged).
    explicit QuietTakes(const char* freezeMountPoint) {
        ZELLogHoldLines();
        HoldActivityMessages();
        if (!freezeMountPoint) {
            ok_ = true;
            return;
        }
        fd_.reset(open(freezeMountPoint, O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            ZEL_LOG(0, "%s open %s failed %d\n", kTakeFunc, freezeMountPoint, errno);
            return;
        }
        if (ioctl(fd_.get(), FIFREEZE, 0) != 0) {
            const int error = errno;
            ZEL_LOG(0,
                    "%s FIFREEZE %s failed %d(%s): the system refuses to freeze this multi-device file system%s, "
                    "so its members cannot be taken at one moment; no snapshot is taken.\n",
                    kTakeFunc, freezeMountPoint, error, strerror(error), RefusalHint(error));
            fd_.reset();
            return;
        }
        frozen_ = true;
        ok_ = true;
    }
    // Thaws, then writes what was held.
    ~QuietTakes() {
        if (frozen_ && ioctl(fd_.get(), FITHAW, 0) != 0) ZEL_LOG(0, "%s FITHAW failed %d\n", kTakeFunc, errno);
        ReleaseActivityMessages();
        ZELLogReleaseLines();
    }
    QuietTakes(const QuietTakes&) = delete;
    QuietTakes& operator=(const QuietTakes&) = delete;
    bool ok() const { return ok_; }

private:
    trov::UniqueFd fd_;
    bool frozen_ = false;
    bool ok_ = false;
};

// Takes the members in order, each without driver freeze when the volume
// is frozen as a whole; stops at the first failure. The last take's code.
int TakeMembers(volume_backup_obj* obj) {
    const bool multi = is_multi_device_fs(obj);
    int rc = 0;
    for (int i = 0; i < obj->devnum; ++i) {
        snapshot_ctl* ssctl = obj->ssctl[i].get();
        ssctl->nofreeze_flag = multi ? 1 : 0;
        rc = snapshot_take(ssctl, &obj->volinfo[i]);
        if (rc != 0) {
            ZEL_LOG(0, "%s snapshot_take %s failed.\n", kTakeFunc, ssctl->src_devname);
            break;
        }
        ZEL_LOG(3, "%s: take snapshot for blkdev(%s)(%s) successfully.\n", kTakeFunc, ssctl->src_devname,
                ssctl->src_mountpoint);
        snprintf(obj->snapinfo[i].path, sizeof obj->snapinfo[i].path, "%s", ssctl->snap_devname);
    }
    return rc;
}

}  // namespace

int backupobj_take_snapshot(volume_backup_obj* obj) {
    if (!obj || obj->devnum < 1) return -1;
    ExecuteCmd("sync;sync;sync");
    // Stopping a btrfs balance may wait on the file system: never while it
    // is frozen.
    for (int i = 0; i < obj->devnum; ++i) ExecuteCmdSilently(kStopBalance);
    // One freeze of a multi-device file system around its members' takes,
    // so that all of them show the same moment.
    QuietTakes quiet(is_multi_device_fs(obj) ? backupobj_get_mountpoint(obj) : nullptr);
    if (!quiet.ok()) return -1;
    return TakeMembers(obj);
}

int backupobj_take_snapshot_all(volume_backup_obj** objs, int count) {
    ZEL_LOG(0, "%s begin. count:%d\n", __func__, count);
    if (count > 0 && !objs) return -1;
    if (pre_snapshot_script(&g_backupvol_param) != 0) {
        ZEL_LOG(0, "%s end. ec:%d\n", __func__, -1);
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) {
        rc = backupobj_take_snapshot(objs[i]);
        if (rc == 0) rc = backupobj_sync_bitmap(objs[i]);
    }
    rc += post_snapshot_script(&g_backupvol_param);
    if (rc != 0) {
        for (int i = 0; i < count; ++i) backupobj_release_snapshot(objs[i], 1);
    }
    ZEL_LOG(0, "%s end. ec:%d\n", __func__, rc);
    return rc;
}

int backupobj_sync_bitmap(volume_backup_obj* obj) {
    if (!obj || obj->devnum < 1) return -1;
    for (int i = 0; i < obj->devnum; ++i) {
        snapshot_ctl* ssctl = obj->ssctl[i].get();
        ssctl->raid_info = obj->snapinfo.data();
        // A multi-device btrfs file system is read once, for its first member.
        if (i > 0) ssctl->shared_fs = obj->ssctl[0]->fs;
        if (const int rc = ssctl->sync_snapshot_bitmap_cb(ssctl)) {
            ZEL_LOG(0, "set_exception_bitmap failed\n");
            return rc;
        }
    }

    if (obj->devnum == 1 && g_backupvol_param.session.exclude_files_enable) {
        snapshot_ctl* ssctl = obj->ssctl[0].get();
        // A snapshot that is still mounted, or a working directory not put
        // back, would make the copy inconsistent: the volume fails.
        const int rc = obj->mnt_dev ? exclude_files(ssctl, obj->mnt_dev) : -1;
        if (rc != 0) {
            ZEL_LOG(0, "%s: take snapshot successful but exclude files failed.\n", __func__);
            return rc;
        }
        // Whatever the deletions wrote into the snapshot is read again
        // (nothing changes where nothing was written).
        if (const int refetch = refetch_changed_bitmap_for_snapshot(ssctl->ctl_fd, &obj->volinfo[0], ssctl))
            return refetch;
    }

    const bool server = g_backupvol_param.zel.server_info.host_enable != 0;
    for (int i = 0; i < obj->devnum; ++i) {
        snapshot_ctl* ssctl = obj->ssctl[i].get();
        ::volinfo* info = &obj->volinfo[i];
        const uint64_t blockSize = ssctl->block_size;
        ssctl->used_block_count = get_used_block_count(info, ssctl);
        ssctl->used_estimate_block_count = get_used_estimate_block_count(info, ssctl);
        const uint64_t used = server ? ssctl->used_estimate_block_count : ssctl->used_block_count;
        obj->protected_size += used * blockSize;
        ZEL_LOG(3, "total used size for blkdev(%s)(%s) is %lld\n", ssctl->src_devname, ssctl->src_mountpoint,
                static_cast<long long>(used * blockSize));

        uint64_t toCopy = 0;
        if (obj->backup_type == JOBTYPE_BACKUP_INCREMENTAL) {
            if (const int rc = get_incremental_fs_bitmap(info, ssctl)) return rc;
            const uint64_t changed =
                server ? get_used_estimate_block_count(info, ssctl) : get_used_block_count(info, ssctl);
            toCopy = changed * blockSize;
            obj->vol_replicate_size += toCopy;
        } else {
            toCopy = used * blockSize;
            obj->vol_replicate_size += ssctl->used_estimate_block_count * blockSize;
        }
        obj->src_vol_process_size += toCopy;
        ZEL_LOG(3, "total size to copy for blkdev(%s)(%s) is %lld\n", ssctl->src_devname, ssctl->src_mountpoint,
                static_cast<long long>(toCopy));
    }
    return 0;
}
