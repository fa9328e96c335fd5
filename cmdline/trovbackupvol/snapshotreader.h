// Reading a snapshot block device for the image writers. Every read starts
// at a multiple of 64 KiB. Reads go around the page cache (direct I/O) where
// the device takes it, else through it with the advice that keeps snapshot
// data out of it (no reuse for the whole device, the range just read not
// needed any more). TROV_SNAPSHOT_BUFFERED_IO set in the environment keeps
// to buffered reads.
//
// A writer can keep one read in flight while it hands the previous one to
// the engine (Begin, then Collect): a direct read is then submitted as the
// kernel's asynchronous I/O; where that is not available the read happens
// in Collect, as a plain Read.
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
    SnapshotReader() = default;
    ~SnapshotReader();
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;

    // Opens device read-only: true, or false with errno.
    bool Open(const std::string& device);
    // The device's size in bytes.
    uint64_t size() const { return size_; }
    bool direct() const { return direct_.valid(); }
    // The descriptor of plain (page-cache) reads.
    int bufferedFd() const { return buffered_.get(); }

    // Reads length bytes at offset into buf: the bytes read (fewer only
    // where the device ends), or -1 with errno.
    ssize_t Read(uint64_t offset, uint8_t* buf, size_t length);

    // Starts reading length bytes at offset into buf, which must stay
    // untouched until Collect; Collect gives what Read would have given.
    // One read at a time: Begin after a Begin without Collect is refused
    // (Collect then gives -1 with EBUSY). A read still in flight when the
    // reader goes is waited for.
    void Begin(uint64_t offset, uint8_t* buf, size_t length);
    ssize_t Collect();

private:
    ssize_t ReadFrom(int fd, uint64_t offset, uint8_t* buf, size_t length);
    bool Submit();
    ssize_t Reap();

    trov::UniqueFd buffered_;
    trov::UniqueFd direct_;
    uint64_t size_ = 0;

    // The read started by Begin.
    struct Pending {
        bool started = false;    // Begin was called, Collect not yet
        bool submitted = false;  // the kernel has it
        bool refused = false;    // a second Begin
        uint64_t offset = 0;
        uint8_t* buf = nullptr;
        size_t length = 0;
    } pending_;
    unsigned long aio_ = 0;  // the kernel's asynchronous I/O context, 0 while none
    bool aioFailed_ = false;
};
