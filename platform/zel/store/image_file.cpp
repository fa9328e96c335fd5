// Positional I/O on image files.

#include "store/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/files.h"

namespace zelstore {

AlignedBuffer::AlignedBuffer(size_t size) : size_(size) {
    void* p = nullptr;
    if (size && posix_memalign(&p, kDirectAlign, size) == 0) {
        memset(p, 0, size);
        data_.reset(static_cast<uint8_t*>(p));
    } else {
        size_ = 0;
    }
}

int ImageFile::Create(const std::string& path, bool tryDirect) {
    Close();
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_) return errno;
    if (tryDirect) direct_.reset(open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC | O_NOFOLLOW));
    return 0;
}

int ImageFile::OpenRead(const std::string& path) {
    Close();
    fd_.reset(OpenStoredFile(path));
    return fd_ ? 0 : errno;
}

bool ImageFile::Aligned(const void* buf, size_t size, uint64_t offset) const {
    return direct_.valid() && reinterpret_cast<uintptr_t>(buf) % kDirectAlign == 0 &&
           size % kDirectAlign == 0 && offset % kDirectAlign == 0;
}

namespace {
constexpr size_t kBounceSize = 2u << 20;
}

int ImageFile::WriteThroughBounce(const void* buf, size_t size, uint64_t offset) {
    if (!bounce_) bounce_ = AlignedBuffer(kBounceSize);
    if (!bounce_) return ENOMEM;
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
        size_t piece = size < kBounceSize ? size : kBounceSize;
        memcpy(bounce_.data(), p, piece);
        int rc = Write(bounce_.data(), piece, offset);
        if (rc) return rc;
        p += piece;
        size -= piece;
        offset += piece;
    }
    return 0;
}

int ImageFile::Write(const void* buf, size_t size, uint64_t offset) {
    if (direct_.valid() && size % kDirectAlign == 0 && offset % kDirectAlign == 0 &&
        reinterpret_cast<uintptr_t>(buf) % kDirectAlign != 0)
        return WriteThroughBounce(buf, size, offset);
    int fd = Aligned(buf, size, offset) ? direct_.get() : fd_.get();
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && fd == direct_.get() && errno == EINVAL) {
            // The file system refused this direct transfer: go on buffered.
            direct_.reset();
            fd = fd_.get();
            continue;
        }
        if (n <= 0) return n == 0 ? EIO : errno;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        if (size % kDirectAlign || offset % kDirectAlign) fd = fd_.get();
    }
    return 0;
}

int ImageFile::Read(void* buf, size_t size, uint64_t offset, size_t* got) {
    int fd = Aligned(buf, size, offset) ? direct_.get() : fd_.get();
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && fd == direct_.get() && errno == EINVAL) {
            fd = fd_.get();
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done % kDirectAlign) fd = fd_.get();
    }
    if (got) *got = done;
    return 0;
}

int ImageFile::Sync() {
    if (fd_ && fsync(fd_.get()) != 0) return errno;
    return 0;
}

int ImageFile::Size(uint64_t* size) const {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

void ImageFile::Close() {
    direct_.reset();
    fd_.reset();
}

}  // namespace zelstore
