// Crafted btrfs volumes: chunk items and extent items of a volume made with
// mkfs.btrfs patched as a hostile image would hold them, with the checksums
// of the patched tree blocks and superblock made right again, so that they
// reach every check past the checksums (btrfs-progs reads them too). Chunk
// geometry the kernel refuses, stripes beyond their device and overlapping
// extents are refused at once with one clear error and no map; a volume of
// a few very long extents maps in the time of its items, not of its bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "btrfsfixture.h"
#include "btrfsparse.h"
#include "extfixture.h"
#include "sharedfixture.h"
#include "trovbtrfs.h"
#include "trovtest.h"

namespace test_btrfs_hostile {

using btrfsfixture::RecomputeNodeChecksum;
using btrfsfixture::RecomputeSuperChecksum;
using extfixture::PatchValue;
using trovtest::MustSh;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t M = 1024 * 1024;
constexpr uint64_t kSuper = 65536;
constexpr uint64_t kSysArrayChunk = kSuper + 811 + 17;  // the chunk after the array's first key

// Fields of a chunk item.
constexpr uint64_t kLength = 0, kStripeLen = 16, kType = 24, kNumStripes = 44;
constexpr uint64_t kStripe1Offset = 48 + 32 + 8;
// Type bits.
constexpr uint64_t kMetadata = 0x4, kRaid0 = 0x8, kDup = 0x20;

// Where things lie on the base volume, by name: "meta.start" (logical
// start of the metadata chunk), "meta.item" and "meta.leaf" (device offsets
// of its chunk item's data and of the leaf that holds it), and so on.
using Layout = std::map<std::string, uint64_t>;

// An item's places; for an extent item also its start (the key's objectid).
void PutItem(Layout& l, const std::string& name, const btrfsfixture::ItemPlace& place) {
    l[name + ".header"] = place.header;
    l[name + ".item"] = place.data;
    l[name + ".leaf"] = place.node;
    if (place.key.find("EXTENT_ITEM") != std::string::npos || place.key.find("METADATA_ITEM") != std::string::npos) {
        l[name + ".start"] = std::stoull(place.key);
    }
}

Layout Inspect(const std::string& image) {
    Layout l;
    l["device"] = std::stoull(btrfsfixture::SuperField(image, "dev_item.total_bytes"));
    l["sector"] = std::stoull(btrfsfixture::SuperField(image, "sectorsize"));
    const std::map<std::string, std::string> chunks = {{"sys", "SYSTEM|DUP"}, {"meta", "METADATA|DUP"}, {"data", "DATA|single"}};
    std::map<std::string, btrfsfixture::ItemPlace> items;  // by key
    for (const auto& item : btrfsfixture::FindItems(image, "chunk", "(FIRST_CHUNK_TREE CHUNK_ITEM|DEV_ITEMS DEV_ITEM) \\d+")) {
        items[item.key] = item;
    }
    for (const btrfsfixture::Chunk& c : btrfsfixture::DumpChunks(image)) {
        for (const auto& [name, type] : chunks) {
            if (c.type != type) continue;
            PutItem(l, name, items.at("FIRST_CHUNK_TREE CHUNK_ITEM " + std::to_string(c.start)));
            l[name + ".start"] = c.start;
            l[name + ".length"] = c.length;
            for (size_t i = 0; i < c.stripes.size(); ++i) l[name + ".stripe" + std::to_string(i)] = c.stripes[i].offset;
        }
    }
    for (const auto& [name, type] : chunks) {
        if (!l.count(name + ".item")) throw std::runtime_error("no " + type + " chunk on " + image);
    }
    PutItem(l, "devitem", items.at("DEV_ITEMS DEV_ITEM 1"));

    // The first two data extents, one after the other.
    const auto data = btrfsfixture::FindItems(image, "extent", "\\d+ EXTENT_ITEM \\d+", "flags DATA");
    if (data.size() < 2) throw std::runtime_error("fewer than two data extents on " + image);
    PutItem(l, "a", data[0]);
    PutItem(l, "b", data[1]);
    l["a.length"] = std::stoull(data[0].key.substr(data[0].key.rfind(' ') + 1));
    if (l["b.start"] < l["a.start"] + l["a.length"]) throw std::runtime_error("data extents out of order");

    // The last eight extent items: tree blocks in the metadata chunk.
    const auto all = btrfsfixture::FindItems(image, "extent", "\\d+ (EXTENT|METADATA)_ITEM \\d+");
    if (all.size() < 8) throw std::runtime_error("fewer than eight extent items on " + image);
    for (size_t k = 0; k < 8; ++k) {
        const std::string name = "eight." + std::to_string(k);
        PutItem(l, name, all[all.size() - 8 + k]);
        if (l[name + ".start"] < l["meta.start"]) throw std::runtime_error("extent items outside the metadata chunk");
    }
    return l;
}

std::string LayoutText(const Layout& l) {
    std::ostringstream out;
    for (const auto& [name, value] : l) out << name << ' ' << value << '\n';
    return out.str();
}

Layout LayoutOf(const std::string& text) {
    Layout l;
    std::istringstream in(text);
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value) l[name] = value;
    if (l.empty()) throw std::runtime_error("no layout in '" + text + "'");
    return l;
}

