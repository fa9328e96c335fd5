// The btrfs parser's pieces on made-up records: chunk checks and the
// mapping of every profile, the union of used ranges, type names, the
// facade's bitmap helpers and the member list of "btrfs filesystem show".
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btrfsparse.h"
#include "trovbtrfs.h"
#include "trovfs.h"

namespace test_btrfs_parse {

using namespace btrfs;

namespace {

constexpr uint64_t K = 1024;
constexpr uint64_t M = 1024 * 1024;

struct StripeSpec {
    uint64_t devid;
    uint64_t offset;
};

// A chunk item as it lies on disk.
std::vector<uint8_t> ChunkBytes(uint64_t length, uint64_t type, std::vector<StripeSpec> stripes,
                                uint64_t stripeLen = 64 * K, uint16_t subStripes = 1) {
    std::vector<uint8_t> bytes(sizeof(btrfs_chunk) + sizeof(btrfs_stripe) * stripes.size());
    auto* c = reinterpret_cast<btrfs_chunk*>(bytes.data());
    c->length = length;
    c->stripe_len = stripeLen;
    c->type = type;
    c->sector_size = 4 * K;
    c->num_stripes = (uint16_t)stripes.size();
    c->sub_stripes = subStripes;
    for (size_t i = 0; i < stripes.size(); ++i) {
        c->stripe[i].devid = stripes[i].devid;
        c->stripe[i].offset = stripes[i].offset;
    }
    return bytes;
}

// The chunk item with one field changed.
std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, const std::function<void(btrfs_chunk&)>& change) {
    change(*reinterpret_cast<btrfs_chunk*>(bytes.data()));
    return bytes;
}

BtrfsChunkMap OneChunk(uint64_t start, const std::vector<uint8_t>& bytes) {
    BtrfsChunkMap map(4 * K, false);
    map.insert(start, bytes.data(), bytes.size());
    return map;
}

std::string Ranges(const btrfs_multi_bio& bio) {
    std::string text;
    for (const btrfs_stripe_io& r : bio) {
        text += std::to_string(r.devid) + ":" + std::to_string(r.physical) + "+" + std::to_string(r.size) + " ";
    }
    return text;
}

std::string ParseError(const std::function<void()>& body) {
    try {
        body();
    } catch (const BtrfsParse::btrfs_parse_exception& e) {
        return e.msg;
    }
    return "";
}

// ---- mapping, per profile ----

struct MapCase {
    const char* name;
    uint64_t type;
    std::vector<StripeSpec> stripes;
    uint16_t subStripes;
    uint64_t offset;  // into the chunk
    uint64_t bytes;
    const char* ranges;
    uint64_t piece;
};

TEST(BtrfsMapLogical, EveryProfileYieldsEveryCopyAtItsPlace) {
    const uint64_t start = 30 * M, len = 8 * M;
    const std::vector<StripeSpec> two = {{1, 100 * M}, {2, 200 * M}};
    const std::vector<StripeSpec> three = {{1, 100 * M}, {2, 200 * M}, {3, 300 * M}};
    const std::vector<StripeSpec> four = {{1, 100 * M}, {2, 200 * M}, {3, 300 * M}, {4, 400 * M}};
    const MapCase cases[] = {
        // single: one piece to the end of the chunk, at stripe offset + offset.
        {"single", kTypeData, {{1, 20 * M}}, 1, 100000, ~0ULL, "1:21071520+8288608 ", 8 * M - 100000},
        // RAID0, 2 stripes: 196,608 bytes in is unit 3, on stripe 1, its second unit.
        {"raid0", kTypeData | kRaid0, two, 1, 196608, ~0ULL, "2:209780736+65536 ", 65536},
        {"raid0_inside_unit", kTypeData | kRaid0, two, 1, 196608 + 5000, 4096, "2:209785736+4096 ", 60536},
        // RAID1: unit 1 starts on stripe 1, then stripe 0; both at the same offset.
        {"raid1_unit1", kTypeData | kRaid1, two, 1, 70000, ~0ULL, "2:209785200+61072 1:104927600+61072 ", 61072},
        {"raid1_unit0", kTypeData | kRaid1, two, 1, 4096, 8192, "1:104861696+8192 2:209719296+8192 ", 61440},
        {"dup", kTypeMetadata | kDup, two, 1, 70000, ~0ULL, "1:104927600+61072 2:209785200+61072 ", 61072},
        {"raid1c3", kTypeData | kRaid1C3, three, 1, 0, 16 * K,
         "1:104857600+16384 2:209715200+16384 3:314572800+16384 ", 65536},
        {"raid1c4", kTypeMetadata | kRaid1C4, four, 1, 65536 * 2 + 512, 512,
         "3:314704384+512 4:419561984+512 1:104989184+512 2:209846784+512 ", 65536 - 512},
        // RAID10, 4 stripes in pairs: unit 3 is pair 1 (stripes 2, 3), row 1.
        {"raid10", kTypeData | kRaid10, four, 2, 3 * 65536 + 10, 100, "3:314638346+100 4:419495946+100 ", 65526},
        // RAID5 on 3 stripes: 2 data stripes; unit 3 is row 1, rotated to stripe 2.
        {"raid5", kTypeData | kRaid5, three, 1, 3 * 65536, 4096, "3:314638336+4096 ", 65536},
        // RAID6 on 4 stripes: 2 data stripes; unit 2 is row 1, rotated to stripe 1.
        {"raid6", kTypeData | kRaid6, four, 1, 2 * 65536, 4096, "2:209780736+4096 ", 65536},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        BtrfsChunkMap map = OneChunk(start, ChunkBytes(len, c.type, c.stripes, 64 * K, c.subStripes));
        btrfs_multi_bio out = {btrfs_stripe_io(1, 2, 3)};
        EXPECT_EQ(c.piece, map.map(start + c.offset, c.bytes, out));
        ASSERT_FALSE(out.empty());
        out.erase(out.begin());  // earlier contents stay in front
        EXPECT_EQ(c.ranges, Ranges(out));
    }
}

TEST(BtrfsMapLogical, RaidZeroExtentIsCutAtEveryUnitAndCoveredOnce) {
    const uint64_t start = 1 * M;
    BtrfsChunkMap map = OneChunk(start, ChunkBytes(8 * M, kTypeData | kRaid0, {{1, 10 * M}, {2, 20 * M}}));
    uint64_t logical = start + 40 * K, left = 200 * K;
    std::vector<uint64_t> pieces;
    btrfs_multi_bio out;
    while (left > 0) {
        uint64_t n = std::min(map.map(logical, left, out), left);
        pieces.push_back(n / K);
        logical += n;
        left -= n;
    }
    EXPECT_EQ((std::vector<uint64_t>{24, 64, 64, 48}), pieces);
    EXPECT_EQ("1:10526720+24576 2:20971520+65536 1:10551296+65536 2:21037056+49152 ", Ranges(out));
}

// The union of the pieces map cuts [logical, logical + bytes) into, a
// piece per stripe unit.
volume_extent_list PieceByPiece(const BtrfsChunkMap& map, uint64_t logical, uint64_t bytes) {
    volume_extent_list sets;
    while (bytes > 0) {
        btrfs_multi_bio out;
        uint64_t n = std::min(map.map(logical, bytes, out), bytes);
        for (const btrfs_stripe_io& r : out) add_stripe_to(sets, r);
        logical += n;
        bytes -= n;
    }
    return sets;
}

std::string SetsText(const volume_extent_list& sets) {
    btrfs_multi_bio all;
    for (const auto& [devid, set] : sets) all.insert(all.end(), set.begin(), set.end());
    return Ranges(all);
}

// An extent is mapped in a step per stripe: one range on each stripe it
// touches, together exactly what the unit-by-unit pieces cover, each byte
// once per copy.
TEST(BtrfsMapExtent, OneRangePerStripeCoversWhatThePiecesCover) {
    struct Profile {
        const char* name;
        uint64_t type;
        std::vector<StripeSpec> stripes;
        uint16_t subStripes;
        uint64_t copies;
    };
    const std::vector<StripeSpec> three = {{1, 100 * M}, {2, 200 * M}, {3, 300 * M}};
    const std::vector<StripeSpec> six = {{1, 100 * M}, {2, 200 * M}, {3, 300 * M},
                                         {4, 400 * M}, {5, 500 * M}, {6, 600 * M}};
    const Profile profiles[] = {
        {"single", kTypeData, {{1, 20 * M}}, 1, 1},
        {"DUP", kTypeMetadata | kDup, {{1, 100 * M}, {1, 200 * M}}, 1, 2},
        {"RAID1", kTypeData | kRaid1, {{1, 100 * M}, {2, 200 * M}}, 1, 2},
        {"RAID1C3", kTypeData | kRaid1C3, three, 1, 3},
        {"RAID0 on two", kTypeData | kRaid0, {{1, 100 * M}, {2, 200 * M}}, 1, 1},
        {"RAID0 on three", kTypeData | kRaid0, three, 1, 1},
        {"RAID0 on six, two on one device", kTypeData | kRaid0,
         {{1, 100 * M}, {2, 200 * M}, {1, 300 * M}, {4, 400 * M}, {5, 500 * M}, {6, 600 * M}}, 1, 1},
        {"RAID10 on four", kTypeData | kRaid10, {{1, 100 * M}, {2, 200 * M}, {3, 300 * M}, {4, 400 * M}}, 2, 2},
        {"RAID10 on six", kTypeData | kRaid10, six, 2, 2},
    };
    const uint64_t start = 30 * M, len = 8 * M + 192 * K;  // the last row of units partly filled
    const std::pair<uint64_t, uint64_t> extents[] = {
        {0, len},         {0, 4 * K},           {40 * K, 200 * K},      {64 * K, 64 * K},
        {60 * K, 8 * K},  {100 * K, 200 * K},   {len - 4 * K, 4 * K},   {len - 300 * K, 300 * K},
        {192 * K, 384 * K}, {M + 12 * K, 3 * M + 100 * K}, {5 * K, 1}, {len - 1, 1},
    };
    for (const Profile& p : profiles) {
        BtrfsChunkMap map = OneChunk(start, ChunkBytes(len, p.type, p.stripes, 64 * K, p.subStripes));
        for (auto [offset, bytes] : extents) {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(offset) + " of " + std::to_string(bytes));
            btrfs_multi_bio out;
            map.map_extent(start + offset, bytes, out);
            EXPECT_LE(out.size(), p.stripes.size());
            volume_extent_list sets;
            uint64_t total = 0;
            for (const btrfs_stripe_io& r : out) {
                EXPECT_NE(0u, r.size);
                EXPECT_EQ(r.size, add_stripe_to(sets, r));  // no byte twice
                total += r.size;
            }
            EXPECT_EQ(bytes * p.copies, total);
            EXPECT_EQ(SetsText(PieceByPiece(map, start + offset, bytes)), SetsText(sets));
        }
    }
}

