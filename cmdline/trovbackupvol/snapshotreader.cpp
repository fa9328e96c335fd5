// Reading a snapshot block device.
#include "snapshotreader.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zellog.h"

namespace {

// Reads a snapshot block device by offset, preferring O_DIRECT reads into buffers aligned to
// kDirectAlign and falling back to a page-cache descriptor. Open must succeed first; it sets size_
// and both descriptors. Read works synchronously. Begin and Collect split one read into two calls,
// submitting it through the kernel's asynchronous I/O when a direct descriptor and a context are
// available, so the caller can work while it runs. Only one read can be pending at a time, and
// Collect uses Read to finish whatever the asynchronous read left undone.
constexpr size_t kDirectAlign = 4096;

// The kernel's asynchronous I/O, which the C library does not wrap.
long IoSetup(unsigned n, aio_context_t* ctx) { return syscall(SYS_io_setup, n, ctx); }
long IoDestroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
long IoSubmit(aio_context_t ctx, long n, iocb** cbs) { return syscall(SYS_io_submit, ctx, n, cbs); }
// A null timeout makes io_getevents wait until at least min events have arrived.
long IoGetEvents(aio_context_t ctx, long min, long max, io_event* events) {
    return syscall(SYS_io_getevents, ctx, min, max, events, nullptr);
}

}  // namespace

AlignedBytes AllocateAligned(size_t size) {
    void* p = nullptr;
    // A zero size gives null, as does a failed allocation. The 4096-byte alignment suits O_DIRECT
    // buffers.
    if (size == 0 || posix_memalign(&p, kDirectAlign, size) != 0) return nullptr;
    return AlignedBytes(static_cast<uint8_t*>(p));
}

bool SnapshotReader::Open(const std::string& device) {
    buffered_.reset(open(device.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!buffered_) return false;
    // The end offset of a block device is its size in bytes.
    const off_t end = lseek(buffered_.get(), 0, SEEK_END);
    if (end < 0) {
        // errno is kept across the reset, since its close could change it.
        const int err = errno;
        buffered_.reset();
        errno = err;
        return false;
    }
    size_ = static_cast<uint64_t>(end);
    lseek(buffered_.get(), 0, SEEK_SET);
    posix_fadvise(buffered_.get(), 0, 0, POSIX_FADV_NOREUSE);
    // The variable's presence alone turns direct reads off, whatever its value.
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
        // At the end of the device the count so far is returned, shorter than length. On a
        // 10000-byte device, offset 8192 and length 4096 give 1808.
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
    // Pages just read are dropped, so reading a whole device does not fill the page cache.
    if (n > 0) posix_fadvise(buffered_.get(), static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
    return n;
}

SnapshotReader::~SnapshotReader() {
    // The kernel may still write into the caller's buffer: wait for it.
    if (pending_.submitted) Reap();
    // The context is destroyed only after any pending read has been reaped.
    if (aio_) IoDestroy(aio_);
}

void SnapshotReader::Begin(uint64_t offset, uint8_t* buf, size_t length) {
    // A second Begin before Collect is not queued. The first read goes on, and Collect reports
    // EBUSY.
    if (pending_.started) {
        pending_.refused = true;
        return;
    }
    pending_ = Pending{true, false, false, offset, buf, length};
    // When Submit declines, the read is only recorded, and Collect does it synchronously.
    pending_.submitted = Submit();
}

// Hands the pending read to the kernel: false when it must be read in
// Collect instead (buffered reads, no context, a refused submission).
bool SnapshotReader::Submit() {
    // Buffered reads never use asynchronous I/O, and neither does anything after one failed setup
    // or submission.
    if (!direct_ || aioFailed_) return false;
    if (!aio_) {
        aio_context_t ctx = 0;
        // A context of depth one matches the single pending read.
        if (IoSetup(1, &ctx) != 0) {
            ZEL_LOG(3, "%s: no asynchronous reads (%d); reading one piece at a time.\n", __func__, errno);
            aioFailed_ = true;
            return false;
        }
        aio_ = ctx;
    }
    iocb cb;
    memset(&cb, 0, sizeof cb);
    cb.aio_fildes = static_cast<uint32_t>(direct_.get());
    cb.aio_lio_opcode = IOCB_CMD_PREAD;
    cb.aio_buf = reinterpret_cast<uintptr_t>(pending_.buf);
    cb.aio_nbytes = pending_.length;
    cb.aio_offset = static_cast<int64_t>(pending_.offset);
    iocb* list[1] = {&cb};
    for (;;) {
        if (IoSubmit(aio_, 1, list) == 1) return true;
        // EINTR and EAGAIN are retried; any other error switches to synchronous reads for good.
        if (errno != EINTR && errno != EAGAIN) break;
    }
    ZEL_LOG(3, "%s: asynchronous read refused (%d); reading one piece at a time.\n", __func__, errno);
    aioFailed_ = true;
    return false;
}

// Waits for the submitted read: its byte count, or -1 with errno.
ssize_t SnapshotReader::Reap() {
    // Cleared first, so the destructor never waits again for a read already reaped, even when the
    // wait fails.
    pending_.submitted = false;
    io_event event;
    for (;;) {
        const long n = IoGetEvents(static_cast<aio_context_t>(aio_), 1, 1, &event);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        // Zero events without an error is reported as EIO.
        if (n >= 0) errno = EIO;
        return -1;
    }
    if (event.res < 0) {
        // On failure, res carries a negative errno.
        errno = static_cast<int>(-event.res);
        return -1;
    }
    return static_cast<ssize_t>(event.res);
}

ssize_t SnapshotReader::Collect() {
    if (!pending_.started) {
        errno = EINVAL;
        return -1;
    }
    // pending_ is emptied before any return, so the next Begin can start even after a refused or
    // failed read.
    Pending read = pending_;
    const bool refused = pending_.refused;
    // A refused Collect still waits for the submitted read, since the kernel may still be writing
    // the first buffer.
    ssize_t n = read.submitted ? Reap() : 0;
    pending_ = Pending{};
    if (refused) {
        errno = EBUSY;
        return -1;
    }
    if (!read.submitted) return Read(read.offset, read.buf, read.length);
    // A direct read the device could not take, or one that stopped short
    // before the device's end: Read finishes it.
    if (n < 0 && errno != EINVAL) return -1;
    const size_t done = n < 0 ? 0 : static_cast<size_t>(n);
    // Example: with length 65536 and 16384 bytes read at offset 0 of a larger device, Read fills
    // the remaining 49152 from offset 16384, and the sum is returned.
    if (done == read.length || read.offset + done >= size_) return static_cast<ssize_t>(done);
    const ssize_t rest = Read(read.offset + done, read.buf + done, read.length - done);
    return rest < 0 ? -1 : static_cast<ssize_t>(done + static_cast<size_t>(rest));
}
