// Bit operations on used-block bitmaps (bit i in byte i >> 3 under mask
// 1 << (i & 7)), done a 64-bit word at a time.
#pragma once

#include <stdint.h>

namespace trovfs {

inline bool TestBit(const unsigned char* map, uint64_t bit) {
    return (map[bit >> 3] >> (bit & 7)) & 1;
}

inline void PutBit(unsigned char* map, uint64_t bit, bool value) {
    unsigned char mask = (unsigned char)(1u << (bit & 7));
    if (value) {
        map[bit >> 3] |= mask;
    } else {
        map[bit >> 3] &= (unsigned char)~mask;
    }
}

// First bit in [from, limit) whose value is `value`, or limit when there is
// none. Reads no byte at or beyond (limit + 7) / 8.
uint64_t FindBit(const unsigned char* map, uint64_t from, uint64_t limit, bool value);

// Number of consecutive bits equal to `value` from bit `from`, at most max,
// not reaching limit.
uint64_t CountRun(const unsigned char* map, uint64_t from, uint64_t limit, uint64_t max, bool value);

// Sets (value true) or clears count bits from bit `from`.
void SetBits(unsigned char* map, uint64_t from, uint64_t count, bool value);

}  // namespace trovfs
