// btrfs volumes made with mkfs.btrfs into sparse files: trovfsmap's map of
// every member equals what dump-super and dump-tree say is used; refused
// profiles, wrong member sets and damaged images give one clear error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "btrfsfixture.h"
#include "btrfsparse.h"
#include "extfixture.h"
#include "trovbtrfs.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_btrfs_images {

using btrfsfixture::BtrfsCase;
using btrfsfixture::ExpectFsMapFails;
using btrfsfixture::QuotedPaths;
using extfixture::RunFsMap;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t M = 1024 * 1024;

// Files of 0 bytes to 60 KiB (small ones inline in the tree), deterministic.
void MakeSource(const std::string& dir, int count) {
    ASSERT_EQ(0, trovtest::Sh("mkdir -p " + Quote(dir + "/a/b")));
    uint32_t seed = 7;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1103515245 + 12345;
        size_t size = i % 10 == 0 ? (seed >> 16) % 2000 : (seed >> 8) % (60 * 1024);
        std::string data(size, '\0');
        for (char& c : data) {
            seed = seed * 1103515245 + 12345;
            c = (char)(seed >> 16);
        }
        trovtest::WriteFile(dir + (i % 3 ? "/a/f" : "/a/b/f") + std::to_string(i), data);
    }
}

const std::vector<BtrfsCase>& Cases() {
    static const std::vector<BtrfsCase> cases = {
        {"single_rootdir", "", 1, 300 * M, true},
        {"data_dup", "-d dup -m dup", 1, 300 * M, true},
        {"mixed_small", "--mixed -b 48M", 1, 128 * M, false},
        {"mixed_rootdir", "--mixed", 1, 200 * M, true},
        {"sectors_64k", "-s 65536 -n 65536", 1, 400 * M, true},
        {"raid0", "-d raid0 -m raid1", 3, 300 * M, false},
        {"raid1", "-d raid1 -m raid1", 2, 300 * M, false},
        {"raid1c3", "-d raid1c3 -m raid1c3", 3, 300 * M, false},
    };
    return cases;
}

class BtrfsOracle : public ::testing::TestWithParam<BtrfsCase> {};

TEST_P(BtrfsOracle, EveryMemberMapsWhatDumpTreeLists) {
    const BtrfsCase& c = GetParam();
    TempDir dir;
    MakeSource(dir / "src", 300);
    std::vector<std::string> members = btrfsfixture::MakeImages(c, dir.path());
    btrfsfixture::Mkfs(c, members, dir / "src");

    std::string out, err;
    ASSERT_EQ(0, RunFsMap(QuotedPaths(members), &out, &err)) << err;
    EXPECT_EQ("", err);
    if (members.size() == 1) {
        EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(members[0])), out);
        return;
    }
    std::vector<std::string> reversed(members.rbegin(), members.rend());
    std::string outReversed;
    ASSERT_EQ(0, RunFsMap(QuotedPaths(reversed), &outReversed, &err)) << err;
    for (const std::string& m : members) {
        SCOPED_TRACE(m);
        std::string section = btrfsfixture::SectionText(out, m);
        EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(m)), section);
        EXPECT_EQ(section, btrfsfixture::SectionText(outReversed, m));
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, BtrfsOracle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BtrfsCase>& info) { return std::string(info.param.name); });

TEST(BtrfsImages, BitmapsSpanTheFileSystemAndRoundOutwards) {
    struct Probe {
        uint64_t block;
        int length;
        int used;
    };
    struct Case {
        BtrfsCase volume;
        uint64_t end, len, blocksize;
        std::vector<Probe> probes;
    } cases[] = {
        // 48 MiB of file system on a 128 MiB file: no copy at 64 MiB, nothing
        // past the 12,288 sectors of the bitmap.
        {{"mixed", "--mixed -b 48M", 1, 128 * M, false}, 12287, 1536, 4096,
         {{0, 100, 17} /* the first 64 KiB and the superblock */, {16384, 1, 0}}},
        // Sector 0 (the first 64 KiB) and sector 1 (the superblock's 4 KiB).
        {{"64k", "-s 65536 -n 65536", 1, 400 * M, false}, 6399, 800, 65536,
         {{0, 2, 2}, {1024, 1, 1} /* the copy at 64 MiB */}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume.name);
        TempDir dir;
        std::vector<std::string> members = btrfsfixture::MakeImages(c.volume, dir.path());
        btrfsfixture::Mkfs(c.volume, members);
        btrfs_fs* fs = btrfs_fs_open(members[0].c_str());
        ASSERT_NE(nullptr, fs);
        ASSERT_EQ(0, btrfs_fs_get_bitmap(fs));
        EXPECT_EQ(c.end, fs->bitmap_end);
        EXPECT_EQ(c.len, fs->bitmap_len);
        EXPECT_EQ(c.blocksize, fs->blocksize);
        for (const Probe& p : c.probes) EXPECT_EQ(p.used, btrfs_test_bitmap_block(fs, p.block, p.length)) << p.block;
        btrfs_fs_close(fs);
    }
}

