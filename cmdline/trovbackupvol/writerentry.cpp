// The writers and the image index on a member device's records.
#include "snapshot.h"
#include "verifybackup.h"
#include "volumeimage.h"
#include "volumewriter.h"
#include "zellog.h"

WriterTarget MemberTarget(ZELHandleStruct* handle, const char* mount_point, const volinfo* vol_info,
                          const snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func) {
    WriterTarget target;
    target.handle = handle;
    target.mountPoint = mount_point ? mount_point : "";
    target.device = snapshot_device_path(static_cast<unsigned>(vol_info->trovssbd_minor));
    target.map.bitmap = ssctl->bitmap;
    target.map.bitmapLen = ssctl->bitmap_len;
    target.map.start = ssctl->bitmap_start;
    target.map.end = ssctl->bitmap_end;
    target.map.blockSize = ssctl->block_size;
    // An incremental backup narrowed the bitmap and kept the whole one.
    target.used = target.map;
    if (ssctl->src_bitmap) target.used.bitmap = ssctl->src_bitmap;
    target.unitSize = vol_info->size4bit;
    target.monitor = pMonitor;
    target.progress = progress_func;
    return target;
}

namespace {

bool HaveRecords(const char* func, const volinfo* vol_info, const snapshot_ctl* ssctl) {
    if (vol_info && ssctl) return true;
    ZEL_LOG(0, "%s: no volume or snapshot record.\n", func);
    return false;
}

}  // namespace

int write_volume_to_session(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info, snapshot_ctl* ssctl,
                            JOB_MONITOR* pMonitor, progress_func_t progress_func) {
    if (!HaveRecords(__func__, vol_info, ssctl)) return -1;
    return WriteVolumeSync(MemberTarget(handle, mount_point, vol_info, ssctl, pMonitor, progress_func));
}

int async_write_volume_to_session(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info,
                                  snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func) {
    if (!HaveRecords(__func__, vol_info, ssctl)) return -1;
    return WriteVolumeAsync(MemberTarget(handle, mount_point, vol_info, ssctl, pMonitor, progress_func));
}

int write_volume_to_session_verify(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info,
                                   snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func,
                                   ZelImageHelper* imageHelper) {
    if (!HaveRecords(__func__, vol_info, ssctl)) return -1;
    if (!imageHelper) {
        ZEL_LOG(0, "%s: no parent recovery point.\n", __func__);
        return -1;
    }
    return WriteVolumeVerify(MemberTarget(handle, mount_point, vol_info, ssctl, pMonitor, progress_func),
                             [imageHelper](UINT8* buf, UINT32 size, INT64 offset, UINT32* got) {
                                 return imageHelper->read_data(buf, size, offset, got);
                             });
}

ImageIndexSource IndexSourceOf(const snapshot_ctl* ssctl) {
    ImageIndexSource source;
    source.usedBlockCount = ssctl->used_block_count;
    source.deviceSize = ssctl->src_blkdev_size;
    source.mountPoint = ssctl->src_mountpoint;
    source.deviceName = ssctl->src_devname;
    source.fsType = ssctl->src_fstype;
    source.blockSize = ssctl->block_size;
    source.bitmapLen = ssctl->bitmap_len;
    source.bitmapStart = ssctl->bitmap_start;
    source.bitmapEnd = ssctl->bitmap_end;
    source.bitmap = ssctl->src_bitmap ? ssctl->src_bitmap : ssctl->bitmap;
    source.sessionGuid = ssctl->own_id;
    return source;
}

int set_image_index(ZELHandleStruct* handle, snapshot_ctl* ssctl) {
    if (!ssctl) {
        ZEL_LOG(0, "%s: no snapshot record.\n", __func__);
        return -1;
    }
    return SaveImageIndex(handle, IndexSourceOf(ssctl));
}
