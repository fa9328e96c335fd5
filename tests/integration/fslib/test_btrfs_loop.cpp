// btrfs volumes on loop devices: volumes rebuilt from nothing but the
// sectors trovfsmap names pass btrfs check and mount with the same files;
// map_logical agrees with btrfs-map-logical on every copy; the member list
// and the RAID check; a volume caught with a tree log is refused.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "btrfsfixture.h"
#include "btrfsparse.h"
#include "extfixture.h"
#include "trovfs.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_btrfs_loop {

using btrfsfixture::BtrfsCase;
using trovtest::LoopDevice;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t M = 1024 * 1024;

// Loop devices over image files; the kernel forgets them as btrfs members
// before they are detached.
class Loops {
public:
    explicit Loops(const std::vector<std::string>& images) {
        for (const std::string& image : images) loops_.push_back(std::make_unique<LoopDevice>(image));
    }
    ~Loops() { Forget(); }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const auto& l : loops_) paths.push_back(l->path());
        return paths;
    }
    void Forget() const {
        for (const auto& l : loops_) trovtest::Sh("btrfs device scan --forget " + Quote(l->path()) + " >/dev/null 2>&1");
    }
    // "-o <options>,device=...,device=..." for mounting the volume.
    std::string MountArgs(const std::string& options) const {
        std::string args = "-o " + options;
        for (const auto& l : loops_) args += ",device=" + l->path();
        return args + " " + Quote(loops_[0]->path());
    }

private:
    std::vector<std::unique_ptr<LoopDevice>> loops_;
};

void MakeSource(const std::string& dir) {
    extfixture::MakeSourceTree(dir);
    uint32_t seed = 99;
    for (int i = 0; i < 120; ++i) {
        seed = seed * 1103515245 + 12345;
        std::string data((seed >> 8) % (48 * 1024) + (i % 7 == 0 ? 300000 : 0), (char)i);
        for (size_t j = 0; j < data.size(); j += 97) data[j] = (char)(seed >> (j % 24));
        trovtest::WriteFile(dir + "/sub/g" + std::to_string(i), data);
    }
}

// Copies src into the mounted volume and unmounts it, in a mount namespace.
int Fill(const Loops& loops, const std::string& src, const std::string& mnt) {
    return trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + loops.MountArgs("rw") + " " + Quote(mnt)) == 0);
        int copied = trovtest::Sh("cp -a " + Quote(src + "/.") + " " + Quote(mnt));
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(mnt)) == 0);
        CHILD_EXPECT(copied == 0);
        return 0;
    });
}

// Every (device, offset) btrfs-map-logical names for the address; only the
// first mirror for RAID5 and RAID6, whose second is parity.
std::set<std::pair<std::string, uint64_t>> ToolMirrors(const std::string& member, uint64_t logical, bool parity) {
    std::set<std::pair<std::string, uint64_t>> mirrors;
    std::string text = trovtest::ShOutput("btrfs-map-logical -l " + std::to_string(logical) + " " + Quote(member) + " 2>/dev/null");
    static const std::regex line("mirror (\\d+) logical (\\d+) physical (\\d+) device (\\S+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        if (std::stoull((*it)[2]) != logical || (parity && (*it)[1] != "1")) continue;
        mirrors.insert({(*it)[4], std::stoull((*it)[3])});
    }
    return mirrors;
}

std::set<std::pair<std::string, uint64_t>> OurMirrors(BtrfsParse& parser, uint64_t logical) {
    btrfs_multi_bio bio;
    parser.map_logical(logical, 4096, bio);
    std::set<std::pair<std::string, uint64_t>> mirrors;
    for (const btrfs_stripe_io& r : bio) mirrors.insert({parser.get_device(r.devid)->name_, r.physical});
    return mirrors;
}

// map_logical names the same places as btrfs-map-logical for the first
// extents of the volume, data and tree blocks, at their start and further in.
void ExpectMappingAgrees(const std::vector<std::string>& members) {
    BtrfsParse parser(members);
    int data = 0, tree = 0;
    uint64_t nodesize = std::stoull(btrfsfixture::SuperField(members[0], "nodesize"));
    for (const btrfsfixture::Extent& e : btrfsfixture::DumpExtents(members[0])) {
        bool isTree = e.length == nodesize;
        if ((isTree ? tree : data) >= 4) continue;
        ++(isTree ? tree : data);
        for (uint64_t at : {e.logical, e.logical + (e.length / 2 & ~(uint64_t)4095)}) {
            SCOPED_TRACE(at);
            const btrfs_chunk* chunk = parser.search_chunk(at, nullptr);
            ASSERT_NE(nullptr, chunk);
            auto tool = ToolMirrors(members[0], at, chunk->type & (btrfs::kRaid5 | btrfs::kRaid6));
            EXPECT_FALSE(tool.empty());
            EXPECT_EQ(tool, OurMirrors(parser, at));
        }
    }
    EXPECT_GT(data, 0);
}