TEST(BtrfsImages, HandlesOfAMultiDeviceVolume) {
    TempDir dir;
    BtrfsCase c{"raid1c3", "-d raid1c3 -m raid1c3", 3, 300 * M, false};
    std::vector<std::string> members = btrfsfixture::MakeImages(c, dir.path());
    btrfsfixture::Mkfs(c, members);
    std::vector<btrfs_dev_info> list(3);
    for (size_t i = 0; i < 3; ++i) {
        list[i].devid = (int)i + 1;
        snprintf(list[i].path, sizeof list[i].path, "%s", members[2 - i].c_str());
    }
    btrfs_fs* first = btrfs_fs_open_raid(list.data(), 3, members[1].c_str());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, btrfs_fs_open_raid((void*)first, members[0].c_str()));  // no bitmap yet
    ASSERT_EQ(0, btrfs_fs_get_bitmap(first));
    btrfs_fs* second = btrfs_fs_open_raid((void*)first, members[0].c_str());
    btrfs_fs* third = btrfs_fs_open_raid((void*)first, members[2].c_str());
    btrfs_fs* stranger = btrfs_fs_open_raid((void*)first, (dir / "other.img").c_str());
    ASSERT_NE(nullptr, second);
    ASSERT_NE(nullptr, third);
    ASSERT_NE(nullptr, stranger);
    EXPECT_EQ(-1, btrfs_fs_get_bitmap(stranger));  // not a member
    EXPECT_EQ(nullptr, stranger->bitmap_ptr);
    btrfs_fs_close(stranger);
    btrfs_fs_close(first);  // the copies live on without it
    ASSERT_EQ(0, btrfs_fs_get_bitmap(second));
    ASSERT_EQ(0, btrfs_fs_get_bitmap(third));
    EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(members[0])), btrfsfixture::BitmapText(second));
    EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(members[2])), btrfsfixture::BitmapText(third));

    // A copy maps logical addresses like the parser it came from.
    auto* parser = static_cast<BtrfsParse*>(third->priv);
    btrfs_multi_bio bio;
    uint64_t metadata = btrfsfixture::DumpTreeRoot(members[0], "extent").logical;
    EXPECT_EQ(16384u, std::min<uint64_t>(parser->map_logical(metadata, 16384, bio), 16384));
    EXPECT_EQ(3u, bio.size());
    btrfs_fs_close(second);
    btrfs_fs_close(third);

    // A path longer than the handle's name field is refused, not cut.
    std::string longName(200, 'x');
    EXPECT_EQ(nullptr, btrfs_fs_open_raid(list.data(), 3, longName.c_str()));
}

