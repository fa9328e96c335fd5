// Member devices of a btrfs volume: whole-device reads for the parser.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "btrfsparse.h"
#include "trovfsio.h"
#include "zellog.h"

FlatDiskIo::FlatDiskIo(const char* path, int flags) : name_(path) {
    fd_ = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd_ < 0) btrfs_disk_io_fail("Failed to open: %s, errcode: %d\n", path, errno);
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        btrfs_disk_io_fail("Failed to open: %s, errcode: %d\n", path, err);
    }
    capacity_ = (uint64_t)end;
    lseek(fd_, 0, SEEK_SET);
}

FlatDiskIo::~FlatDiskIo() {
    if (fd_ != -1) ::close(fd_);
}

void FlatDiskIo::read(void* buffer, size_t size, off_t offset) {
    if (fd_ >= 0 && offset >= 0 && trovfs::ReadExact(fd_, buffer, size, (uint64_t)offset)) return;
    int err = fd_ < 0 ? EBADF : offset < 0 ? EINVAL : errno;
    if (err != 0) {
        btrfs_disk_io_fail("Failed to read: %s, errcode: %d, offset: %llu size: %llu\n", name_.c_str(), err,
                    (unsigned long long)offset, (unsigned long long)size);
    }
    // The device ends inside the range.
    uint64_t actual = (uint64_t)offset < capacity_ ? capacity_ - (uint64_t)offset : 0;
    btrfs_disk_io_fail("Failed to read: %s, offset: %llu expect: %lld actual: %lld\n", name_.c_str(),
                (unsigned long long)offset, (long long)size, (long long)actual);
}

void FlatDiskIo::close() {
    if (fd_ == -1) return;
    if (::close(fd_) != 0) {
        fd_ = -1;
        btrfs_disk_io_fail("Failed to close: %s, errcode: %d\n", name_.c_str(), errno);
    }
    fd_ = -1;
}

void FlatDiskIo::dropcache() {
    if (fd_ >= 0 && posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        ZEL_LOG(3, "Warning, could not drop caches\n");
    }
}

void FlatDiskIo::prefetch(uint64_t offset, uint64_t size) {
    if (fd_ >= 0 && offset < capacity_) posix_fadvise(fd_, (off_t)offset, (off_t)size, POSIX_FADV_WILLNEED);
}

BtrfsDevice::BtrfsDevice(const char* path, const btrfs_dev_item& item, std::unique_ptr<FlatDiskIo> diskio)
    : name_(path), diskio_(std::move(diskio)), devid_(item.devid), total_bytes_(item.total_bytes) {}

BtrfsDevice::BtrfsDevice(const BtrfsDevice& other)
    : name_(other.name_), devid_(other.devid_), total_bytes_(other.total_bytes_) {}
