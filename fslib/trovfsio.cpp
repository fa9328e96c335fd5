// Whole reads and device sizes for the file-system readers.

#include "trovfsio.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovfs {

bool ReadExact(int fd, void* buf, size_t len, uint64_t offset) {
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        // The position must fit the non-negative off_t range, so anything beyond INT64_MAX fails
        // with EINVAL.
        if (offset + done > (uint64_t)INT64_MAX) {
            errno = EINVAL;
            return false;
        }
        ssize_t n = pread(fd, out + done, len - done, (off_t)(offset + done));
        // Interrupted reads are retried, and short reads simply continue the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A zero errno lets the caller tell end-of-file before len apart from an I/O error.
            errno = 0;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool DeviceBytes(int fd, uint64_t* bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // For block devices st_size does not give the capacity, so BLKGETSIZE64 is asked instead.
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) return false;
        *bytes = size;
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        *bytes = (uint64_t)st.st_size;
        return true;
    }
    // Other file types fail with EISDIR for directories and ENOTBLK for everything else.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
    return false;
}

}  // namespace trovfs
