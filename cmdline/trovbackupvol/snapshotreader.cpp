// Reading a snapshot block device.
#include "snapshotreader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "zellog.h"

namespace {

constexpr size_t kDirectAlign = 4096;

}  // namespace

AlignedBytes AllocateAligned(size_t size) {
    void* p = nullptr;
    if (size == 0 || posix_memalign(&p, kDirectAlign, size) != 0) return nullptr;
    return AlignedBytes(static_cast<uint8_t*>(p));
}

bool SnapshotReader::Open(const std::string& device) {
    buffered_.reset(open(device.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!buffered_) return false;
    const off_t end = lseek(buffered_.get(), 0, SEEK_END);
    if (end < 0) {
        const int err = errno;
        buffered_.reset();
        errno = err;
        return false;
    }
    size_ = static_cast<uint64_t>(end);
    lseek(buffered_.get(), 0, SEEK_SET);
    posix_fadvise(buffered_.get(), 0, 0, POSIX_FADV_NOREUSE);
    if (!getenv("TROV_SNAPSHOT_BUFFERED_IO")) {
        direct_.reset(open(device.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_DIRECT));
        if (!direct_) ZEL_LOG(3, "%s: %s refuses direct reads (%d); reading through the page cache.\n", __func__,
                              device.c_str(), errno);
    }
    return true;
}

ssize_t SnapshotReader::ReadFrom(int fd, uint64_t offset, uint8_t* buf, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buf + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t SnapshotReader::Read(uint64_t offset, uint8_t* buf, size_t length) {
    if (direct_) {
        const ssize_t n = ReadFrom(direct_.get(), offset, buf, length);
        // A length or buffer the device cannot take directly (EINVAL) is
        // read through the page cache instead.
        if (n >= 0 || errno != EINVAL) return n;
    }
    const ssize_t n = ReadFrom(buffered_.get(), offset, buf, length);
    if (n > 0) posix_fadvise(buffered_.get(), static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
    return n;
}