// A copy of the base volume at image, and where things lie on it. The
// volume (single data, DUP metadata, a dozen files of 20 KB) is made and
// inspected once for all the tests of the program; each crafts its copy.
Layout CraftableCopy(const std::string& image) {
    const std::string shared = trovtest::SharedFixture("btrfs-hostile", [](const std::string& dir) {
        const std::string src = dir + "/src";
        MustSh("mkdir " + Quote(src));
        for (int i = 0; i < 12; ++i) {
            std::string bytes(20000, '\0');
            for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = (char)((j * 7 + i * 131) ^ (j >> 8));
            trovtest::WriteFile(src + "/f" + std::to_string(i), bytes);
        }
        const btrfsfixture::BtrfsCase base{"base", "-m dup -d single", 1, 300 * M, true};
        trovtest::MakeSparseFile(dir + "/vol.img", base.bytes);
        btrfsfixture::Mkfs(base, {dir + "/vol.img"}, src);
        trovtest::WriteFile(dir + "/layout", LayoutText(Inspect(dir + "/vol.img")));
        MustSh("rm -rf " + Quote(src));
    });
    MustSh("cp --sparse=always " + Quote(shared + "/vol.img") + " " + Quote(image));
    return LayoutOf(trovtest::ReadFile(shared + "/layout"));
}

// A field of a chunk item in the chunk tree, its leaf's checksum made right.
template <typename T>
void PatchChunk(const Layout& l, const std::string& image, const std::string& chunk, uint64_t field, T value) {
    PatchValue<T>(image, l.at(chunk + ".item") + field, value);
    RecomputeNodeChecksum(image, l.at(chunk + ".leaf"));
}

// A field of the system chunk, in the superblock's array and in the chunk
// tree alike.
template <typename T>
void PatchSystemChunk(const Layout& l, const std::string& image, uint64_t field, T value) {
    PatchValue<T>(image, kSysArrayChunk + field, value);
    RecomputeSuperChecksum(image);
    PatchChunk<T>(l, image, "sys", field, value);
}

// Turns the last eight extent items (tree blocks of the metadata chunk)
// into eight data extents of one length that reach from the first of them
// to chunkEnd; returns that length.
uint64_t EightLongExtents(const Layout& l, const std::string& image, uint64_t chunkEnd) {
    const uint64_t first = l.at("eight.0.start"), sector = l.at("sector");
    const uint64_t each = (chunkEnd - first) / 8 / sector * sector;
    std::set<uint64_t> leaves;
    for (uint64_t k = 0; k < 8; ++k) {
        const std::string name = "eight." + std::to_string(k);
        const uint64_t header = l.at(name + ".header");
        PatchValue<uint64_t>(image, header, first + k * each);
        PatchValue<uint8_t>(image, header + 8, 168);  // EXTENT_ITEM
        PatchValue<uint64_t>(image, header + 9, each);
        PatchValue<uint64_t>(image, l.at(name + ".item") + 16, 0x1);  // flags: data
        leaves.insert(l.at(name + ".leaf"));
    }
    for (uint64_t leaf : leaves) RecomputeNodeChecksum(image, leaf);
    return each;
}

// A field of an extent item's key.
void PatchExtentKey(const Layout& l, const std::string& image, const std::string& extent, uint64_t field,
                    uint64_t value) {
    PatchValue<uint64_t>(image, l.at(extent + ".header") + field, value);
    RecomputeNodeChecksum(image, l.at(extent + ".leaf"));
}

// What btrfs-progs says when it opens the volume's chunk tree.
std::string ProgsComplaint(const std::string& image) {
    return trovtest::ShOutput("btrfs inspect-internal dump-tree -t chunk " + Quote(image) + " 2>&1 >/dev/null");
}

