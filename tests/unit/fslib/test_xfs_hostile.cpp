// Damaged xfs volumes: absurd superblocks, truncated images, damaged AGFs
// and free-space trees. Each gives one clear error: no crash, no hang, no
// partial map, and the bits of a damaged AG stay as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "extfixture.h"
#include "sharedfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"
#include "xfsfixture.h"

namespace test_xfs_hostile {

using trovtest::MustSh;
using trovtest::Quote;
using trovtest::TempDir;
using xfsfixture::FsPtr;
using xfsfixture::PatchBe16;
using xfsfixture::PatchBe32;
using xfsfixture::PatchBe64;

namespace {

// Where things lie on the volume being damaged.
struct Layout {
    std::string image;
    // These are the volume geometry numbers, read from the superblock by Inspect.
    uint64_t blocksize, sectsize, agblocks, agcount, dblocks;
    uint64_t ag;        // an AG with a two-level by-block tree
    uint64_t root;      // its root (AG-relative), level 1
    uint64_t leaf;      // the root's first child (AG-relative)
    size_t header;      // node header bytes
    // Byte turns an AG-relative block into a byte offset in the image, since AG a starts at block
    // a * agblocks. For example, ag 2, agblocks 1,000, block 5 and 1,024-byte blocks give 2,005 *
    // 1,024 = 2,053,120.
    uint64_t Byte(uint64_t agRelativeBlock) const { return (ag * agblocks + agRelativeBlock) * blocksize; }
    // The AGF sits one sector past the start of its AG.
    uint64_t Agf() const { return ag * agblocks * blocksize + sectsize; }
    // Byte of the root's i-th child pointer.
    uint64_t RootPointer(int i) const { return Byte(root) + header + (blocksize - header) / 12 * 8 + 4 * i; }
    // Byte of the leaf's i-th record.
    uint64_t LeafRecord(int i) const { return Byte(leaf) + header + 8 * i; }
};

Layout Inspect(const std::string& image) {
    Layout l;
    l.image = image;
    l.blocksize = xfsfixture::SbField(image, "blocksize");
    l.sectsize = xfsfixture::SbField(image, "sectsize");
    l.agblocks = xfsfixture::SbField(image, "agblocks");
    l.agcount = xfsfixture::SbField(image, "agcount");
    l.dblocks = xfsfixture::SbField(image, "dblocks");
    // MultiLevelAg picks an AG whose by-block tree has a root at level 1, so both interior and
    // leaf damage can be planted.
    l.ag = xfsfixture::MultiLevelAg(image);
    l.root = xfsfixture::AgfField(image, l.ag, "bnoroot");
    std::string select = "agf " + std::to_string(l.ag);
    l.leaf = xfsfixture::Field(image, {select, "addr bnoroot"}, "ptrs[1]");
    // A version of 5 in the low four bits means 56-byte node headers, and 16 otherwise.
    // RootPointer skips the header and (blocksize - header) / 12 slots of 8-byte keys, then 4
    // bytes per pointer. On the 1 KiB v5 volume that is (1,024 - 56) / 12 = 80 slots, and on the 4
    // KiB v4 volume (4,096 - 16) / 12 = 340. These are the capacities named in the messages.
    bool crc = (xfsfixture::SbField(image, "versionnum") & 0xF) == 5;
    l.header = crc ? 56 : 16;
    return l;
}

// superblock decides which checks follow: a refused open, or an open volume whose tree walk fails.
struct Damage {
    const char* name;
    bool v4;  // damage a v4 volume (short node headers) instead of a v5 one
    std::function<void(const Layout&)> apply;
    const char* message;  // what trovfsmap's line says
    bool superblock;      // the open itself refuses the volume
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const std::vector<Damage>& Damages() {
    // Superblock damage is always planted on the v5 volume; tree damage chooses its volume.
    auto sb = [](const char* name, std::function<void(const Layout&)> apply, const char* message) {
        return Damage{name, false, std::move(apply), message, true};
    };
    auto tree = [](const char* name, bool v4, std::function<void(const Layout&)> apply, const char* message) {
        return Damage{name, v4, std::move(apply), message, false};
    };
    // Superblock offsets patched: block size at 4, the 64-bit dblocks at 8, agblocks at 84,
    // agcount at 88, and the 16-bit sector size at 102. AGF offsets: sequence number at +8, length
    // at +12, root at +16 and levels at +28. Node offsets: level at +4 and record count at +6.
    static const std::vector<Damage> damages = {
        sb("superblock_magic", [](const Layout& l) { PatchBe32(l.image, 0, 0x58465343); }, "not an xfs file system"),
        sb("block_size_3000", [](const Layout& l) { PatchBe32(l.image, 4, 3000); }, "absurd block size 3000"),
        sb("block_size_0", [](const Layout& l) { PatchBe32(l.image, 4, 0); }, "absurd block size 0"),
        sb("block_size_128k", [](const Layout& l) { PatchBe32(l.image, 4, 131072); }, "absurd block size 131072"),
        sb("sector_size_256", [](const Layout& l) { PatchBe16(l.image, 102, 256); }, "absurd sector size 256"),
        sb("sector_above_block", [](const Layout& l) { PatchBe16(l.image, 102, 2048); }, "absurd sector size 2048"),
        sb("agblocks_0", [](const Layout& l) { PatchBe32(l.image, 84, 0); }, "absurd allocation groups"),
        sb("agcount_0", [](const Layout& l) { PatchBe32(l.image, 88, 0); }, "absurd allocation groups"),
        sb("dblocks_above_the_ags", [](const Layout& l) { PatchBe64(l.image, 8, l.agcount * l.agblocks + 1); },
           "does not fit"),
        sb("dblocks_leave_an_ag_empty", [](const Layout& l) { PatchBe64(l.image, 8, (l.agcount - 1) * l.agblocks); },
           "does not fit"),
        sb("dblocks_beyond_the_image",
           [](const Layout& l) {
               // The two patches agree with each other, so only the image's real size can refuse
               // them.
               PatchBe32(l.image, 88, (uint32_t)l.agcount + 1);
               PatchBe64(l.image, 8, l.dblocks + l.agblocks);
           },
           "truncated"),
        sb("truncated_image", [](const Layout& l) { ASSERT_EQ(0, truncate(l.image.c_str(), 100 << 20)); }, "truncated"),
        sb("shorter_than_the_superblock", [](const Layout& l) { ASSERT_EQ(0, truncate(l.image.c_str(), 2000)); },
           "cannot read the superblock"),
        tree("agf_magic", false, [](const Layout& l) { PatchBe32(l.image, l.Agf(), 0x58414747); }, "bad AGF magic"),
        tree("agf_seqno", false, [](const Layout& l) { PatchBe32(l.image, l.Agf() + 8, (uint32_t)l.ag + 1); },
             "AGF names AG"),
        tree("agf_length", false, [](const Layout& l) { PatchBe32(l.image, l.Agf() + 12, (uint32_t)l.agblocks + 1); },
             "AGF length"),
        tree("agf_levels_0", false, [](const Layout& l) { PatchBe32(l.image, l.Agf() + 28, 0); },
             "free-space tree of 0 levels"),
        tree("agf_levels_10", false, [](const Layout& l) { PatchBe32(l.image, l.Agf() + 28, 10); },
             "free-space tree of 10 levels"),
        tree("agf_levels_above_the_root", false, [](const Layout& l) { PatchBe32(l.image, l.Agf() + 28, 3); },
             "has level 1, expected 2"),
        tree("agf_root_past_the_ag", false,
             [](const Layout& l) { PatchBe32(l.image, l.Agf() + 16, (uint32_t)l.agblocks); },
             "outside the AG"),
        tree("node_magic", false, [](const Layout& l) { PatchBe32(l.image, l.Byte(l.root), 0x41425443); },
             "bad free-space tree node magic"),
        tree("interior_numrecs_beyond_capacity", false,
             [](const Layout& l) { PatchBe16(l.image, l.Byte(l.root) + 6, 81); },
             "holds 81 records, capacity 80"),
        tree("interior_numrecs_beyond_capacity_v4", true,
             [](const Layout& l) { PatchBe16(l.image, l.Byte(l.root) + 6, 341); }, "holds 341 records, capacity 340"),
        tree("interior_without_records", false, [](const Layout& l) { PatchBe16(l.image, l.Byte(l.root) + 6, 0); },
             "holds 0 records"),
        tree("leaf_numrecs_beyond_capacity", false,
             [](const Layout& l) { PatchBe16(l.image, l.Byte(l.leaf) + 6, 122); },
             "holds 122 records, capacity 121"),
        tree("interior_points_at_itself", false,
             [](const Layout& l) { PatchBe32(l.image, l.RootPointer(0), (uint32_t)l.root); },
             "reached twice"),
        tree("interior_points_twice_at_a_child", true,
             [](const Layout& l) { PatchBe32(l.image, l.RootPointer(1), (uint32_t)l.leaf); }, "reached twice"),
        tree("pointer_past_the_ag", false,
             [](const Layout& l) { PatchBe32(l.image, l.RootPointer(0), (uint32_t)l.agblocks + 5); }, "outside the AG"),
        tree("child_at_the_wrong_level", false,
             [](const Layout& l) {
                 // A record count of 1 keeps the node's count check passing, so only the level
                 // mismatch is reported.
                 PatchBe16(l.image, l.Byte(l.leaf) + 4, 1);
                 PatchBe16(l.image, l.Byte(l.leaf) + 6, 1);
             },
             "has level 1, expected 0"),
        tree("free_extent_past_the_ag", false,
             [](const Layout& l) { PatchBe32(l.image, l.LeafRecord(0) + 4, 0x7FFFFFFF); },
             "outside the AG"),
        tree("free_extent_starting_past_the_ag", true,
             [](const Layout& l) { PatchBe32(l.image, l.LeafRecord(1), (uint32_t)l.agblocks); }, "outside the AG"),
        tree("empty_free_extent", false, [](const Layout& l) { PatchBe32(l.image, l.LeafRecord(0) + 4, 0); },
             "empty free extent"),
    };
    return damages;
}

const xfsfixture::XfsCase kV5{"v5", "-b size=1024", 300 << 20, 600, true};
const xfsfixture::XfsCase kV4{"v4", "-m crc=0 -b size=4096", 300 << 20, 1300, true};

std::string LayoutText(const Layout& l) {
    // The nine numbers are written in a fixed order that LayoutOf reads back; the image path is
    // not stored.
    std::ostringstream out;
    out << l.blocksize << ' ' << l.sectsize << ' ' << l.agblocks << ' ' << l.agcount << ' ' << l.dblocks << ' '
        << l.ag << ' ' << l.root << ' ' << l.leaf << ' ' << l.header;
    return out.str();
}

Layout LayoutOf(const std::string& image, const std::string& text) {
    Layout l;
    l.image = image;
    std::istringstream in(text);
    // A missing or short layout file throws instead of giving a half-filled Layout.
    if (!(in >> l.blocksize >> l.sectsize >> l.agblocks >> l.agcount >> l.dblocks >> l.ag >> l.root >> l.leaf >>
          l.header)) {
        throw std::runtime_error("no layout in '" + text + "'");
    }
    return l;
}

// A copy of the undamaged volume at image, and where things lie on it. Each
// kind of volume is made and inspected once for all the tests of the
// program (in processes of their own); each test damages its own copy.
Layout UndamagedCopy(bool v4, const std::string& image) {
    const std::string shared =
        trovtest::SharedFixture(v4 ? "xfs-hostile-v4" : "xfs-hostile-v5", [v4](const std::string& dir) {
            // The work directory is scratch space for MakeImage and is removed once the image and
            // its layout are written.
            const std::string work = dir + "/work";
            MustSh("mkdir " + Quote(work));
            xfsfixture::MakeImage(v4 ? kV4 : kV5, dir + "/vol.img", work);
            trovtest::WriteFile(dir + "/layout", LayoutText(Inspect(dir + "/vol.img")));
            MustSh("rm -rf " + Quote(work));
        });
    // Each test damages a sparse copy, so the shared image stays intact for the others.
    MustSh("cp --sparse=always " + Quote(shared + "/vol.img") + " " + Quote(image));
    return LayoutOf(image, trovtest::ReadFile(shared + "/layout"));
}

class DamagedXfs : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedXfs, GivesOneClearErrorAndNoMap) {
    const Damage& d = GetParam();
    TempDir dir;
    std::string image = dir / "vol.img";
    Layout layout = UndamagedCopy(d.v4, image);
    d.apply(layout);

