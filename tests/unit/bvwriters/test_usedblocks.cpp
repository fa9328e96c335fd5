// The used-block view of the writers: the bitmap scan, the spans a writer
// reads and the zeroing of free blocks, on bitmaps of the test's own.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "usedblocks.h"

namespace {

struct Bits {
    std::vector<uint8_t> bytes;
    Bits(size_t len, std::initializer_list<uint64_t> set) : bytes(len, 0) {
        for (uint64_t i : set) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    UsedBlockMap Map(uint64_t start, uint64_t end, uint32_t blockSize = 4096) const {
        UsedBlockMap map;
        map.bitmap = bytes.data();
        map.bitmapLen = bytes.size();
        map.start = start;
        map.end = end;
        map.blockSize = blockSize;
        return map;
    }
};

TEST(UsedBlocks, NextUsedBlock) {
    const Bits bits(24, {5, 63, 64, 127, 150, 191});
    const UsedBlockMap map = bits.Map(0, 180);
    struct Case {
        uint64_t from, expected;
    } cases[] = {{0, 5}, {5, 5}, {6, 63}, {64, 64}, {65, 127}, {128, 150}, {151, kNoBlock}, {181, kNoBlock},
                 {UINT64_MAX, kNoBlock}};
    for (const Case& c : cases) EXPECT_EQ(c.expected, NextUsedBlock(map, c.from)) << c.from;
    // Bit 191 lies past the last block; with the end further on, bits past
    // the bitmap's own bytes count as free.
    EXPECT_EQ(191u, NextUsedBlock(bits.Map(0, 191), 151));
    EXPECT_EQ(kNoBlock, NextUsedBlock(bits.Map(0, 100000), 192));
    // Blocks below the start are used; bit i stands for block start + i.
    const UsedBlockMap shifted = bits.Map(1, 181);
    EXPECT_EQ(0u, NextUsedBlock(shifted, 0));
    EXPECT_EQ(6u, NextUsedBlock(shifted, 1));
    EXPECT_EQ(65u, NextUsedBlock(shifted, 65));
    // No bitmap at all.
    UsedBlockMap empty = bits.Map(0, 180);
    empty.bitmapLen = 0;
    EXPECT_EQ(kNoBlock, NextUsedBlock(empty, 0));
}

struct Group {
    uint64_t first, blocks;
    bool operator==(const Group& o) const { return first == o.first && blocks == o.blocks; }
};
std::ostream& operator<<(std::ostream& os, const Group& g) { return os << "{" << g.first << "," << g.blocks << "}"; }

std::vector<Group> Groups(const UsedBlockMap& map, uint32_t maxBytes) {
    std::vector<Group> groups;
    SpanCursor cursor(map, maxBytes);
    SpanGroup g;
    while (cursor.Next(g)) {
        EXPECT_EQ(g.firstBlock * map.blockSize, g.offset);
        EXPECT_EQ(g.blocks * map.blockSize, g.length);
        EXPECT_EQ(0u, g.offset % kSpanBytes);
        groups.push_back({g.firstBlock, g.blocks});
    }
    return groups;
}

TEST(UsedBlocks, SpansOfFourKiBBlocks) {
    // A run of 11 used blocks from the sixth block of a span: the whole span.
    EXPECT_EQ((std::vector<Group>{{0, 16}}), Groups(Bits(64, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}).Map(0, 511), 1 << 20));
    // Spans next to each other join up to the limit; an empty span parts them.
    const Bits bits(64, {1, 20, 40, 64, 200});
    EXPECT_EQ((std::vector<Group>{{0, 48}, {64, 16}, {192, 16}}), Groups(bits.Map(0, 511), 1 << 20));
    EXPECT_EQ((std::vector<Group>{{0, 32}, {32, 16}, {64, 16}, {192, 16}}), Groups(bits.Map(0, 511), 131072));
    EXPECT_EQ((std::vector<Group>{{0, 16}, {16, 16}, {32, 16}, {64, 16}, {192, 16}}), Groups(bits.Map(0, 511), 65536));
    // The last span is cut after the last block: 64 MiB and one block.
    const Bits odd(2049, {0, 16384});
    EXPECT_EQ((std::vector<Group>{{0, 16}, {16384, 1}}), Groups(odd.Map(0, 16384), 1 << 21));
    // A span cut short joins the span before it.
    EXPECT_EQ((std::vector<Group>{{16368, 17}}), Groups(Bits(2049, {16370, 16384}).Map(0, 16384), 1 << 21));
    // Nothing used: no group.
    EXPECT_TRUE(Groups(Bits(64, {}).Map(0, 511), 1 << 20).empty());
}

TEST(UsedBlocks, SpansOfOneKiBBlocksFromBlockOne) {
    // Block 0 lies below the bitmap and is always copied: the first span.
    // Bit 200 stands for block 201, in the fourth span.
    EXPECT_EQ((std::vector<Group>{{0, 64}, {192, 64}}), Groups(Bits(32, {200}).Map(1, 255, 1024), 1 << 20));
    // Bit 63 is block 64, the second span.
    EXPECT_EQ((std::vector<Group>{{0, 128}}), Groups(Bits(32, {63}).Map(1, 255, 1024), 1 << 20));
}

TEST(UsedBlocks, FreeBlocksAreZeroed) {
    const uint32_t bs = 1024;
    const Bits bits(4, {0, 1, 2, 3, 4, 5, 6, 7, 9, 17, 31});
    const UsedBlockMap map = bits.Map(0, 31, bs);
    std::vector<uint8_t> buf(32 * bs, 0xAA);
    EXPECT_EQ(11u, ZeroFreeBlocks(buf.data(), 0, 32, map));
    for (uint64_t b = 0; b < 32; ++b) {
        const bool used = b < 8 || b == 9 || b == 17 || b == 31;
        EXPECT_EQ(used ? 0xAA : 0x00, buf[b * bs]) << b;
        EXPECT_EQ(used ? 0xAA : 0x00, buf[b * bs + bs - 1]) << b;
    }
    // A part of the device, with the blocks below the bitmap's start.
    std::vector<uint8_t> part(4 * bs, 0xAA);
    const Bits first(4, {0});
    EXPECT_EQ(2u, ZeroFreeBlocks(part.data(), 0, 4, first.Map(1, 32, bs)));  // blocks 0 and 1
    EXPECT_EQ(0xAA, part[0]);
    EXPECT_EQ(0xAA, part[bs]);
    EXPECT_EQ(0x00, part[2 * bs]);
    // Blocks past the end are free.
    std::vector<uint8_t> tail(8 * bs, 0xAA);
    EXPECT_EQ(1u, ZeroFreeBlocks(tail.data(), 28, 8, bits.Map(0, 31, bs)));
    EXPECT_EQ(0xAA, tail[3 * bs]);
    EXPECT_EQ(0x00, tail[4 * bs]);
}

TEST(UsedBlocks, ZeroMemByBitMapReadsOnlyItsBytes) {
    const uint32_t bs = 512;
    // Ten blocks: the second bitmap byte is read for its first two bits only.
    const std::vector<uint8_t> bitmap = {0x81, 0x02};
    std::vector<uint8_t> buf(10 * bs, 0x55);
    EXPECT_EQ(3u, ZeroMemByBitMap(buf.data(), static_cast<int>(buf.size()), bitmap.data(), 2, bs));
    for (uint64_t b = 0; b < 10; ++b) EXPECT_EQ(b == 0 || b == 7 || b == 9 ? 0x55 : 0x00, buf[b * bs]) << b;
    const std::vector<uint8_t> full = {0xFF, 0x00};
    std::vector<uint8_t> whole(16 * bs, 0x55);
    EXPECT_EQ(8u, ZeroMemByBitMap(whole.data(), static_cast<int>(whole.size()), full.data(), 2, bs));
    EXPECT_EQ(0x55, whole[7 * bs]);
    EXPECT_EQ(0x00, whole[8 * bs]);
}

TEST(UsedBlocks, CheckBlockMap) {
    const Bits bits(4, {1});
    for (uint32_t bs : {512u, 1024u, 4096u, 65536u}) EXPECT_EQ("", CheckBlockMap(bits.Map(0, 31, bs))) << bs;
    for (uint32_t bs : {0u, 256u, 3000u, 131072u}) EXPECT_NE("", CheckBlockMap(bits.Map(0, 31, bs))) << bs;
    UsedBlockMap none = bits.Map(0, 31);
    none.bitmap = nullptr;
    EXPECT_NE("", CheckBlockMap(none));
}

}  // namespace
