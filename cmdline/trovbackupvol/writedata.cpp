// One run of a snapshot into the volume image, read through a plain
// descriptor and written with one blocking engine call.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "activity.h"
#include "engine_error.h"
#include "volumewriter.h"
#include "zelfilehelp.h"
#include "zellog.h"

int write_data_to_session(ZELHandleStruct* handle, const char* mount_point, INT64 offset, UINT8* buffer,
                          UINT32 buffer_size, int src_fd) {
    static const char* const fn = "write_data_to_session";
    if (!handle || !buffer || src_fd < 0 || offset < 0) {
        ZEL_LOG(0, "%s: invalid arguments.\n", fn);
        return -1;
    }
    if (lseek64(src_fd, offset, SEEK_SET) != offset) {
        const int err = errno;
        ZEL_LOG(0, "%s lseek64 failed: %lld, err=%d\n", fn, static_cast<long long>(offset), err);
        return err != 0 ? err : -1;
    }
    const ssize_t got = readn(src_fd, buffer, static_cast<ssize_t>(buffer_size), 0);
    if (got != static_cast<ssize_t>(buffer_size)) {
        ZEL_LOG(0, "%s readn failed, return:%d, buffer size:%d, offset:%lld\n", fn, static_cast<int>(got),
                static_cast<int>(buffer_size), static_cast<long long>(offset));
        WriteActivityMessage(LOG_TYPE_ERROR, 2008, "BACKUP_READ_SNAPSHOT_FAILED_TXT", mount_point ? mount_point : "");
        return -1;
    }
    // Snapshot data stays out of the page cache.
    const off64_t at = lseek64(src_fd, 0, SEEK_CUR);
    if (at > 0) posix_fadvise(src_fd, 0, at, POSIX_FADV_DONTNEED);
    if (ZELWriteBlockEx(handle, buffer, static_cast<UINT32>(got), offset, 0) != 0) {
        const int code = ZelLastError();
        ZEL_LOG(0, "%s: ZELWriteBlockEx failed at offset:%lld, err=%d\n", fn, static_cast<long long>(offset), code);
        return code;
    }
    return 0;
}