struct RestoreCase {
    BtrfsCase volume;
    bool mountable;  // this kernel mounts it (not with 64 KiB sectors)
    bool toolMaps;   // btrfs-map-logical maps its addresses (not on mixed volumes)
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.volume.name; }

class BtrfsRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(BtrfsRestore, UsedSectorsAloneRebuildTheVolume) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    const RestoreCase& c = GetParam();
    TempDir dir;
    MakeSource(dir / "src");
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));
    std::vector<std::string> images = btrfsfixture::MakeImages(c.volume, dir.path());
    std::vector<trovtest::FsMapSection> sections;
    std::vector<std::string> copies;
    {
        Loops loops(images);
        std::vector<std::string> members = loops.Paths();
        btrfsfixture::Mkfs(c.volume, members, dir / "src");
        if (!c.volume.rootdir) {
            ASSERT_EQ(0, Fill(loops, dir / "src", dir / "mnt"));
        }
        loops.Forget();

        std::string out, err;
        ASSERT_EQ(0, extfixture::RunFsMap(btrfsfixture::QuotedPaths(members), &out, &err)) << err;
        for (const std::string& m : members) {
            SCOPED_TRACE(m);
            std::string expected = btrfsfixture::ToText(btrfsfixture::Expected(m));
            std::string section = members.size() > 1 ? btrfsfixture::SectionText(out, m) : out;
            EXPECT_EQ(expected, section);
            auto parsed = trovtest::ParseFsMap(section);
            ASSERT_EQ(1u, parsed.size());
            sections.push_back(parsed[0]);
        }
        if (c.toolMaps) ExpectMappingAgrees(members);
    }
    for (size_t i = 0; i < images.size(); ++i) {
        copies.push_back(dir / ("copy" + std::to_string(i) + ".img"));
        trovtest::CopyRuns(images[i], copies.back(), sections[i].runs, sections[i].blockSize);
    }
    Loops loops(copies);
    auto check = trovtest::ShCapture(trovtest::kBtrfsCheck + "--check-data-csum " + Quote(loops.Paths()[0]));
    EXPECT_EQ(0, check.status) << check.output;
    if (!c.mountable) return;
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + loops.MountArgs("ro") + " " + Quote(dir / "mnt")) == 0);
        int same = trovtest::Sh("diff -r --no-dereference " + Quote(dir / "src") + " " + Quote(dir / "mnt"));
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(dir / "mnt")) == 0);
        CHILD_EXPECT(same == 0);
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, BtrfsRestore,
    ::testing::Values(RestoreCase{{"single_rootdir", "", 1, 300 * M, true}, true, true},
                      RestoreCase{{"mixed_rootdir", "--mixed", 1, 200 * M, true}, true, false},
                      RestoreCase{{"data_dup", "-d dup -m dup", 1, 300 * M, false}, true, true},
                      RestoreCase{{"raid0", "-d raid0 -m raid1", 3, 300 * M, false}, true, true},
                      RestoreCase{{"raid1", "-d raid1 -m raid1", 2, 300 * M, false}, true, true},
                      RestoreCase{{"raid1c3", "-d raid1c3 -m raid1c3", 3, 300 * M, false}, true, true},
                      RestoreCase{{"sectors_64k", "-s 65536 -n 65536", 1, 400 * M, true}, false, true}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.volume.name); });

TEST(BtrfsLoop, RefusedProfilesAreNamedAndStillMapped) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    MakeSource(dir / "src");
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));
    struct Case {
        BtrfsCase volume;
        int type;
        const char* message;
    } cases[] = {
        {{"raid10", "-d raid10 -m raid1", 4, 300 * M, false}, 0x41, "DATA|RAID10 profile"},
        {{"raid5", "-d raid5 -m raid1", 3, 300 * M, false}, 0x81, "DATA|RAID5 profile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume.name);
        Loops loops(btrfsfixture::MakeImages(c.volume, dir.path(), c.volume.name));
        std::vector<std::string> members = loops.Paths();
        btrfsfixture::Mkfs(c.volume, members);
        ASSERT_EQ(0, Fill(loops, dir / "src", dir / "mnt"));
        EXPECT_EQ(c.type, btrfs_is_supported_raid_type(members[1].c_str()));
        ExpectMappingAgrees(members);
        btrfsfixture::ExpectFsMapFails(btrfsfixture::QuotedPaths(members), c.message);
    }
}

