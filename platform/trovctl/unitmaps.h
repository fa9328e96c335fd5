// The driver's unit bitmaps over the copies: which units differ between two
// copies (shared extents prove a unit unchanged without reading it; other
// units are compared by content or by the hashes taken while copying), and
// the poison pattern of strict mode.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "snapcopy.h"

namespace trovemu {

using Bitmap = std::vector<uint8_t>;

inline bool TestBit(const Bitmap& map, uint64_t bit) { return (map[bit / 8] >> (bit % 8)) & 1; }
inline void SetBit(Bitmap& map, uint64_t bit) { map[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
uint64_t CountBits(const Bitmap& map);

// One side of a comparison: a file holding the content (may be empty) and,
// when there is no file, the hashes of its kHashBlock pieces.
struct CopySide {
    std::string file;
    const Hashes* hashes = nullptr;
};

struct CompareStats {
    uint64_t proven_shared = 0;  // units proven equal by their extents
    uint64_t read = 0;           // units read to compare
};

// Sets, in changed (bitmap_len bytes, cleared first), the bit of every unit
// whose bytes differ between a and b over length bytes. false on a read
// error.
bool ChangedUnits(const CopySide& a, const CopySide& b, int64_t length, uint32_t size4bit, Bitmap* changed,
                  CompareStats* stats);

// Units written through the snapshot since the take: snapshot against the
// pristine side, and poisoned units against the poison pattern.
bool WrittenUnits(const std::string& snapshot, const CopySide& pristine, const Bitmap& poisoned, int64_t length,
                  uint32_t size4bit, Bitmap* written, CompareStats* stats);

// Writes the poison pattern over the given units (through the snapshot
// block device when minor is not 0, else into the file). 0, or an errno.
int PoisonUnits(uint32_t minor, const std::string& snapshot, const std::vector<uint64_t>& units, int64_t length,
                uint32_t size4bit);

}  // namespace trovemu
