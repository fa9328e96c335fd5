// Reading a snapshot block device for the image writers. Every read starts
// at a multiple of 64 KiB. Reads go around the page cache (direct I/O) where
// the device takes it, else through it with the advice that keeps snapshot
// data out of it (no reuse for the whole device, the range just read not
// needed any more). TROV_SNAPSHOT_BUFFERED_IO set in the environment keeps
// to buffered reads.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "trovcpp/unique_fd.h"

// Memory for direct reads: aligned to 4 KiB.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t, FreeDeleter>;
// size bytes aligned to 4 KiB; null when memory is short.
AlignedBytes AllocateAligned(size_t size);

class SnapshotReader {
public:
    // Opens device read-only: true, or false with errno.
    bool Open(const std::string& device);
    // The device's size in bytes.
    uint64_t size() const { return size_; }
    bool direct() const { return direct_.valid(); }

    // Reads length bytes at offset into buf: the bytes read (fewer only
    // where the device ends), or -1 with errno.
    ssize_t Read(uint64_t offset, uint8_t* buf, size_t length);

private:
    ssize_t ReadFrom(int fd, uint64_t offset, uint8_t* buf, size_t length);

    trov::UniqueFd buffered_;
    trov::UniqueFd direct_;
    uint64_t size_ = 0;
};
