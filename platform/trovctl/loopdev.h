// Loop devices that carry the snapshot copies.
#pragma once

#include <stdint.h>

#include <string>

namespace trovemu {

// Attaches file (read-write, direct I/O asked for) to a free loop device
// other than loop0, with logical blocks of block_size bytes (512 to 4096, a
// power of two; the loop device's physical blocks are as large). Direct I/O
// stays off where the file system holding file has larger sectors. Its
// minor, or 0 with errno.
uint32_t AttachLoop(const std::string& file, uint32_t block_size, bool* direct_io);
// Detaches loop device minor when it still carries file. 0, or an errno.
int DetachLoop(uint32_t minor, const std::string& file);
// True while the loop device is mounted or open exclusively.
bool LoopInUse(uint32_t minor);

// "EBUSY" or "16" as an errno; 0 for an empty or unknown text.
int ParseErrno(const std::string& text);

}  // namespace trovemu