TEST(BtrfsImages, RefusedProfilesAndWrongMemberSets) {
    TempDir dir;
    BtrfsCase raid10{"raid10", "-d raid10 -m raid1", 4, 300 * M, false};
    BtrfsCase raid5{"raid5", "-d raid5 -m raid1", 3, 300 * M, false};
    BtrfsCase raid1{"raid1", "-d raid1 -m raid1", 2, 300 * M, false};
    std::vector<std::string> r10 = btrfsfixture::MakeImages(raid10, dir.path(), "r10_");
    std::vector<std::string> r5 = btrfsfixture::MakeImages(raid5, dir.path(), "r5_");
    std::vector<std::string> r1 = btrfsfixture::MakeImages(raid1, dir.path(), "r1_");
    std::vector<std::string> other = btrfsfixture::MakeImages(raid1, dir.path(), "other_");
    btrfsfixture::Mkfs(raid10, r10);
    btrfsfixture::Mkfs(raid5, r5);
    btrfsfixture::Mkfs(raid1, r1);
    btrfsfixture::Mkfs(raid1, other);
    trovtest::WriteFile(dir / "zero.img", std::string(200000, '\0'));

    EXPECT_EQ(0x41, BtrfsParse(r10).is_supported_raid_type());
    EXPECT_EQ(0x81, BtrfsParse(r5).is_supported_raid_type());
    EXPECT_EQ(0, BtrfsParse(r1).is_supported_raid_type());

    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {QuotedPaths(r10), "DATA|RAID10 profile, which cannot be backed up"},
        {QuotedPaths(r5), "DATA|RAID5 profile"},
        {Quote(r1[0]), "not enough devices, got 1 devices, expect 2"},
        {Quote(r1[1]), "not enough devices, got 1 devices, expect 2"},
        {Quote(r1[0]) + " " + Quote(other[1]), "diff fsid in device: " + other[1]},
        {Quote(r1[0]) + " " + Quote(r1[0]), "are both device 1"},
        {QuotedPaths(r1) + " " + Quote(other[0]), "diff fsid in device: " + other[0]},
        {Quote(r1[0]) + " " + Quote(dir / "zero.img"), "Bad Superblock offset:0 magic:0 device:" + dir / "zero.img"},
        {"--type btrfs " + Quote(dir / "zero.img"), "Bad Superblock"},
        {Quote(r1[0]) + " " + Quote(dir / "missing.img"), "Failed to open: " + dir / "missing.img"},
    };
    for (const Case& c : cases) ExpectFsMapFails(c.args, c.message);

    std::vector<btrfs_dev_info> list(4);
    for (size_t i = 0; i < 4; ++i) snprintf(list[i].path, sizeof list[i].path, "%s", r10[i].c_str());
    btrfs_fs* fs = btrfs_fs_open_raid(list.data(), 4, r10[0].c_str());
    ASSERT_NE(nullptr, fs);
    EXPECT_EQ(-1, btrfs_fs_get_bitmap(fs));
    EXPECT_EQ(nullptr, fs->bitmap_ptr);
    EXPECT_EQ(-1, btrfs_fs_get_bitmap(fs));  // no partial result the second time either
    EXPECT_EQ(nullptr, btrfs_fs_open_raid((void*)fs, r10[1].c_str()));
    btrfs_fs_close(fs);
}

TEST(BtrfsImages, FirstSuperblockReaders) {
    TempDir dir;
    BtrfsCase c{"raid1", "-d raid1 -m raid1", 2, 300 * M, false};
    std::vector<std::string> members = btrfsfixture::MakeImages(c, dir.path());
    btrfsfixture::Mkfs(c, members);
    uint8_t fsid[16], devUuid[16];
    ASSERT_EQ(0, get_btrfs_volume_uuid(members[1].c_str(), fsid));
    ASSERT_EQ(0, get_btrfs_device_uuid(members[1].c_str(), devUuid));
    EXPECT_EQ(btrfsfixture::SuperField(members[1], "fsid"), str_uuid(fsid));
    EXPECT_EQ(btrfsfixture::SuperField(members[1], "dev_item.uuid"), str_uuid(devUuid));
    EXPECT_EQ(2, get_btrfs_volume_devs_num(members[1].c_str()));
    EXPECT_EQ(600 * M, get_btrfs_volume_total_bytes(members[1].c_str()));

    // Not btrfs, or its superblock damaged: failures, never a field read from
    // whatever lies there.
    std::string zero = dir / "zero.img";
    trovtest::MakeSparseFile(zero, 300 * M);
    extfixture::PatchValue<uint64_t>(zero, 65536 + 136, 1);
    std::string badBytenr = dir / "bytenr.img";
    ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(members[0]) + " " + Quote(badBytenr)));
    extfixture::PatchValue<uint64_t>(badBytenr, 65536 + 48, 4096);
    for (const std::string& bad : {zero, badBytenr, dir / "missing.img"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, get_btrfs_volume_uuid(bad.c_str(), fsid));
        EXPECT_EQ(-1, get_btrfs_device_uuid(bad.c_str(), devUuid));
        EXPECT_EQ(-1, get_btrfs_volume_devs_num(bad.c_str()));
        EXPECT_EQ(~0ULL, get_btrfs_volume_total_bytes(bad.c_str()));
        EXPECT_EQ(-1, btrfs_is_supported_raid_type(bad.c_str()));
    }
    btrfs_super_block sb;
    EXPECT_EQ(0, BtrfsParse::read_dev_first_super_block(zero.c_str(), sb));  // raw bytes, unchecked
    EXPECT_EQ(1u, sb.num_devices);
    EXPECT_EQ(-1, BtrfsParse::read_dev_first_super_block((dir / "missing.img").c_str(), sb));
}

