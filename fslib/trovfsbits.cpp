// Word-at-a-time bitmap scanning.

#include "trovfsbits.h"

#include <endian.h>
#include <string.h>

namespace trovfs {
namespace {

// The 64 bits of word w (bits 64w .. 64w + 63), least significant first;
// bytes at or past `bytes` read as zero.
uint64_t LoadWord(const unsigned char* map, uint64_t w, uint64_t bytes) {
    // Word w covers bytes 8w to 8w + 7. When all eight lie inside the map, they are copied in one
    // go, and le64toh puts byte 0 in the low bits on any host, so map bit i lands at bit i % 64 of
    // the word.
    uint64_t offset = w * 8;
    uint64_t word = 0;
    if (offset + 8 <= bytes) {
        memcpy(&word, map + offset, 8);
        return le64toh(word);
    }
    // A partial last word is built byte by byte in the same order and stops at `bytes`. For
    // example, with bytes = 10 and w = 1 it reads map[8] and map[9] into bits 0 to 15, and the
    // rest stay zero.
    for (uint64_t i = 0; offset + i < bytes; ++i) word |= (uint64_t)map[offset + i] << (8 * i);
    return word;
}

}  // namespace

uint64_t FindBit(const unsigned char* map, uint64_t from, uint64_t limit, bool value) {
    if (from >= limit) return limit;
    const uint64_t bytes = (limit + 7) / 8;
    // XOR with all ones turns a search for a zero bit into a search for a one bit, so a single
    // count-trailing-zeros finds either value.
    const uint64_t flip = value ? 0 : ~0ULL;
    uint64_t w = from / 64;
    // The shift clears the bits below `from` in the first word. For example, from = 70 gives w = 1
    // and clears bits 64 to 69.
    uint64_t word = (LoadWord(map, w, bytes) ^ flip) & (~0ULL << (from % 64));
    const uint64_t lastWord = (limit - 1) / 64;
    while (word == 0) {
        if (++w > lastWord) return limit;
        // Bytes past `bytes` read as zero and become ones when searching for zero, and bits in the
        // last byte may lie past limit, so a hit can fall beyond limit.
        word = LoadWord(map, w, bytes) ^ flip;
    }
    uint64_t bit = w * 64 + (uint64_t)__builtin_ctzll(word);
    // Any hit past limit is clamped to limit.
    return bit < limit ? bit : limit;
}

uint64_t CountRun(const unsigned char* map, uint64_t from, uint64_t limit, uint64_t max, bool value) {
    if (from >= limit || max == 0) return 0;
    // The stop is the smaller of limit and from + max, and the comparison avoids overflow in from
    // + max. For example, from = 10, limit = 100, max = 20 gives stop = 30.
    uint64_t stop = limit - from > max ? from + max : limit;
    // The run ends at the first bit of the opposite value. If there is none before stop, FindBit
    // returns stop, so the result never exceeds stop - from.
    return FindBit(map, from, stop, !value) - from;
}

void SetBits(unsigned char* map, uint64_t from, uint64_t count, bool value) {
    uint64_t bit = from;
    uint64_t end = from + count;
    while (bit < end && (bit & 7)) PutBit(map, bit++, value);
    uint64_t wholeBytes = (end - bit) / 8;
    if (wholeBytes) {
        memset(map + bit / 8, value ? 0xFF : 0x00, wholeBytes);
        bit += wholeBytes * 8;
    }
    while (bit < end) PutBit(map, bit++, value);
}

}  // namespace trovfs