// The parser's message for the volume, "" when it maps it; seconds through
// elapsed.
std::string ParseError(const std::string& image, double* elapsed) {
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
        BtrfsParse parser({image});
        parser.get_device_extent_list(image.c_str());
    } catch (const BtrfsParse::btrfs_parse_exception& e) {
        message = e.msg;
    }
    *elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return message;
}

// text with every {name} replaced by the layout's value of name.
std::string Fill(std::string text, const Layout& l) {
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
        const size_t close = text.find('}', open);
        const std::string value = std::to_string(l.at(text.substr(open + 1, close - open - 1)));
        text.replace(open, close - open + 1, value);
        open += value.size();
    }
    return text;
}

struct Craft {
    const char* name;
    std::function<void(const Layout&, const std::string& image)> apply;
    const char* message;  // what the parser's refusal says ({name}: a value of the layout)
    const char* progs;    // what btrfs-progs says when it refuses the volume too, or "" when it takes it
};

void PrintTo(const Craft& c, std::ostream* os) { *os << c.name; }

const std::vector<Craft>& Crafts() {
    auto meta = [](uint64_t field, auto value) {
        return [field, value](const Layout& l, const std::string& img) { PatchChunk(l, img, "meta", field, value); };
    };
    static const std::vector<Craft> crafts = {
        // The kernel knows one stripe length: with a unit of a byte, every
        // extent of the metadata chunk would be mapped a byte at a time.
        {"metadata_stripe_len_1", meta(kStripeLen, uint64_t{1}), "has stripe_len 1, not 65536",
         "invalid chunk stripe length: 1"},
        {"metadata_stripe_len_3", meta(kStripeLen, uint64_t{3}), "has stripe_len 3, not 65536",
         "invalid chunk stripe length: 3"},
        {"metadata_stripe_len_2_to_the_40", meta(kStripeLen, uint64_t{1} << 40), "has stripe_len 1099511627776",
         "invalid chunk stripe length: 1099511627776"},
        {"system_stripe_len_1",
         [](const Layout& l, const std::string& img) { PatchSystemChunk(l, img, kStripeLen, uint64_t{1}); },
         "has stripe_len 1, not 65536", "invalid chunk stripe length: 1"},
        // Eight extents as long as the metadata chunk allows, on a stripe
        // length of one byte: mapped a byte at a time, most of a minute.
        {"eight_long_extents_on_stripe_len_1",
         [](const Layout& l, const std::string& img) {
             PatchChunk(l, img, "meta", kStripeLen, uint64_t{1});
             EightLongExtents(l, img, l.at("meta.start") + l.at("meta.length"));
         },
         "has stripe_len 1, not 65536", "invalid chunk stripe length: 1"},
        {"system_array_holds_metadata",
         [](const Layout& l, const std::string& img) {
             PatchValue<uint64_t>(img, kSysArrayChunk + kType, kMetadata | kDup);
             RecomputeSuperChecksum(img);
         },
         "holds chunk {sys.start} of type METADATA|DUP, not a system chunk", "invalid chunk type 36"},
        {"metadata_stripe_beyond_the_device",
         [](const Layout& l, const std::string& img) {
             PatchChunk(l, img, "meta", kStripe1Offset, l.at("device") - 16 * M);
         },
         "chunk at {meta.start} of {meta.length} bytes needs {meta.length} bytes from offset", ""},
        {"metadata_dup_on_one_stripe", meta(kNumStripes, uint16_t{1}), "METADATA|DUP chunk at {meta.start} has 1 stripes",
         "invalid chunk item size"},
        {"metadata_raid0_with_bytes_to_spare",
         [](const Layout& l, const std::string& img) {
             PatchChunk(l, img, "meta", kType, kMetadata | kRaid0);
             PatchChunk(l, img, "meta", kNumStripes, uint16_t{1});
         },
         "chunk item at {meta.start} holds 112 bytes for 1 stripes", "invalid chunk item size"},
        // Extents lie one after the other, each whole sectors.
        {"extent_reaching_into_the_next",
         [](const Layout& l, const std::string& img) {
             PatchExtentKey(l, img, "a", 9, l.at("b.start") - l.at("a.start") + l.at("sector"));
         },
         "overlaps the extent before it", ""},
        {"extent_starting_where_the_one_before_does",
         [](const Layout& l, const std::string& img) { PatchExtentKey(l, img, "b", 0, l.at("a.start")); },
         "overlaps the extent before it", "bad key order"},
        {"extent_not_whole_sectors",
         [](const Layout& l, const std::string& img) { PatchExtentKey(l, img, "a", 9, l.at("a.length") + 512); },
         "is not whole sectors of 4096 bytes", ""},
    };
    return crafts;
}