// However long, an extent costs a step per stripe: a tebibyte of RAID0
// over three stripes is three ranges, the first stripe holding the one
// unit left over.
TEST(BtrfsMapExtent, ATebibyteIsOneRangePerStripe) {
    const uint64_t T = 1ULL << 40, unit = 64 * K, rows = (T / unit) / 3;
    BtrfsChunkMap raid0 = OneChunk(4 * M, ChunkBytes(T, kTypeData | kRaid0, {{1, M}, {2, M}, {3, M}}));
    btrfs_multi_bio out;
    raid0.map_extent(4 * M, T, out);
    EXPECT_EQ("1:1048576+" + std::to_string((rows + 1) * unit) + " 2:1048576+" + std::to_string(rows * unit) +
                  " 3:1048576+" + std::to_string(rows * unit) + " ",
              Ranges(out));
    BtrfsChunkMap dup = OneChunk(4 * M, ChunkBytes(T, kTypeMetadata | kDup, {{1, M}, {1, M + T}}));
    out.clear();
    dup.map_extent(4 * M + 64 * K, T - 128 * K, out);
    EXPECT_EQ("1:1114112+1099511496704 1:1099512741888+1099511496704 ", Ranges(out));
}

TEST(BtrfsMapExtent, RefusesWhatItCannotMap) {
    BtrfsChunkMap map(4 * K, false);
    auto single = ChunkBytes(M, kTypeData, {{1, 0}});
    auto raid5 = ChunkBytes(M, kTypeData | kRaid5, {{1, 0}, {2, 0}, {3, 0}});
    auto raid6 = ChunkBytes(M, kTypeData | kRaid6, {{1, 0}, {2, 0}, {3, 0}});
    map.insert(4 * M, single.data(), single.size());
    map.insert(8 * M, raid5.data(), raid5.size());
    map.insert(12 * M, raid6.data(), raid6.size());
    btrfs_multi_bio out;
    EXPECT_EQ("extent at 4198400 of 1048576 bytes runs past the end of its chunk at 4194304 of 1048576 bytes\n",
              ParseError([&] { map.map_extent(4 * M + 4 * K, M, out); }));
    EXPECT_EQ("failed to find chunk for: 6291456\n", ParseError([&] { map.map_extent(6 * M, 4 * K, out); }));
    EXPECT_EQ("extent at 8388608 lies in a DATA|RAID5 chunk, whose parity is not mapped\n",
              ParseError([&] { map.map_extent(8 * M, 4 * K, out); }));
    EXPECT_NE("", ParseError([&] { map.map_extent(12 * M, 4 * K, out); }));
    EXPECT_TRUE(out.empty());
    map.map_extent(4 * M, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(BtrfsMapLogical, AddressOutsideEveryChunkIsAnError) {
    BtrfsChunkMap map = OneChunk(1 * M, ChunkBytes(1 * M, kTypeData, {{1, 0}}));
    btrfs_multi_bio out;
    EXPECT_EQ("failed to find chunk for: 2097152\n", ParseError([&] { map.map(2 * M, 1, out); }));
    EXPECT_EQ("failed to find chunk for: 4096\n", ParseError([&] { map.map(4096, 1, out); }));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(nullptr, map.search(2 * M, nullptr));
    uint64_t found = 0;
    ASSERT_NE(nullptr, map.search(2 * M - 1, &found));
    EXPECT_EQ(1 * M, found);
}

TEST(BtrfsChunkMap, RefusesChunksThatCannotBeMapped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t cut;  // bytes dropped from the end of the item
        const char* message;
        uint64_t start = 4 * M;
    };
    const std::vector<StripeSpec> one = {{1, 0}};
    const std::vector<StripeSpec> two = {{1, 0}, {2, 0}};
    const std::vector<StripeSpec> three = {{1, 0}, {2, 0}, {3, 0}};
    const std::vector<StripeSpec> dup = {{1, 0}, {1, 4 * M}};
    Case cases[] = {
        {"no stripes", ChunkBytes(M, kTypeData, {}), 0, "has no stripes"},
        {"stripe_len 0", ChunkBytes(M, kTypeData, one, 0), 0, "stripe_len 0"},
        // The kernel knows one stripe length: a unit of a byte, or a few,
        // would cut every extent into a piece per byte.
        {"stripe_len 1", ChunkBytes(M, kTypeMetadata | kDup, dup, 1), 0, "has stripe_len 1, not 65536"},
        {"stripe_len 3", ChunkBytes(M, kTypeMetadata | kDup, dup, 3), 0, "has stripe_len 3, not 65536"},
        {"stripe_len 2^40", ChunkBytes(M, kTypeData | kRaid0, two, 1ULL << 40), 0, "has stripe_len 1099511627776"},
        {"stripe_len 32 KiB", ChunkBytes(M, kTypeData | kRaid0, two, 32 * K), 0, "has stripe_len 32768"},
        {"length 0", ChunkBytes(0, kTypeData, one), 0, "impossible length"},
        {"wraps", ChunkBytes(~0ULL - 100, kTypeData, one), 0, "impossible length"},
        {"wraps, whole sectors", ChunkBytes(1ULL << 47, kTypeData, one), 0, "impossible length", ~0ULL - M + 1},
        {"length not whole sectors", ChunkBytes(M + 512, kTypeData, one), 0, "impossible length 1049088"},
        {"length of 2^32 stripe units", ChunkBytes(0xffffffffULL << 16, kTypeData, one), 0, "impossible length"},
        {"start not on a sector", ChunkBytes(M, kTypeData, one), 0, "does not start on a sector of 4096 bytes",
         4 * M + 512},
        {"sector size 512", Changed(ChunkBytes(M, kTypeData, one), [](btrfs_chunk& c) { c.sector_size = 512; }), 0,
         "has sector size 512, the volume 4096"},
        {"stripe not on a sector", ChunkBytes(M, kTypeData, {{1, 4 * K + 512}}), 0,
         "stripe 0 of chunk at 4194304 lies at 4608, not on a sector"},
        {"short item", ChunkBytes(M, kTypeData | kRaid1, two), 1, "announces 2 stripes"},
        {"shorter than a chunk", ChunkBytes(M, kTypeData, one), 40, "less than a chunk"},
        {"unknown type bit", ChunkBytes(M, kTypeData | 0x800, one), 0, "unknown type bits 0x800"},
        {"high type bit", ChunkBytes(M, kTypeData | (1ULL << 48), one), 0, "unknown type bits"},
        {"two profiles", ChunkBytes(M, kTypeData | kRaid0 | kRaid1, two), 0, "several profiles"},
        {"no group type", ChunkBytes(M, kRaid1, two), 0, "neither data nor metadata"},
        {"system and metadata", ChunkBytes(M, kTypeSystem | kTypeMetadata | kDup, dup), 0,
         "a system chunk that also holds data or metadata"},
        {"data and metadata, not mixed", ChunkBytes(M, kTypeData | kTypeMetadata, one), 0, "does not mix them"},
        // As many stripes as the profile has copies, and no more where the
        // count is fixed.
        {"single on two stripes", ChunkBytes(M, kTypeData, two), 0, "DATA chunk at 4194304 has 2 stripes"},
        {"DUP on one stripe", ChunkBytes(M, kTypeMetadata | kDup, one), 0, "METADATA|DUP chunk at 4194304 has 1 stripes"},
        {"DUP on three stripes", ChunkBytes(M, kTypeMetadata | kDup, three), 0, "has 3 stripes"},
        {"RAID1 on one stripe", ChunkBytes(M, kTypeData | kRaid1, one), 0, "DATA|RAID1 chunk at 4194304 has 1 stripes"},
        {"RAID1C3 on two stripes", ChunkBytes(M, kTypeData | kRaid1C3, two), 0, "has 2 stripes"},
        {"RAID1C4 on three stripes", ChunkBytes(M, kTypeData | kRaid1C4, three), 0, "has 3 stripes"},
        {"raid10 sub_stripes 0", ChunkBytes(M, kTypeData | kRaid10, two, 64 * K, 0), 0, "sub-stripes"},
        {"raid10 sub_stripes 3", ChunkBytes(M, kTypeData | kRaid10, three, 64 * K, 3), 0, "3 stripes and 3 sub-stripes"},
        {"raid10 too few stripes", ChunkBytes(M, kTypeData | kRaid10, one, 64 * K, 2), 0, "sub-stripes"},
        {"raid5 one stripe", ChunkBytes(M, kTypeData | kRaid5, one), 0, "DATA|RAID5 chunk at 4194304 has 1 stripes"},
        {"raid6 two stripes", ChunkBytes(M, kTypeData | kRaid6, two), 0, "DATA|RAID6 chunk at 4194304 has 2 stripes"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtrfsChunkMap map(4 * K, false);
        std::string msg = ParseError([&] { map.insert(c.start, c.bytes.data(), c.bytes.size() - c.cut); });
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
        EXPECT_TRUE(map.empty());
    }
}

// What mounted volumes have passes: every profile with its stripes, data
// and metadata together on a mixed volume, 64 KiB sectors, the longest
// chunk the kernel allows.
TEST(BtrfsChunkMap, TakesWhatAMountedVolumeHas) {
    struct Case {
        const char* name;
        uint32_t sectorsize;
        bool mixed;
        std::vector<uint8_t> bytes;
    };
    const std::vector<StripeSpec> two = {{1, 0}, {2, 0}};
    const std::vector<StripeSpec> four = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    const Case cases[] = {
        {"single", 4 * K, false, ChunkBytes(M, kTypeData, {{1, 0}})},
        {"system DUP", 4 * K, false, ChunkBytes(M, kTypeSystem | kDup, {{1, 0}, {1, M}})},
        {"RAID0 on one stripe", 4 * K, false, ChunkBytes(M, kTypeData | kRaid0, {{1, 0}})},
        {"RAID1C4", 4 * K, false, ChunkBytes(M, kTypeMetadata | kRaid1C4, four)},
        {"RAID10 on two", 4 * K, false, ChunkBytes(M, kTypeData | kRaid10, two, 64 * K, 2)},
        {"RAID5 on two", 4 * K, false, ChunkBytes(M, kTypeData | kRaid5, two)},
        {"mixed", 4 * K, true, ChunkBytes(M, kTypeData | kTypeMetadata, {{1, 0}})},
        {"64 KiB sectors", 64 * K, false,
         Changed(ChunkBytes(M, kTypeData, {{1, 64 * K}}), [](btrfs_chunk& c) { c.sector_size = 64 * K; })},
        {"longest", 4 * K, false, ChunkBytes((0xffffffffULL << 16) - 4 * K, kTypeData, {{1, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtrfsChunkMap map(c.sectorsize, c.mixed);
        EXPECT_EQ("", ParseError([&] { map.insert(4 * M, c.bytes.data(), c.bytes.size()); }));
        EXPECT_EQ(1u, map.size());
    }
}

TEST(BtrfsChunkMap, OverlapsRefusedAndRefusedProfilesFound) {
    BtrfsChunkMap map(4 * K, false);
    auto single = ChunkBytes(2 * M, kTypeData, {{1, 0}});
    auto raid10 = ChunkBytes(M, kTypeData | kRaid10, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 64 * K, 2);
    auto raid5 = ChunkBytes(M, kTypeMetadata | kRaid5, {{1, 0}, {2, 0}, {3, 0}});
    map.insert(10 * M, single.data(), single.size());
    EXPECT_EQ(0, map.first_refused_type());
    map.insert(30 * M, raid5.data(), raid5.size());
    map.insert(20 * M, raid10.data(), raid10.size());
    EXPECT_EQ(0x41, map.first_refused_type());  // the lowest logical start first
    const std::map<uint64_t, uint64_t> four = {{1, 100 * M}, {2, 100 * M}, {3, 100 * M}, {4, 100 * M}};
    EXPECT_NO_THROW(map.check_on_devices(four));
    EXPECT_NE(std::string::npos,
              ParseError([&] { map.check_on_devices({{1, 100 * M}, {2, 100 * M}, {3, 100 * M}}); })
                  .find("device 4, which is not among the 3 devices given"));
    EXPECT_NO_THROW(map.check_disjoint());
    map.insert(11 * M, single.data(), single.size());
    EXPECT_NE(std::string::npos, ParseError([&] { map.check_disjoint(); }).find("overlaps"));
    // An entry at the same start is replaced.
    map.insert(11 * M, raid5.data(), raid5.size());
    EXPECT_NE(std::string::npos, ParseError([&] { map.check_disjoint(); }).find("overlaps"));
}

// Each stripe of a chunk reaches as far on its device as the profile
// spreads the chunk's length: a device that ends one byte short refuses it.
TEST(BtrfsChunkMap, EveryStripeMustFitItsDevice) {
    struct Case {
        const char* name;
        uint64_t length;
        uint64_t type;
        std::vector<StripeSpec> stripes;
        uint16_t subStripes;
        uint64_t reach;  // bytes each stripe needs from its offset
    } cases[] = {
        {"single", 2 * M, kTypeData, {{1, M}}, 1, 2 * M},
        {"single, not whole stripes", 100 * K, kTypeData, {{1, 0}}, 1, 100 * K},
        {"DUP", 2 * M, kTypeMetadata | kDup, {{1, 0}, {1, 4 * M}}, 1, 2 * M},
        {"RAID1", 2 * M, kTypeData | kRaid1, {{1, 0}, {2, 0}}, 1, 2 * M},
        {"RAID0", 2 * M, kTypeData | kRaid0, {{1, 0}, {2, 0}}, 1, M},
        {"RAID0, a partial last row", 192 * K, kTypeData | kRaid0, {{1, 0}, {2, 0}}, 1, 128 * K},
        {"RAID10", 2 * M, kTypeData | kRaid10, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 2, M},
        {"RAID5", 2 * M, kTypeData | kRaid5, {{1, 0}, {2, 0}, {3, 0}}, 1, M},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtrfsChunkMap map = OneChunk(4 * M, ChunkBytes(c.length, c.type, c.stripes, 64 * K, c.subStripes));
        std::map<uint64_t, uint64_t> exact, short1;
        for (const StripeSpec& s : c.stripes) {
            exact[s.devid] = std::max(exact[s.devid], s.offset + c.reach);
            short1[s.devid] = exact[s.devid];
        }
        EXPECT_NO_THROW(map.check_on_devices(exact));
        const StripeSpec& last = c.stripes.back();
        short1[last.devid] = last.offset + c.reach - 1;
        EXPECT_NE(std::string::npos, ParseError([&] { map.check_on_devices(short1); }).find("which holds"));
    }
    // A chunk far larger than any device, as a crafted item holds it.
    BtrfsChunkMap huge = OneChunk(4 * M, ChunkBytes(1ULL << 47, kTypeData | kRaid0, {{1, 0}, {2, 0}}));
    EXPECT_NE(std::string::npos, ParseError([&] { huge.check_on_devices({{1, 1ULL << 30}, {2, 1ULL << 30}}); })
                                     .find("chunk at 4194304 of 140737488355328 bytes needs 70368744177664 bytes"));
    // An offset past the device's end.
    BtrfsChunkMap beyond = OneChunk(4 * M, ChunkBytes(M, kTypeData, {{1, ~0ULL << 12}}));
    EXPECT_NE(std::string::npos, ParseError([&] { beyond.check_on_devices({{1, 1ULL << 30}}); }).find("which holds"));
}

// ---- the used ranges of a device ----

TEST(BtrfsExtentSets, RangesJoinIntoTheirUnion) {
    struct Case {
        const char* name;
        std::vector<btrfs_stripe_io> added;
        std::vector<std::pair<uint64_t, uint64_t>> result;
        uint64_t used;
    };
    const Case cases[] = {
        {"continues", {{0, 4096, 1}, {4096, 4096, 1}}, {{0, 8192}}, 8192},
        {"same start, larger", {{0, 4096, 1}, {0, 8192, 1}}, {{0, 8192}}, 8192},
        {"same start, smaller", {{0, 8192, 1}, {0, 4096, 1}}, {{0, 8192}}, 8192},
        {"starts inside", {{0, 8192, 1}, {4096, 8192, 1}}, {{0, 12288}}, 12288},
        {"inside", {{0, 16384, 1}, {4096, 4096, 1}}, {{0, 16384}}, 16384},
        {"overlaps successor", {{8192, 8192, 1}, {4096, 8192, 1}}, {{4096, 12288}}, 12288},
        {"swallows several", {{0, 4096, 1}, {8192, 4096, 1}, {20000, 100, 1}, {2048, 20000, 1}}, {{0, 22048}}, 22048},
        {"touches successor", {{8192, 4096, 1}, {4096, 4096, 1}}, {{4096, 8192}}, 8192},
        {"apart", {{0, 4096, 1}, {8192, 4096, 1}}, {{0, 4096}, {8192, 4096}}, 8192},
        {"empty", {{4096, 0, 1}}, {}, 0},
        {"other device", {{0, 4096, 1}, {0, 4096, 2}}, {{0, 4096}}, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volume_extent_list sets;
        uint64_t used = 0;
        for (const btrfs_stripe_io& s : c.added) used += add_stripe_to(sets, s);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const btrfs_stripe_io& s : sets[1]) got.push_back({s.physical, s.size});
        EXPECT_EQ(c.result, got);
        EXPECT_EQ(c.used, used);
    }
}

TEST(BtrfsTypes, NamesAndSizes) {
    const std::pair<uint64_t, const char*> names[] = {
        {0x11, "DATA|RAID1"},    {0x24, "METADATA|DUP"},     {0x22, "SYSTEM|DUP"},
        {0x5, "DATA|METADATA"},  {0x1, "DATA"},              {0x41, "DATA|RAID10"},
        {0x81, "DATA|RAID5"},    {0x104, "METADATA|RAID6"},  {0x201, "DATA|RAID1C3"},
        {0x402, "SYSTEM|RAID1C4"}, {0x9, "DATA|RAID0"},      {0x6, "METADATASYSTEM"},
    };
    for (auto [type, name] : names) EXPECT_EQ(name, get_chunk_type_string(type)) << type;
    EXPECT_EQ(65536u, btrfs_sb_offset(0));
    EXPECT_EQ(67108864u, btrfs_sb_offset(1));
    EXPECT_EQ(274877906944ULL, btrfs_sb_offset(2));
    const uint8_t uuid[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xff};
    EXPECT_EQ("deadbeef-0001-0203-0405-060708090aff", str_uuid(uuid));
}

// ---- bitmaps ----

TEST(BtrfsBitmaps, ConvertAndMerge) {
    // 4 KiB sectors into 64 KiB units: 16 sectors (two bytes) per unit.
    std::vector<uint8_t> fine(8, 0);
    fine[0] = 0x01;  // unit 0: one used sector
    fine[5] = 0x80;  // unit 2: its last sector
    std::vector<uint8_t> units = {0xff};
    units[0] &= (uint8_t)~0x04;  // unit 2 clear although its sector is used
    EXPECT_EQ(0, convert_and_merge_bitmap(fine.data(), fine.size(), 4096, units.data(), units.size(), 65536));
    // Units 0 and 2 used; 1 and 3 free; 4 to 7 lie past the fine bitmap and keep their bits.
    EXPECT_EQ(0xf5, units[0]);

    // A unit the fine bitmap covers only in part keeps its bit unless a
    // covered sector is used; nothing past the fine bitmap is read.
    std::vector<uint8_t> shortFine = {0x00, 0x00, 0x00};  // 24 sectors: unit 0 whole, unit 1 half
    std::vector<uint8_t> few = {0x03};
    EXPECT_EQ(0, convert_and_merge_bitmap(shortFine.data(), shortFine.size(), 4096, few.data(), few.size(), 65536));
    EXPECT_EQ(0x02, few[0]);
    shortFine[2] = 0x10;
    few[0] = 0x00;
    EXPECT_EQ(0, convert_and_merge_bitmap(shortFine.data(), shortFine.size(), 4096, few.data(), few.size(), 65536));
    EXPECT_EQ(0x02, few[0]);

    // Equal sizes copy the fine bitmap; unusable sizes are refused.
    std::vector<uint8_t> same = {0xff, 0xff};
    std::vector<uint8_t> pattern = {0x5a, 0x0f};
    EXPECT_EQ(0, convert_and_merge_bitmap(pattern.data(), 2, 65536, same.data(), 2, 65536));
    EXPECT_EQ(pattern, same);
    EXPECT_EQ(-1, convert_and_merge_bitmap(fine.data(), fine.size(), 4096, units.data(), 1, 6144));
    EXPECT_EQ(-1, convert_and_merge_bitmap(fine.data(), fine.size(), 4096, units.data(), 1, 0));
    EXPECT_EQ(-1, convert_and_merge_bitmap(fine.data(), fine.size(), 0, units.data(), 1, 65536));
    EXPECT_EQ(-1, convert_and_merge_bitmap(nullptr, 0, 4096, units.data(), 1, 65536));
}

TEST(BtrfsBitmaps, SuperblockUnitsRoundUp) {
    struct Case {
        uint32_t blocksize;
        uint32_t len;
        std::vector<uint8_t> expected;
    } cases[] = {
        {4096, 4, {0xff, 0xff, 0x00, 0x00}},
        {65536, 2, {0x01, 0x00}},
        {131072, 2, {0x01, 0x00}},  // the first 64 KiB lies in the first unit
        {24576, 2, {0x07, 0x00}},
        {512, 16, std::vector<uint8_t>(16, 0xff)},  // exactly the 128 units of 64 KiB
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bits(c.len, 0);
        EXPECT_EQ(0, btrfs_fs_set_superblock_bitmap(bits.data(), c.len, c.blocksize));
        EXPECT_EQ(c.expected, bits) << c.blocksize;
    }
    // A bitmap too short for the first 64 KiB, or none, or no block size:
    // refused, nothing written.
    struct Refused {
        uint32_t blocksize;
        uint32_t len;
    } refused[] = {{512, 15}, {512, 4}, {4096, 1}, {4096, 0}, {65536, 0}, {131072, 0}, {0, 1}};
    for (const Refused& r : refused) {
        std::vector<uint8_t> bits(16, 0);
        EXPECT_EQ(-1, btrfs_fs_set_superblock_bitmap(bits.data(), r.len, r.blocksize)) << r.blocksize << " " << r.len;
        EXPECT_EQ(std::vector<uint8_t>(16, 0), bits) << r.blocksize << " " << r.len;
    }
}

TEST(BtrfsBitmaps, TestBlockCountsUsedRuns) {
    std::vector<uint8_t> bits = {0x1f, 0x00, 0xff};  // blocks 0-4 used, 16-23 used
    btrfs_fs fs{};
    fs.bitmap_ptr = bits.data();
    fs.bitmap_end = 19;  // blocks 20-23 lie past the file system
    EXPECT_EQ(5, btrfs_test_bitmap_block(&fs, 0, 10));
    EXPECT_EQ(2, btrfs_test_bitmap_block(&fs, 3, 10));
    EXPECT_EQ(3, btrfs_test_bitmap_block(&fs, 0, 3));
    EXPECT_EQ(0, btrfs_test_bitmap_block(&fs, 5, 10));
    EXPECT_EQ(0, btrfs_test_bitmap_block(&fs, 0, 0));
    EXPECT_EQ(0, btrfs_test_bitmap_block(&fs, 0, -4));
    EXPECT_EQ(4, btrfs_test_bitmap_block(&fs, 16, 100));
    EXPECT_EQ(0, btrfs_test_bitmap_block(&fs, 20, 1));
    EXPECT_EQ(0, btrfs_test_bitmap_block(&fs, ~0ULL, 1));
    fs.bitmap_ptr = nullptr;
    EXPECT_EQ(-1, btrfs_test_bitmap_block(&fs, 0, 1));
    EXPECT_EQ(-1, btrfs_test_bitmap_block(nullptr, 0, 1));
    EXPECT_EQ(-1, btrfs_fs_get_bitmap(nullptr));
    EXPECT_EQ(0, btrfs_fs_close(nullptr));
    btrfs_dev_info none{};
    EXPECT_EQ(nullptr, btrfs_fs_open_raid(&none, 0, "x"));
    EXPECT_EQ(nullptr, btrfs_fs_open_raid(nullptr, 1, "x"));
    EXPECT_EQ(nullptr, btrfs_fs_open_raid((void*)nullptr, "x"));
}

// ---- the member list ----

TEST(BtrfsDeviceList, ParsesTheToolsLines) {
    const std::string header =
        "Label: none  uuid: d8748c1c-192d-45c1-a187-05157c7586f2\n"
        "\tTotal devices 3 FS bytes used 144.00KiB\n";
    const std::string line1 = "\tdevid    1 size 300.00MiB used 104.00MiB path /dev/loop0\n";
    const std::string line2 = "\tdevid    2 size 300.00MiB used 104.00MiB path /dev/my disk; 'x'\n";
    const std::string line3 = "\tdevid   12 size 300.00MiB used 104.00MiB path /dev/loop2\n";
    const std::string longPath(127, 'p');
    struct Case {
        const char* name;
        std::string text;
        int buf_cnt;
        int rc;
        std::vector<std::pair<int, std::string>> filled;
    };
    const Case cases[] = {
        {"three", header + line1 + line2 + line3 + "\n", 3, 0,
         {{1, "/dev/loop0"}, {2, "/dev/my disk; 'x'"}, {12, "/dev/loop2"}}},
        {"three with room for two", header + line1 + line2 + line3, 2, -12, {{1, "/dev/loop0"}, {2, "/dev/my disk; 'x'"}}},
        {"fewer than asked", header + line1 + line2, 3, -1, {}},
        {"some missing", header + line1 + line2 + "\t*** Some devices missing\n", 3, -1, {}},
        {"missing member", header + line1 + "\tdevid    2 size 0 used 0 path <missing disk>\n", 2, -1, {}},
        {"marked missing", header + line1 + "\tdevid    2 size 0 used 0 path /dev/loop9 MISSING\n", 2, -1, {}},
        {"no path", header + "\tdevid    1 size 300.00MiB used 104.00MiB\n", 1, -1, {}},
        {"no devid", header + "\tdevid size 300.00MiB used 104.00MiB path /dev/loop0\n", 1, -1, {}},
        {"path too long", header + "\tdevid 1 size 1 used 1 path /" + longPath + "\n", 1, -1, {}},
        {"longest path", header + "\tdevid 1 size 1 used 1 path " + longPath + "\n", 1, 0, {{1, longPath}}},
        {"nothing", "", 1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<btrfs_dev_info> buf(4);
        std::string why;
        EXPECT_EQ(c.rc, trovbtrfs_parse_device_list(c.text, buf.data(), c.buf_cnt, &why)) << why;
        for (size_t i = 0; i < c.filled.size(); ++i) {
            EXPECT_EQ(c.filled[i].first, buf[i].devid);
            EXPECT_EQ(c.filled[i].second, buf[i].path);
        }
        if (c.rc == -1) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(BtrfsDeviceList, FailsWithoutTheToolsAnswer) {
    std::vector<btrfs_dev_info> buf(2);
    EXPECT_EQ(-1, get_btrfs_raid_device_info("/nonexistent/device", buf.data(), 2));
    EXPECT_EQ(-1, get_btrfs_raid_device_info(nullptr, buf.data(), 2));
    EXPECT_EQ(-1, get_btrfs_raid_device_info("/dev/null", buf.data(), 0));
    EXPECT_EQ(-1, btrfs_is_supported_raid_type("/nonexistent/device"));
    EXPECT_EQ(-1, btrfs_is_supported_raid_type("/dev/null"));
    EXPECT_EQ(-1, get_btrfs_volume_devs_num("/dev/null"));
    EXPECT_EQ(~0ULL, get_btrfs_volume_total_bytes("/nonexistent/device"));
    uint8_t uuid[16];
    EXPECT_EQ(-1, get_btrfs_volume_uuid("/dev/null", uuid));
    EXPECT_EQ(-1, get_btrfs_device_uuid("/nonexistent/device", uuid));
}

}  // namespace

}  // namespace test_btrfs_parse
