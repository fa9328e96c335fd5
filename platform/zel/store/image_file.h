// The image file of a qcow2 image: positional reads and writes, with direct
// I/O (past the page cache) for aligned transfers where the file system
// allows it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "trovcpp/unique_fd.h"

namespace zelstore {

// Alignment of buffers, offsets and lengths of direct transfers.
constexpr size_t kDirectAlign = 4096;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// A zeroed heap buffer aligned for direct I/O.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t size);
    uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    std::unique_ptr<uint8_t, FreeDeleter> data_;
    size_t size_ = 0;
};

class ImageFile {
public:
    // Creates path exclusively for reading and writing. 0, or errno.
    int Create(const std::string& path, bool tryDirect);
    // Opens an existing regular file read-only as a stored file
    // (OpenStoredFile). 0, or errno.
    int OpenRead(const std::string& path);

    // Writes all of buf. 0, or errno (EIO for a short write that made no
    // progress).
    int Write(const void* buf, size_t size, uint64_t offset);
    // Reads up to size bytes; *got receives the bytes read (fewer only at
    // the end of the file). 0, or errno.
    int Read(void* buf, size_t size, uint64_t offset, size_t* got);
    int Sync();
    // The file's size. 0, or errno.
    int Size(uint64_t* size) const;
    void Close();

    bool direct() const { return direct_.valid(); }
    int fd() const { return fd_.get(); }

private:
    bool Aligned(const void* buf, size_t size, uint64_t offset) const;
    int WriteThroughBounce(const void* buf, size_t size, uint64_t offset);

    trov::UniqueFd fd_;
    trov::UniqueFd direct_;
    AlignedBuffer bounce_;  // for direct writes from unaligned memory
};

}  // namespace zelstore