class CraftedBtrfs : public ::testing::TestWithParam<Craft> {};

TEST_P(CraftedBtrfs, RefusedAtOnceWithOneClearError) {
    const Craft& c = GetParam();
    TempDir dir;
    const std::string image = dir / "vol.img";
    const Layout layout = CraftableCopy(image);
    c.apply(layout, image);
    // btrfs-progs reads the crafted chunks past their checksums, and refuses
    // them where its own chunk check does.
    const std::string progs = ProgsComplaint(image);
    if (*c.progs) {
        EXPECT_NE(std::string::npos, progs.find(c.progs)) << progs;
    } else {
        EXPECT_EQ("", progs);
    }

    double elapsed = 0;
    const std::string message = ParseError(image, &elapsed);
    EXPECT_NE(std::string::npos, message.find(Fill(c.message, layout))) << message;
    EXPECT_LT(elapsed, 1.0);
    // The backup's way in gives no bitmap either.
    btrfs_fs* fs = btrfs_fs_open(image.c_str());
    if (fs) {
        EXPECT_EQ(-1, btrfs_fs_get_bitmap(fs));
        EXPECT_EQ(nullptr, fs->bitmap_ptr);
        btrfs_fs_close(fs);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, CraftedBtrfs, ::testing::ValuesIn(Crafts()),
                         [](const ::testing::TestParamInfo<Craft>& info) { return std::string(info.param.name); });

// btrfs-progs and the parser take the base volume: what the crafted copies
// refuse is what was crafted.
TEST(CraftedBtrfsBase, TakenUncrafted) {
    TempDir dir;
    const std::string image = dir / "vol.img";
    CraftableCopy(image);
    EXPECT_EQ("", ProgsComplaint(image));
    double elapsed = 0;
    EXPECT_EQ("", ParseError(image, &elapsed));
}

// A metadata chunk of a tebibyte per copy on a device of two, and eight
// extents that fill it: valid geometry, mapped in the time of eight items.
// Mapped a stripe unit at a time, it took tens of seconds.
TEST(CraftedBtrfsBase, EightExtentsOfATebibyteMapInTheTimeOfEightItems) {
    TempDir dir;
    const std::string image = dir / "vol.img";
    const Layout l = CraftableCopy(image);
    const uint64_t T = 1ULL << 40;
    const uint64_t copy0 = l.at("meta.stripe0"), copy1 = copy0 + T, device = copy1 + T;
    PatchChunk(l, image, "meta", kLength, T);
    PatchChunk(l, image, "meta", kStripe1Offset, copy1);
    PatchValue<uint64_t>(image, kSuper + 112, device);      // total_bytes
    PatchValue<uint64_t>(image, kSuper + 201 + 8, device);  // dev_item.total_bytes
    RecomputeSuperChecksum(image);
    PatchValue<uint64_t>(image, l.at("devitem.item") + 8, device);
    RecomputeNodeChecksum(image, l.at("devitem.leaf"));
    ASSERT_EQ(0, truncate(image.c_str(), (off_t)device));
    const uint64_t first = l.at("eight.0.start");
    const uint64_t each = EightLongExtents(l, image, l.at("meta.start") + T);
    ASSERT_GT(each, T / 9);

    // btrfs-progs lists the eight extents as crafted.
    const std::vector<btrfsfixture::Extent> listed = btrfsfixture::DumpExtents(image);
    ASSERT_GE(listed.size(), 8u);
    for (uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(first + k * each, listed[listed.size() - 8 + k].logical);
        EXPECT_EQ(each, listed[listed.size() - 8 + k].length);
    }

    double elapsed = 0;
    const auto start = std::chrono::steady_clock::now();
    BtrfsParse parser({image});
    const device_extent_list& used = parser.get_device_extent_list(image.c_str());
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 1.0);
    // Each copy: one run through the eight extents, ending where they end,
    // and nothing past the second.
    for (uint64_t copy : {copy0, copy1}) {
        const uint64_t from = copy + (first - l.at("meta.start")), to = from + 8 * each;
        bool found = false;
        for (const btrfs_stripe_io& r : used) found |= r.physical <= from && r.physical + r.size == to;
        EXPECT_TRUE(found) << "no run ends at " << to;
    }
    ASSERT_FALSE(used.empty());
    EXPECT_EQ(copy1 + (first - l.at("meta.start")) + 8 * each, used.rbegin()->physical + used.rbegin()->size);
}

}  // namespace

}  // namespace test_btrfs_hostile
