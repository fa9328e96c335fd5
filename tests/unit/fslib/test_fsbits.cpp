// Word-at-a-time bitmap scanning against a bit-by-bit reference.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "trovfsbits.h"

namespace test_fsbits {

namespace {

// Bit i is bit i % 8 of byte i / 8, least significant first; for example, bit 10 is bit 2 of byte
// 1.
bool RefBit(const std::vector<unsigned char>& map, uint64_t i) { return (map[i >> 3] >> (i & 7)) & 1; }

// Returns the first index in [from, limit) whose bit equals value, or limit when none does.
uint64_t RefFind(const std::vector<unsigned char>& map, uint64_t from, uint64_t limit, bool value) {
    for (uint64_t i = from; i < limit; ++i) {
        if (RefBit(map, i) == value) return i;
    }
    return limit;
}

// A bitmap of exactly (nbits + 7) / 8 bytes, so reading past it trips the
// sanitizers; runs of varied length.
std::vector<unsigned char> RandomMap(std::mt19937& rng, uint64_t nbits) {
    std::vector<unsigned char> map((nbits + 7) / 8);
    bool value = rng() & 1;
    for (uint64_t i = 0; i < nbits;) {
        // Runs are mostly 1 to 9 bits long, and one in four is up to 300 bits, so runs inside a
        // byte and runs spanning whole words both occur.
        uint64_t run = 1 + rng() % (rng() % 4 == 0 ? 300 : 9);
        for (uint64_t j = 0; j < run && i < nbits; ++j, ++i) trovfs::PutBit(map.data(), i, value);
        value = !value;
    }
    return map;
}

TEST(FsBits, FindBitAgreesWithBitByBitScan) {
    std::mt19937 rng(7);
    // Sizes around the 8- and 64-bit boundaries exercise partial bytes and partial words at the
    // map's end.
    for (uint64_t nbits : {1u, 7u, 8u, 63u, 64u, 65u, 127u, 1000u, 4099u}) {
        std::vector<unsigned char> map = RandomMap(rng, nbits);
        for (int probe = 0; probe < 200; ++probe) {
            // from can exceed limit and even nbits. Whenever from >= limit, FindBit must return
            // limit.
            uint64_t from = rng() % (nbits + 2);
            uint64_t limit = rng() % (nbits + 1);
            for (bool value : {false, true}) {
                uint64_t want = from >= limit ? limit : RefFind(map, from, limit, value);
                ASSERT_EQ(want, trovfs::FindBit(map.data(), from, limit, value))
                    << "nbits " << nbits << " from " << from << " limit " << limit << " value " << value;
            }
        }
    }
}

// With bits 3..102 set in a 128-bit map, the run from bit 3 stops at the value change (100), at
// max (10) or at limit 50 (47). The clear run from 103 reaches limit 128, which is 25 bits.
TEST(FsBits, CountRunStopsAtMaxLimitAndValueChange) {
    std::vector<unsigned char> map(16, 0);
    trovfs::SetBits(map.data(), 3, 100, true);  // bits 3..102 set
    EXPECT_EQ(100u, trovfs::CountRun(map.data(), 3, 128, 1000, true));
    EXPECT_EQ(10u, trovfs::CountRun(map.data(), 3, 128, 10, true));
    EXPECT_EQ(47u, trovfs::CountRun(map.data(), 3, 50, 1000, true));
    EXPECT_EQ(0u, trovfs::CountRun(map.data(), 2, 128, 1000, true));
    EXPECT_EQ(3u, trovfs::CountRun(map.data(), 0, 128, 1000, false));
    EXPECT_EQ(0u, trovfs::CountRun(map.data(), 3, 128, 0, true));
    EXPECT_EQ(0u, trovfs::CountRun(map.data(), 128, 128, 5, true));
    EXPECT_EQ(25u, trovfs::CountRun(map.data(), 103, 128, 1000, false));
}

TEST(FsBits, SetBitsTouchesExactlyTheRange) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> map = RandomMap(rng, 512);
        std::vector<unsigned char> before = map;
        uint64_t from = rng() % 512;
        // count keeps from + count at or below 512, so SetBits stays inside the 64-byte map.
        uint64_t count = rng() % (512 - from + 1);
        bool value = rng() & 1;
        trovfs::SetBits(map.data(), from, count, value);
        for (uint64_t i = 0; i < 512; ++i) {
            bool inside = i >= from && i < from + count;
            // Each bit in the range must equal value, and every other bit must match its state
            // before the call.
            ASSERT_EQ(inside ? value : RefBit(before, i), RefBit(map, i)) << i;
        }
    }
}

}  // namespace

}  // namespace test_fsbits
