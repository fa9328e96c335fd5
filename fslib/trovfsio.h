// Reading volumes: whole reads at an offset and the size of a device or
// image file; the reason a reader gives for a failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace trovfs {

// Reads exactly len bytes at offset. False on an error (errno set) or when
// the device ends first (errno 0).
bool ReadExact(int fd, void* buf, size_t len, uint64_t offset);

// Size in bytes of the block device or regular file open on fd; false when
// it cannot be told (errno set).
bool DeviceBytes(int fd, uint64_t* bytes);

// Stores why an operation failed where the caller asked to hear it.
inline void SetWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

}  // namespace trovfs
