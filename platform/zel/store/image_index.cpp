// Reading an image's stored index record and bitmap.

#include "store/image_index.h"

#include <errno.h>
#include <string.h>

#include "libzel.h"
#include "store/files.h"
#include "store/layout.h"

namespace zelstore {

namespace {

template <typename T>
T Field(const std::string& record, size_t offset) {
    T v;
    memcpy(&v, record.data() + offset, sizeof v);
    return v;
}

int Damaged(std::string* why, const std::string& text) {
    if (why) *why = text;
    return EINVAL;
}

}  // namespace

bool StoredIndex::Used(uint64_t block) const {
    if (block < start) return true;
    if (block > end) return false;
    uint64_t bit = block - start;
    return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

uint64_t StoredIndex::CountUsed() const {
    uint64_t used = bitmapLength ? start : 0;
    const uint64_t bits = bitmapLength ? end - start + 1 : 0;
    const uint64_t whole = bits / 8;
    for (uint64_t i = 0; i < whole; ++i) used += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
    for (uint64_t b = whole * 8; b < bits; ++b) used += (bitmap[b / 8] >> (b % 8)) & 1;
    return used;
}

int ReadStoredIndex(const std::string& rpDir, const std::string& name, uint64_t capacity, StoredIndex& index,
                    std::string* why) {
    index = StoredIndex();
    const std::string indexPath = ImageIndexPath(rpDir, name);
    int rc = ReadWholeFile(indexPath, index.record, ZEL_IMAGE_INDEX_SIZE);
    if (rc == EFBIG || (!rc && index.record.size() != ZEL_IMAGE_INDEX_SIZE))
        return Damaged(why, "index record not " + std::to_string(ZEL_IMAGE_INDEX_SIZE) + " bytes");
    if (rc) {
        if (why) *why = "index record: " + ReadProblem(indexPath, rc);
        return rc;
    }
    const std::string& r = index.record;
    index.usedBlocks = Field<uint64_t>(r, ZEL_INDEX_USED_BLOCKS);
    index.deviceSize = Field<uint64_t>(r, ZEL_INDEX_DEVICE_SIZE);
    index.blockSize = Field<uint16_t>(r, ZEL_INDEX_BLOCK_SIZE);
    index.bitmapLength = Field<uint32_t>(r, ZEL_INDEX_BITMAP_LEN);
    index.start = Field<uint64_t>(r, ZEL_INDEX_BITMAP_START);
    index.end = Field<uint64_t>(r, ZEL_INDEX_BITMAP_END);
    memcpy(index.session, r.data() + ZEL_INDEX_SESSION_GUID, 16);
    if (index.deviceSize != capacity)
        return Damaged(why, "index names a device of " + std::to_string(index.deviceSize) + " bytes, the image holds " +
                                std::to_string(capacity));
    if (index.bitmapLength) {
        const uint64_t bs = index.blockSize;
        if (bs < 512 || (bs & (bs - 1)))
            return Damaged(why, "index names a block size of " + std::to_string(bs) + " bytes");
        // A bitmap covers the device's blocks; a file system may round it up
        // to a whole group of blocks (ext: one block of bitmap, at most 64 KiB).
        const uint64_t blocks = capacity / bs + (capacity % bs != 0);
        if (index.end < index.start || index.end - index.start >= 8ull * index.bitmapLength ||
            index.bitmapLength > blocks / 8 + 1 + 65536)
            return Damaged(why, "bitmap of " + std::to_string(index.bitmapLength) + " bytes for blocks " +
                                    std::to_string(index.start) + "-" + std::to_string(index.end) + " of a device of " +
                                    std::to_string(blocks) + " blocks");
    }
    std::string bitmap;
    const std::string bitmapPath = ImageBitmapPath(rpDir, name);
    rc = ReadWholeFile(bitmapPath, bitmap, index.bitmapLength);
    if (rc == EFBIG || (!rc && bitmap.size() != index.bitmapLength))
        return Damaged(why, "bitmap not the " + std::to_string(index.bitmapLength) + " bytes the index says");
    if (rc) {
        if (why) *why = "bitmap: " + ReadProblem(bitmapPath, rc);
        return rc;
    }
    index.bitmap.assign(bitmap.begin(), bitmap.end());
    return 0;
}

}  // namespace zelstore