TEST(BtrfsImages, OddPathsReachTheParserWhole) {
    TempDir dir;
    BtrfsCase c{"raid1", "-d raid1 -m raid1", 2, 300 * M, false};
    std::vector<std::string> members = {dir / "a b'c;d $(x).img", dir / "-e \"f\".img"};
    for (const std::string& m : members) trovtest::MakeSparseFile(m, c.bytes);
    btrfsfixture::Mkfs(c, members);
    std::string out, err;
    ASSERT_EQ(0, RunFsMap("--" + QuotedPaths(members), &out, &err)) << err;
    for (const std::string& m : members) {
        EXPECT_NE(std::string::npos, out.find("device=" + m + " type=btrfs block_size=4096 blocks=153600\n"));
        EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(m)), btrfsfixture::SectionText(out, m));
    }
}

// ---- damaged images ----

struct Damage {
    const char* name;
    std::function<void(const std::string& image)> patch;
    std::string message;
};

TEST(BtrfsDamagedImages, OneClearErrorEachAndNoMap) {
    TempDir dir;
    MakeSource(dir / "src", 300);
    // Single metadata and small nodes: every node lies at one place, and the
    // extent tree has an internal node.
    BtrfsCase c{"base", "-m single -n 4096", 1, 300 * M, true};
    std::string base = dir / "base.img";
    trovtest::MakeSparseFile(base, c.bytes);
    btrfsfixture::Mkfs(c, {base}, dir / "src");
    const auto chunks = btrfsfixture::DumpChunks(base);
    const uint64_t rootLeaf = btrfsfixture::FirstStripeOffset(chunks, btrfsfixture::DumpTreeRoot(base, "root").logical);
    const btrfsfixture::TreeRoot extentRoot = btrfsfixture::DumpTreeRoot(base, "extent");
    ASSERT_EQ(1, extentRoot.level);
    const uint64_t extentNode = btrfsfixture::FirstStripeOffset(chunks, extentRoot.logical);
    const uint64_t sb = 65536, sysChunk = sb + 811 + 17;
    using extfixture::PatchValue;
    // The last chunk (no chunk after it to overlap) and a data extent.
    const btrfsfixture::Chunk lastChunk = chunks.back();
    const btrfsfixture::ItemPlace lastChunkItem =
        btrfsfixture::FindItem(base, "chunk", "FIRST_CHUNK_TREE CHUNK_ITEM " + std::to_string(lastChunk.start));
    const btrfsfixture::ItemPlace dataExtent = btrfsfixture::FindItem(base, "extent", "\\d+ EXTENT_ITEM \\d+", "flags DATA");
    const uint64_t beyond = 1ULL << 42;  // 4 TiB on a member of 300 MiB
    const std::string lastStart = std::to_string(lastChunk.start);

    const Damage cases[] = {
        {"bytenr", [&](auto& img) { PatchValue<uint64_t>(img, sb + 48, 0); }, "Bad Superblock offset:0"},
        {"magic", [&](auto& img) { PatchValue<uint64_t>(img, sb + 64, 0x1234); }, "Bad Superblock offset:65536 magic:4660"},
        {"sys_chunk_array_size", [&](auto& img) { PatchValue<uint32_t>(img, sb + 160, 4000); }, "sys_chunk_array_size 4000"},
        {"sys chunk past the array", [&](auto& img) { PatchValue<uint32_t>(img, sb + 160, 17 + 48 + 16); }, "announces 1 stripes"},
        {"sys chunk not a chunk", [&](auto& img) { PatchValue<uint8_t>(img, sb + 811 + 8, 1); }, "Super block chunk array error!"},
        {"num_stripes 0", [&](auto& img) { PatchValue<uint16_t>(img, sysChunk + 44, 0); }, "has no stripes"},
        {"stripe_len 0", [&](auto& img) { PatchValue<uint64_t>(img, sysChunk + 16, 0); }, "stripe_len 0"},
        {"unknown type bit", [&](auto& img) { PatchValue<uint64_t>(img, sysChunk + 24, 0x2 | 0x800); }, "unknown type bits 0x800"},
        {"unknown incompat flag", [&](auto& img) { PatchValue<uint64_t>(img, sb + 188, 0x341 | 0x8000); }, "unknown incompat features 0x8000"},
        {"zoned", [&](auto& img) { PatchValue<uint64_t>(img, sb + 188, 0x341 | 0x1000); }, "zoned"},
        {"sector size", [&](auto& img) { PatchValue<uint32_t>(img, sb + 144, 5000); }, "sector size 5000"},
        {"node size", [&](auto& img) { PatchValue<uint32_t>(img, sb + 148, 12288); }, "node size 12288"},
        {"num_devices", [&](auto& img) { PatchValue<uint64_t>(img, sb + 136, 2); }, "not enough devices, got 1 devices, expect 2"},
        {"total_bytes", [&](auto& img) { PatchValue<uint64_t>(img, sb + 112, 1ULL << 50); }, "larger than its devices"},
        {"log_root", [&](auto& img) { PatchValue<uint64_t>(img, sb + 96, 1234567); }, "tree log (log_root 1234567)"},
        {"root level", [&](auto& img) { PatchValue<uint8_t>(img, sb + 198, 200); }, "level 200"},
        {"nritems 60000", [&](auto& img) { PatchValue<uint32_t>(img, rootLeaf + 96, 60000); }, "lists 60000 items"},
        {"wrong bytenr", [&](auto& img) { PatchValue<uint64_t>(img, rootLeaf + 48, 4096); }, "carries bytenr 4096"},
        {"wrong fsid", [&](auto& img) { PatchValue<uint8_t>(img, rootLeaf + 40, 0x5a); }, "belongs to file system"},
        {"level 200", [&](auto& img) { PatchValue<uint8_t>(img, rootLeaf + 100, 200); }, "has level 200, expected 0"},
        {"item past the node", [&](auto& img) { PatchValue<uint32_t>(img, rootLeaf + 101 + 17, 0xffff0000u); }, "lies outside the leaf"},
        {"item size past the node", [&](auto& img) { PatchValue<uint32_t>(img, rootLeaf + 101 + 21, 60000); }, "lies outside the leaf"},
        {"pointer to its own node", [&](auto& img) { PatchValue<uint64_t>(img, extentNode + 101 + 17, extentRoot.logical); },
         "met twice"},
        {"child met twice",
         [&](auto& img) {
             uint64_t child = 0;
             int fd = open(img.c_str(), O_RDONLY);
             ASSERT_EQ(8, pread(fd, &child, 8, (off_t)(extentNode + 101 + 17)));
             close(fd);
             PatchValue<uint64_t>(img, extentNode + 101 + 33 + 17, child);
         },
         "met twice"},
        {"truncated member", [&](auto& img) { ASSERT_EQ(0, truncate(img.c_str(), 100 * M)); }, "less than the 314572800 bytes"},
        {"cut before the superblock", [&](auto& img) { ASSERT_EQ(0, truncate(img.c_str(), 66000)); }, "Failed to read"},
        // Sizes and counts no device can hold, refused before they are used.
        {"chunk longer than its device", [&](auto& img) { PatchValue<uint64_t>(img, lastChunkItem.data, beyond); },
         "chunk at " + lastStart + " of 4398046511104 bytes needs 4398046511104 bytes"},
        {"extent longer than its chunk", [&](auto& img) { PatchValue<uint64_t>(img, dataExtent.header + 9, beyond); },
         "of 4398046511104 bytes runs past the end of its chunk"},
        {"DUP chunk on one stripe and an extent in it that no device holds",
         [&](auto& img) {
             PatchValue<uint64_t>(img, lastChunkItem.data, beyond);
             PatchValue<uint64_t>(img, lastChunkItem.data + 24, 0x1 | 0x20);
             PatchValue<uint64_t>(img, dataExtent.header, lastChunk.start);
             PatchValue<uint64_t>(img, dataExtent.header + 9, beyond);
         },
         "DATA|DUP chunk at " + lastStart + " has 1 stripes"},
        {"system chunk longer than its device", [&](auto& img) { PatchValue<uint64_t>(img, sysChunk, beyond); },
         "of 4398046511104 bytes needs"},
        {"num_devices 20,000,000", [&](auto& img) { PatchValue<uint64_t>(img, sb + 136, 20000000); },
         "not enough devices, got 1 devices, expect 20000000"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::string image = dir / "damaged.img";
        ASSERT_EQ(0, trovtest::Sh("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        d.patch(image);
        const auto start = std::chrono::steady_clock::now();
        ExpectFsMapFails("--type btrfs " + Quote(image), d.message);
        // Refused on sight, not after walking what the damage announces.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);

        btrfs_fs* fs = btrfs_fs_open(image.c_str());
        if (fs) {
            EXPECT_EQ(-1, btrfs_fs_get_bitmap(fs));
            EXPECT_EQ(nullptr, fs->bitmap_ptr);
            EXPECT_EQ(nullptr, btrfs_fs_open_raid((void*)fs, image.c_str()));
            btrfs_fs_close(fs);
        }
    }
    // The undamaged image maps.
    std::string out, err;
    EXPECT_EQ(0, RunFsMap(Quote(base), &out, &err)) << err;
    EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(base)), out);
}

}  // namespace

}  // namespace test_btrfs_images