    std::string out, err;
    EXPECT_EQ(1, extfixture::RunFsMap("--type xfs " + Quote(image), &out, &err));
    EXPECT_EQ("", out);
    std::vector<std::string> lines = trovtest::SplitLines(err);
    ASSERT_EQ(1u, lines.size()) << err;
    EXPECT_NE(std::string::npos, lines[0].find(d.message)) << err;

    // For superblock damage the open and the UUID read must both fail, and nothing else applies.
    FsPtr fs(open_xfs_super_block(image.c_str()));
    uint8_t uuid[16];
    if (d.superblock) {
        EXPECT_FALSE(fs);
        EXPECT_EQ(-1, get_xfs_volume_uuid(image.c_str(), uuid));
        return;
    }
    ASSERT_TRUE(fs);
    // A failing whole fetch must leave no bitmap on the handle.
    EXPECT_NE(0, fetch_xfs_bitmap(fs.get()));
    EXPECT_EQ(nullptr, fs->bitmap);
    // The damaged AG's walk fails and leaves its bits alone.
    ASSERT_EQ(0, alloc_xfs_bitmap(fs.get()));
    xfs_alloc_group_range range{layout.ag, layout.ag};
    EXPECT_LT(xfs_group_range_bitmap_fetch(fs.get(), &range), 0);
    EXPECT_EQ(std::string(fs->bitmap->bitmap_len, '\xff'), xfsfixture::BitmapBytes(fs.get()));
    // A fetch over every AG fails at the damaged one and must still change no bit.
    range = {0, layout.agcount - 1};
    EXPECT_LT(xfs_group_range_bitmap_fetch(fs.get(), &range), 0);
    EXPECT_EQ(std::string(fs->bitmap->bitmap_len, '\xff'), xfsfixture::BitmapBytes(fs.get()));
    std::vector<uint8_t> all(fs->bitmap->bitmap_len, 0xFF);
    // Refetching with every unit flagged and a unit of one block must also fail.
    EXPECT_LT(xfs_refetch_changed_bitmap(fs.get(), all.data(), (unsigned)layout.blocksize), 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedXfs, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_xfs_hostile
