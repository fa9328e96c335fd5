// The used-block view that the image writers copy from: a file system's
// used-block bitmap (or, for an incremental backup, the bitmap narrowed to
// the changed units) with the block numbers it covers, and the 64 KiB spans
// of the device that the writers read.
//
// Block b is used when it lies below `start` (those blocks are always
// copied), or when bit (b - start) of the bitmap is set (bit i is bit i % 8
// of byte i / 8). Blocks past `end`, and bits past the bitmap's own bytes,
// count as free: nothing past the bitmap is ever read.
//
// The device is copied in spans of 65,536 bytes aligned to its start. A
// span is copied when it holds a used block; the span that holds `end` is
// cut after that block.
#pragma once

#include <stdint.h>

#include <string>

struct UsedBlockMap {
    const uint8_t* bitmap = nullptr;
    uint64_t bitmapLen = 0;  // bytes
    uint64_t start = 0;      // block of bit 0
    uint64_t end = 0;        // last block to copy (inclusive)
    uint32_t blockSize = 0;  // bytes per block
};

constexpr uint32_t kSpanBytes = 65536;
constexpr uint64_t kNoBlock = UINT64_MAX;

// Empty when the map can be copied in 64 KiB spans; otherwise why not (a
// block size that is no power of two up to 65,536, say).
std::string CheckBlockMap(const UsedBlockMap& map);

// Blocks per 64 KiB span.
inline uint64_t SpanBlocks(const UsedBlockMap& map) { return kSpanBytes / map.blockSize; }

// The largest driver unit taken: the verify writer holds two windows of it.
constexpr uint32_t kMaxDriverUnit = 64u << 20;

// The one rule for the snapshot driver's unit (size4bit), which every writer
// and the narrowing of an incremental bitmap apply: a whole number of the
// file system's blocks, at most kMaxDriverUnit bytes. Units smaller than a
// span are fine: the writers read whole spans all the same. Empty when the
// unit is taken; otherwise why not.
std::string CheckDriverUnit(uint32_t unit, uint32_t blockSize);

// The unit rounded up to whole spans: the writers' window.
inline uint32_t UnitWindowBytes(uint32_t unit) { return (unit + kSpanBytes - 1) / kSpanBytes * kSpanBytes; }

// The first used block at or after `from` and not past `end`; kNoBlock when
// there is none. The bitmap is scanned a 64-bit word at a time.
uint64_t NextUsedBlock(const UsedBlockMap& map, uint64_t from);

// Clears in buf (the count blocks from block first) every free block;
// returns the number of used blocks among them.
uint64_t ZeroFreeBlocks(uint8_t* buf, uint64_t first, uint64_t count, const UsedBlockMap& map);

// The number of used blocks among the count blocks from block first.
uint64_t CountUsedBlocks(uint64_t first, uint64_t count, const UsedBlockMap& map);

// The classic form over whole bitmap bytes: buf holds the blocks of
// bitmap_len bitmap bytes (8 blocks each), possibly cut short at the end
// (buf_size need not fill the last byte); clears the blocks whose bit is
// clear and returns the number of set bits among the blocks buf holds. No
// bitmap byte past those blocks is read.
uint32_t ZeroMemByBitMap(uint8_t* buf, int buf_size, const uint8_t* bitmap, int bitmap_len, int block_size);

// A run of whole spans that each hold a used block, read and written in
// one piece.
struct SpanGroup {
    uint64_t firstBlock = 0;
    uint64_t blocks = 0;
    uint64_t offset = 0;  // bytes from the device's start
    uint32_t length = 0;  // bytes; the last group ends after block `end`
};

// Walks the device's copied spans in order, grouping consecutive ones up to
// maxBytes (a multiple of 65,536) per group.
class SpanCursor {
public:
    SpanCursor(const UsedBlockMap& map, uint32_t maxBytes);
    // The next group; false when no used block is left.
    bool Next(SpanGroup& group);

private:
    const UsedBlockMap& map_;
    uint64_t spanBlocks_;
    uint64_t maxBlocks_;
    uint64_t nextUsed_;  // the first used block not yet in a group
};
