// The btrfs chunk map: checked chunk items, and the mapping of logical
// addresses to the device ranges of every copy.

#include <stdio.h>

#include <algorithm>

#include "btrfsparse.h"
#include "zellog.h"

using namespace btrfs;

namespace {

constexpr uint64_t kMirrorProfiles = kRaid1 | kRaid1C3 | kRaid1C4;

const btrfs_chunk& AsChunk(const std::vector<uint8_t>& bytes) {
    return *reinterpret_cast<const btrfs_chunk*>(bytes.data());
}

// How many stripes a chunk of a profile has: at least min, and exactly min
// when exact; RAID10 pairs its stripes (sub_stripes 2).
struct StripeRule {
    uint64_t profile;
    uint16_t min;
    bool exact;
};

constexpr StripeRule kStripeRules[] = {
    {0, 1, true},        {kDup, 2, true},      {kRaid0, 1, false},   {kRaid1, 2, false}, {kRaid1C3, 3, false},
    {kRaid1C4, 4, false}, {kRaid10, 2, false}, {kRaid5, 2, false}, {kRaid6, 3, false},
};

// The type bits: known, one profile at most, data or metadata or system,
// system alone, data and metadata together only on a mixed volume.
void CheckType(unsigned long long at, uint64_t type, bool mixed) {
    if (type & ~kKnownTypeMask) {
        btrfs_parse_fail("chunk at %llu has unknown type bits 0x%llx\n", at, (unsigned long long)(type & ~kKnownTypeMask));
    }
    if (!(type & kBlockGroupMask)) btrfs_parse_fail("chunk at %llu holds neither data nor metadata\n", at);
    const uint64_t profile = type & kProfileMask;
    if (profile & (profile - 1)) {
        btrfs_parse_fail("chunk at %llu has several profiles (type 0x%llx)\n", at, (unsigned long long)type);
    }
    if ((type & kTypeSystem) && (type & (kTypeData | kTypeMetadata))) {
        btrfs_parse_fail("chunk at %llu is a system chunk that also holds data or metadata (type 0x%llx)\n", at,
                         (unsigned long long)type);
    }
    if (!mixed && (type & kTypeData) && (type & kTypeMetadata)) {
        btrfs_parse_fail("chunk at %llu holds data and metadata on a volume that does not mix them\n", at);
    }
}

void CheckStripeCount(unsigned long long at, const btrfs_chunk& c) {
    const uint64_t profile = c.type & kProfileMask;
    for (const StripeRule& rule : kStripeRules) {
        if (rule.profile != profile) continue;
        const bool count = rule.exact ? c.num_stripes == rule.min : c.num_stripes >= rule.min;
        if (!count || (profile == kRaid10 && c.sub_stripes != 2)) {
            btrfs_parse_fail("%s chunk at %llu has %u stripes and %u sub-stripes\n",
                             get_chunk_type_string(c.type).c_str(), at, (unsigned)c.num_stripes,
                             (unsigned)c.sub_stripes);
        }
    }
}

// Where the first range of a piece lies: the stripe to start from, the
// stripe number within that stripe and how many stripes hold a copy.
struct StripeChoice {
    uint64_t index;
    uint64_t stripe_nr;
    uint64_t count;
};

StripeChoice ChooseStripes(const btrfs_chunk& c, uint64_t stripe_nr) {
    const uint64_t num = c.num_stripes;
    if (c.type & kMirrorProfiles) return {stripe_nr % num, stripe_nr, num};
    if (c.type & kRaid10) {
        uint64_t factor = num / c.sub_stripes;
        return {(stripe_nr % factor) * c.sub_stripes, stripe_nr / factor, c.sub_stripes};
    }
    if (c.type & kDup) return {0, stripe_nr, num};
    if (c.type & (kRaid5 | kRaid6)) {
        uint64_t d = (uint64_t)nr_data_stripes(c);
        return {((stripe_nr % d) + stripe_nr / d) % num, stripe_nr / d, 1};
    }
    return {stripe_nr % num, stripe_nr / num, 1};  // single, RAID0
}

// How many bytes from its offset a stripe of the chunk reaches: the stripe
// row of the chunk's last byte (rows of stripe_len bytes across the stripes
// that hold different data) and the part of that row the chunk fills.
uint64_t StripeSpan(const btrfs_chunk& c) {
    uint64_t across = 1;  // single, DUP and the mirrors hold the whole length on each stripe
    if (c.type & kRaid0) across = c.num_stripes;
    if (c.type & kRaid10) across = (uint64_t)c.num_stripes / c.sub_stripes;
    if (c.type & (kRaid5 | kRaid6)) across = (uint64_t)nr_data_stripes(c);
    const uint64_t lastUnit = (c.length - 1) / c.stripe_len;
    const uint64_t row = lastUnit / across;
    const uint64_t lastRowFull = lastUnit > row * across;  // another unit of the row precedes the last one
    const uint64_t tail = lastRowFull ? c.stripe_len : c.length - lastUnit * c.stripe_len;
    return row * c.stripe_len + tail;
}

// How a chunk (not RAID5 or RAID6) lays out its stripe units: unit u goes
// to group u mod across, in row u / across; a group is `copies` stripes
// that hold the same bytes (stripes g x copies to g x copies + copies - 1).
struct Spread {
    uint64_t across;
    uint64_t copies;
};

Spread SpreadOf(const btrfs_chunk& c) {
    if (c.type & kRaid0) return {c.num_stripes, 1};
    if (c.type & kRaid10) return {(uint64_t)c.num_stripes / c.sub_stripes, c.sub_stripes};
    return {1, c.num_stripes};  // single, DUP and the mirrors: every stripe holds the whole chunk
}

// How many of the chunk's first x bytes lie in group g: the whole rows
// before x's row, then of x's row g's whole unit when it lies before x's
// unit, or the part of it before x when x lies in it.
uint64_t GroupShare(const btrfs_chunk& c, const Spread& s, uint64_t x, uint64_t g) {
    const uint64_t unit = x / c.stripe_len, within = x % c.stripe_len;
    const uint64_t row = unit / s.across, column = unit % s.across;
    return row * c.stripe_len + (column > g ? c.stripe_len : column == g ? within : 0);
}

}  // namespace

