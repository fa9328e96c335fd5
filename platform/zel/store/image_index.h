// The stored index record of an image and its used-block bitmap, read from
// a destination that others can write: the record's fields are checked
// against the image's capacity, and the bitmap's length against the
// blocks of the device, before anything is allocated for them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zelstore {

struct StoredIndex {
    std::string record;  // the whole record as stored
    uint64_t usedBlocks = 0;
    uint64_t deviceSize = 0;
    uint16_t blockSize = 0;
    uint32_t bitmapLength = 0;
    uint64_t start = 0, end = 0;  // blocks the bitmap covers (inclusive)
    uint8_t session[16] = {};
    std::vector<uint8_t> bitmap;

    // Whether block b is used: blocks ahead of the bitmap always are.
    bool Used(uint64_t block) const;
    // The blocks the record counts as used: those ahead of the bitmap and
    // the bits set in it.
    uint64_t CountUsed() const;
};

// Reads the index and bitmap of image name in rpDir for an image of
// capacity bytes. 0, or an errno value with the reason in *why (EINVAL for
// a damaged record or bitmap).
int ReadStoredIndex(const std::string& rpDir, const std::string& name, uint64_t capacity, StoredIndex& index,
                    std::string* why);

}  // namespace zelstore