TEST(BtrfsLoop, MemberListAndRaidCheck) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    BtrfsCase raid1c3{"raid1c3", "-d raid1c3 -m raid1c3", 3, 300 * M, false};
    BtrfsCase single{"single", "", 1, 300 * M, false};
    Loops three(btrfsfixture::MakeImages(raid1c3, dir.path(), "three"));
    Loops one(btrfsfixture::MakeImages(single, dir.path(), "one"));
    btrfsfixture::Mkfs(raid1c3, three.Paths());
    btrfsfixture::Mkfs(single, one.Paths());
    std::string ext = dir / "ext.img";
    extfixture::MakeImage({"ext4", "mkfs.ext4 -b 4096", 32 << 20}, ext);
    LoopDevice extLoop(ext);

    std::vector<std::string> members = three.Paths();
    EXPECT_EQ(3, get_btrfs_volume_devs_num(members[2].c_str()));
    std::vector<btrfs_dev_info> list(3);
    ASSERT_EQ(0, get_btrfs_raid_device_info(members[2].c_str(), list.data(), 3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, list[i].devid);
        EXPECT_EQ(members[i], list[i].path);
    }
    EXPECT_EQ(-12, get_btrfs_raid_device_info(members[0].c_str(), list.data(), 2));
    EXPECT_EQ(0, btrfs_is_supported_raid_type(members[0].c_str()));
    EXPECT_EQ(0, btrfs_is_supported_raid_type(one.Paths()[0].c_str()));
    EXPECT_EQ(-1, btrfs_is_supported_raid_type(extLoop.path().c_str()));

    // The list opens the volume for its first member; the others are copies.
    btrfs_fs* first = btrfs_fs_open_raid(list.data(), 3, members[0].c_str());
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(0, btrfs_fs_get_bitmap(first));
    btrfs_fs* second = btrfs_fs_open_raid((void*)first, members[1].c_str());
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(0, btrfs_fs_get_bitmap(second));
    EXPECT_EQ(btrfsfixture::ToText(btrfsfixture::Expected(members[1])), btrfsfixture::BitmapText(second));
    btrfs_fs_close(first);
    btrfs_fs_close(second);

    // A member gone: the list and the check fail, which refuses the volume.
    BtrfsCase raid1{"raid1", "-d raid1 -m raid1", 2, 300 * M, false};
    std::vector<std::string> pair = btrfsfixture::MakeImages(raid1, dir.path(), "pair");
    std::string survivor;
    {
        auto a = std::make_unique<Loops>(std::vector<std::string>{pair[0]});
        Loops b(std::vector<std::string>{pair[1]});
        btrfsfixture::Mkfs(raid1, {a->Paths()[0], b.Paths()[0]});
        survivor = b.Paths()[0];
        a.reset();  // forgotten and detached
        EXPECT_EQ(-1, get_btrfs_raid_device_info(survivor.c_str(), list.data(), 2));
        EXPECT_EQ(-1, btrfs_is_supported_raid_type(survivor.c_str()));
    }
}

TEST(BtrfsLoop, VolumeWithATreeLogIsRefused) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    BtrfsCase single{"single", "", 1, 300 * M, false};
    std::vector<std::string> images = btrfsfixture::MakeImages(single, dir.path());
    Loops loops(images);
    btrfsfixture::Mkfs(single, loops.Paths());
    ASSERT_EQ(0, trovtest::Sh("mkdir " + Quote(dir / "mnt")));
    std::string caught = dir / "caught.img";
    // Right after an fsync, long before the next commit, the superblock
    // names a tree log that holds the file's blocks. A sync of the whole
    // system (another test's, say) between the fsync and the copy commits
    // the transaction and drops the log: then the next file's fsync is
    // caught instead.
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount " + loops.MountArgs("commit=300") + " " + Quote(dir / "mnt")) == 0);
        bool wrote = true, copied = true;
        for (int attempt = 0; attempt < 5 && wrote && copied; ++attempt) {
            const std::string file = dir / ("mnt/f" + std::to_string(attempt));
            wrote = trovtest::Sh("sync && dd if=/dev/urandom of=" + Quote(file) +
                                 " bs=64k count=4 conv=fsync status=none") == 0;
            copied = trovtest::Sh("cp --sparse=always " + Quote(images[0]) + " " + Quote(caught)) == 0;
            if (copied && btrfsfixture::SuperField(caught, "log_root") != "0") break;
        }
        CHILD_EXPECT(trovtest::Sh("umount " + Quote(dir / "mnt")) == 0);
        CHILD_EXPECT(wrote && copied);
        return 0;
    }));
    loops.Forget();
    EXPECT_NE("0", btrfsfixture::SuperField(caught, "log_root"));
    btrfsfixture::ExpectFsMapFails(Quote(caught), "tree log");
    // Unmounted cleanly, the volume maps.
    std::string out, err;
    EXPECT_EQ(0, extfixture::RunFsMap(Quote(loops.Paths()[0]), &out, &err)) << err;
}

}  // namespace

}  // namespace test_btrfs_loop