uint32_t get_level_size(uint8_t level, const btrfs_super_block& sb) { return level ? sb.nodesize : sb.leafsize; }

int is_leaf(const btrfs_header& header) { return header.level == 0; }

int nr_parity_stripes(const btrfs_chunk& chunk) {
    if (chunk.type & kRaid5) return 1;
    if (chunk.type & kRaid6) return 2;
    return 0;
}

int nr_data_stripes(const btrfs_chunk& chunk) { return chunk.num_stripes - nr_parity_stripes(chunk); }

uint64_t btrfs_sb_offset(int i) { return i ? 16384ULL << (12 * i) : kSuperOffset; }

std::string get_chunk_type_string(uint64_t type) {
    std::string text;
    const bool data = type & kTypeData;
    if (data) text = "DATA";
    if (type & kTypeMetadata) text += data ? "|METADATA" : "METADATA";
    if (type & kTypeSystem) text += data ? "|SYSTEM" : "SYSTEM";
    switch (type & kProfileMask) {
        case kRaid0: text += "|RAID0"; break;
        case kRaid1: text += "|RAID1"; break;
        case kDup: text += "|DUP"; break;
        case kRaid10: text += "|RAID10"; break;
        case kRaid5: text += "|RAID5"; break;
        case kRaid6: text += "|RAID6"; break;
        case kRaid1C3: text += "|RAID1C3"; break;
        case kRaid1C4: text += "|RAID1C4"; break;
        default: break;
    }
    return text;
}

