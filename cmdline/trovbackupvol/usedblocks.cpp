// The used-block view of the image writers.
#include "usedblocks.h"

#include <string.h>

#include <algorithm>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bitmap words are read little-endian");

namespace {

// The last bit of the bitmap that stands for a block to copy; false when
// none does.
bool LastBit(const UsedBlockMap& map, uint64_t& last) {
    if (!map.bitmap || map.bitmapLen == 0 || map.end < map.start) return false;
    const uint64_t bits = map.bitmapLen >= UINT64_MAX / 8 ? UINT64_MAX : map.bitmapLen * 8;
    last = std::min(map.end - map.start, bits - 1);
    return true;
}

bool BitSet(const uint8_t* bitmap, uint64_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }

}  // namespace

std::string CheckBlockMap(const UsedBlockMap& map) {
    const uint32_t bs = map.blockSize;
    if (bs < 512 || bs > kSpanBytes || (bs & (bs - 1)) != 0)
        return "block size " + std::to_string(bs) + " is not a power of two from 512 to 65536";
    if (map.bitmapLen != 0 && !map.bitmap) return "no bitmap";
    if (map.end != kNoBlock && map.end >= UINT64_MAX / bs) return "last block " + std::to_string(map.end) + " is out of range";
    return {};
}

std::string CheckDriverUnit(uint32_t unit, uint32_t blockSize) {
    if (blockSize == 0 || unit < blockSize || unit % blockSize != 0 || unit > kMaxDriverUnit)
        return "driver unit " + std::to_string(unit) + " is not a whole number of " + std::to_string(blockSize) +
               "-byte blocks up to " + std::to_string(kMaxDriverUnit) + " bytes";
    return {};
}

uint64_t NextUsedBlock(const UsedBlockMap& map, uint64_t from) {
    if (from > map.end) return kNoBlock;
    if (from < map.start) return from;
    uint64_t last = 0;
    if (!LastBit(map, last)) return kNoBlock;
    uint64_t i = from - map.start;
    if (i > last) return kNoBlock;
    const uint8_t* bits = map.bitmap;
    const uint64_t lastByte = last >> 3;
    uint64_t byte = i >> 3;
    auto found = [&](uint64_t bit) { return bit > last ? kNoBlock : map.start + bit; };

    // The rest of the first byte.
    const unsigned head = bits[byte] & (0xFFu << (i & 7));
    if (head) return found(byte * 8 + static_cast<unsigned>(__builtin_ctz(head)));
    ++byte;
    // Whole 64-bit words.
    for (; byte + 8 <= lastByte + 1; byte += 8) {
        uint64_t word;
        memcpy(&word, bits + byte, sizeof word);
        if (word) return found(byte * 8 + static_cast<unsigned>(__builtin_ctzll(word)));
    }
    // The last bytes.
    for (; byte <= lastByte; ++byte) {
        if (bits[byte]) return found(byte * 8 + static_cast<unsigned>(__builtin_ctz(bits[byte])));
    }
    return kNoBlock;
}

uint64_t ZeroFreeBlocks(uint8_t* buf, uint64_t first, uint64_t count, const UsedBlockMap& map) {
    const size_t bs = map.blockSize;
    uint64_t used = 0;
    uint64_t last = 0;
    const bool hasBits = LastBit(map, last);
    uint64_t b = first;
    const uint64_t stop = first + count;
    auto clear = [&](uint64_t block, uint64_t n) { memset(buf + (block - first) * bs, 0, n * bs); };
    for (; b < stop && b < map.start && b <= map.end; ++b) ++used;
    while (b < stop) {
        const uint64_t i = b - map.start;
        if (b > map.end || !hasBits || i > last) {
            clear(b, stop - b);
            break;
        }
        // A whole bitmap byte at once where one fits.
        if ((i & 7) == 0 && i + 7 <= last && b + 8 <= stop) {
            const uint8_t v = map.bitmap[i >> 3];
            if (v == 0xFF) {
                used += 8;
                b += 8;
                continue;
            }
            if (v == 0) {
                clear(b, 8);
                b += 8;
                continue;
            }
        }
        if (BitSet(map.bitmap, i))
            ++used;
        else
            clear(b, 1);
        ++b;
    }
    return used;
}

uint64_t CountUsedBlocks(uint64_t first, uint64_t count, const UsedBlockMap& map) {
    uint64_t used = 0;
    const uint64_t stop = first + count;
    for (uint64_t b = NextUsedBlock(map, first); b != kNoBlock && b < stop; b = NextUsedBlock(map, b + 1)) ++used;
    return used;
}

uint32_t ZeroMemByBitMap(uint8_t* buf, int buf_size, const uint8_t* bitmap, int bitmap_len, int block_size) {
    if (!buf || !bitmap || buf_size <= 0 || bitmap_len <= 0 || block_size <= 0) return 0;
    const uint64_t blocks = static_cast<uint64_t>(buf_size) / static_cast<uint64_t>(block_size);
    if (blocks == 0) return 0;
    UsedBlockMap map;
    map.bitmap = bitmap;
    map.bitmapLen = static_cast<uint64_t>(bitmap_len);
    map.start = 0;
    map.end = blocks - 1;
    map.blockSize = static_cast<uint32_t>(block_size);
    return static_cast<uint32_t>(ZeroFreeBlocks(buf, 0, blocks, map));
}

SpanCursor::SpanCursor(const UsedBlockMap& map, uint32_t maxBytes)
    : map_(map),
      spanBlocks_(SpanBlocks(map)),
      maxBlocks_(std::max<uint64_t>(maxBytes / map.blockSize, SpanBlocks(map))),
      nextUsed_(NextUsedBlock(map, 0)) {}

bool SpanCursor::Next(SpanGroup& group) {
    if (nextUsed_ == kNoBlock) return false;
    const uint64_t first = nextUsed_ / spanBlocks_ * spanBlocks_;
    uint64_t end = first + spanBlocks_;  // first block past the group
    nextUsed_ = NextUsedBlock(map_, end);
    // The next span joins while it holds a used block and the group has room.
    while (nextUsed_ != kNoBlock && nextUsed_ < end + spanBlocks_ && end - first + spanBlocks_ <= maxBlocks_) {
        end += spanBlocks_;
        nextUsed_ = NextUsedBlock(map_, end);
    }
    end = std::min(end, map_.end + 1);
    group.firstBlock = first;
    group.blocks = end - first;
    group.offset = first * map_.blockSize;
    group.length = static_cast<uint32_t>(group.blocks * map_.blockSize);
    return true;
}