std::string str_uuid(const uint8_t* u) {
    char text[40];
    snprintf(text, sizeof text,
             "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
             u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

void print_chunk(uint64_t start, const btrfs_chunk& chunk) {
    ZEL_LOG(4, "[chunk] type:%s, logical_offset: %llu, size:%llu\n", get_chunk_type_string(chunk.type).c_str(),
            (unsigned long long)start, (unsigned long long)chunk.length);
    ZEL_LOG(4, "\t num_stripes: %d\n", chunk.num_stripes);
    ZEL_LOG(4, "\t sector_size: %d\n", chunk.sector_size);
    ZEL_LOG(4, "\t stripe_len: %lld\n", (long long)chunk.stripe_len);
    ZEL_LOG(4, "\t sub_stripes: %d\n", chunk.sub_stripes);
    for (int i = 0; i < chunk.num_stripes; ++i) {
        ZEL_LOG(4, "\t stripe[%d] offset: %lld devid:%lld\n", i, (long long)chunk.stripe[i].offset,
                (long long)chunk.stripe[i].devid);
    }
}

// Refuses a chunk item whose geometry a mounted volume could not have, as
// the kernel checks chunks before it uses them: whole sectors everywhere,
// the one stripe length, a length whose stripe units count in 32 bits,
// consistent type bits and as many stripes as the profile needs. What is
// left maps each piece in a bounded number of steps.
void BtrfsChunkMap::check(uint64_t start, const uint8_t* data, size_t avail) const {
    const unsigned long long at = start;
    if (avail < sizeof(btrfs_chunk)) {
        btrfs_parse_fail("chunk item at %llu holds %zu bytes, less than a chunk\n", at, avail);
    }
    const btrfs_chunk& c = *reinterpret_cast<const btrfs_chunk*>(data);
    if (c.num_stripes == 0) btrfs_parse_fail("chunk at %llu has no stripes\n", at);
    size_t need = sizeof(btrfs_chunk) + sizeof(btrfs_stripe) * (size_t)c.num_stripes;
    if (avail < need) {
        btrfs_parse_fail("chunk item at %llu announces %u stripes (%zu bytes) but holds %zu bytes\n", at,
                         (unsigned)c.num_stripes, need, avail);
    }
    if (sectorsize_ == 0) btrfs_parse_fail("chunk at %llu met before the volume's sector size\n", at);
    if (start % sectorsize_) btrfs_parse_fail("chunk at %llu does not start on a sector of %u bytes\n", at, sectorsize_);
    if (c.sector_size != sectorsize_) {
        btrfs_parse_fail("chunk at %llu has sector size %u, the volume %u\n", at, c.sector_size, sectorsize_);
    }
    if (c.length == 0 || c.length % sectorsize_ || c.length >= kMaxChunkLength || start + c.length < start) {
        btrfs_parse_fail("chunk at %llu has an impossible length %llu\n", at, (unsigned long long)c.length);
    }
    if (c.stripe_len != kStripeLen) {
        btrfs_parse_fail("chunk at %llu has stripe_len %llu, not %llu\n", at, (unsigned long long)c.stripe_len,
                         (unsigned long long)kStripeLen);
    }
    CheckType(at, c.type, mixed_);
    CheckStripeCount(at, c);
    for (int i = 0; i < c.num_stripes; ++i) {
        if (c.stripe[i].offset % sectorsize_) {
            btrfs_parse_fail("stripe %d of chunk at %llu lies at %llu, not on a sector of %u bytes\n", i, at,
                             (unsigned long long)c.stripe[i].offset, sectorsize_);
        }
    }
}

void BtrfsChunkMap::insert(uint64_t start, const uint8_t* data, size_t avail) {
    check(start, data, avail);
    const auto& c = *reinterpret_cast<const btrfs_chunk*>(data);
    size_t bytes = sizeof(btrfs_chunk) + sizeof(btrfs_stripe) * (size_t)c.num_stripes;
    chunks_[start].assign(data, data + bytes);
}

const btrfs_chunk* BtrfsChunkMap::search(uint64_t logical, uint64_t* start) const {
    auto it = chunks_.upper_bound(logical);
    if (it == chunks_.begin()) return nullptr;
    --it;
    const btrfs_chunk& c = AsChunk(it->second);
    if (logical - it->first >= c.length) return nullptr;
    if (start) *start = it->first;
    return &c;
}

const btrfs_chunk& BtrfsChunkMap::holding(uint64_t logical, uint64_t* start) const {
    const btrfs_chunk* chunk = search(logical, start);
    if (!chunk) btrfs_parse_fail("failed to find chunk for: %llu\n", (unsigned long long)logical);
    return *chunk;
}

namespace {

// The range of size bytes at within bytes from the stripe's offset; throws
// when its end would not fit in 64 bits.
btrfs_stripe_io OnStripe(uint64_t start, uint64_t logical, const btrfs_stripe& stripe, uint64_t within,
                         uint64_t size) {
    uint64_t physical = 0;
    if (__builtin_add_overflow(stripe.offset, within, &physical) || physical + size < physical) {
        btrfs_parse_fail("chunk at %llu maps %llu past the end of device %llu\n", (unsigned long long)start,
                         (unsigned long long)logical, (unsigned long long)stripe.devid);
    }
    return {physical, size, stripe.devid};
}

}  // namespace

uint64_t BtrfsChunkMap::map(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const {
    uint64_t start = 0;
    const btrfs_chunk& c = holding(logical, &start);
    const uint64_t offset = logical - start;
    const uint64_t stripe_nr = offset / c.stripe_len;
    const uint64_t stripe_offset = offset - stripe_nr * c.stripe_len;
    uint64_t piece = c.length - offset;
    if (c.type & kProfileMask) piece = std::min(piece, c.stripe_len - stripe_offset);
    if (piece == 0) btrfs_parse_fail("empty piece at %llu\n", (unsigned long long)logical);
    const uint64_t size = std::min(piece, bytes);

    StripeChoice choice = ChooseStripes(c, stripe_nr);
    const uint64_t within = choice.stripe_nr * c.stripe_len + stripe_offset;  // at most offset
    for (uint64_t k = 0; k < choice.count; ++k) {
        out.push_back(OnStripe(start, logical, c.stripe[(choice.index + k) % c.num_stripes], within, size));
    }
    return piece;
}

void BtrfsChunkMap::map_extent(uint64_t logical, uint64_t bytes, btrfs_multi_bio& out) const {
    uint64_t start = 0;
    const btrfs_chunk& c = holding(logical, &start);
    const uint64_t begin = logical - start;
    if (bytes > c.length - begin) {
        btrfs_parse_fail("extent at %llu of %llu bytes runs past the end of its chunk at %llu of %llu bytes\n",
                         (unsigned long long)logical, (unsigned long long)bytes, (unsigned long long)start,
                         (unsigned long long)c.length);
    }
    if (bytes == 0) return;
    if (c.type & (kRaid5 | kRaid6)) {
        btrfs_parse_fail("extent at %llu lies in a %s chunk, whose parity is not mapped\n", (unsigned long long)logical,
                         get_chunk_type_string(c.type).c_str());
    }
    const Spread spread = SpreadOf(c);
    const uint64_t end = begin + bytes;
    const uint64_t firstUnit = begin / c.stripe_len, units = (end - 1) / c.stripe_len - firstUnit + 1;
    for (uint64_t k = 0; k < std::min(units, spread.across); ++k) {
        const uint64_t group = (firstUnit + k) % spread.across;
        const uint64_t from = GroupShare(c, spread, begin, group), size = GroupShare(c, spread, end, group) - from;
        for (uint64_t copy = 0; copy < spread.copies; ++copy) {
            out.push_back(OnStripe(start, logical, c.stripe[group * spread.copies + copy], from, size));
        }
    }
}

void BtrfsChunkMap::check_disjoint() const {
    uint64_t end = 0;
    bool first = true;
    for (const auto& [start, bytes] : chunks_) {
        if (!first && start < end) btrfs_parse_fail("chunk at %llu overlaps the chunk before it\n", (unsigned long long)start);
        end = start + AsChunk(bytes).length;
        first = false;
    }
}

int BtrfsChunkMap::first_refused_type() const {
    for (const auto& entry : chunks_) {
        const btrfs_chunk& c = AsChunk(entry.second);
        if (c.type & kRefusedProfileMask) return (int)(uint32_t)c.type;
    }
    return 0;
}

void BtrfsChunkMap::check_on_devices(const std::map<uint64_t, uint64_t>& devices) const {
    for (const auto& [start, bytes] : chunks_) {
        const btrfs_chunk& c = AsChunk(bytes);
        const uint64_t span = StripeSpan(c);
        for (int i = 0; i < c.num_stripes; ++i) {
            const btrfs_stripe& stripe = c.stripe[i];
            const auto device = devices.find(stripe.devid);
            if (device == devices.end()) {
                btrfs_parse_fail("a chunk lies on device %llu, which is not among the %zu devices given\n",
                                 (unsigned long long)stripe.devid, devices.size());
            }
            if (stripe.offset > device->second || span > device->second - stripe.offset) {
                btrfs_parse_fail("chunk at %llu of %llu bytes needs %llu bytes from offset %llu of device %llu, "
                                 "which holds %llu bytes\n",
                                 (unsigned long long)start, (unsigned long long)c.length, (unsigned long long)span,
                                 (unsigned long long)stripe.offset, (unsigned long long)stripe.devid,
                                 (unsigned long long)device->second);
            }
        }
    }
}
