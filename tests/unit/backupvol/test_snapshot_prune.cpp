// Deleting excluded files inside a snapshot, on plain directories: a tree
// that stands for the snapshot ("snap") beside a tree that stands for the
// live system ("live"), with links from the one into the other and names
// that a shell would run. Nothing outside snap may change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mountroot.h"
#include "snapshotprune.h"
#include "trovcpp/unique_fd.h"
#include "trovtest.h"

namespace test_snapshot_prune {

namespace {

using trovtest::Exists;
using trovtest::Sh;

// Everything below dir: relative path -> "f:<content>", "d" or "l:<target>".
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    // find prints each entry as its type letter, a space, its relative path, a NUL, the link
    // target (empty for a non-link) and a NUL. Names with newlines or quotes therefore parse
    // exactly.
    const std::string out = trovtest::ShOutput("cd '" + dir + "' && find . -mindepth 1 -printf '%y %P\\0%l\\0'");
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t a = out.find('\0', pos);
        const size_t b = out.find('\0', a + 1);
        // a ends the header and b ends the link target. Moving pos past b starts the next record.
        const std::string head = out.substr(pos, a - pos), link = out.substr(a + 1, b - a - 1);
        const char kind = head[0];
        const std::string path = head.substr(2);
        // A file maps to "f:" plus its content, a link to "l:" plus its target, and anything else
        // to its type letter, such as "d".
        if (kind == 'f') tree[path] = "f:" + trovtest::ReadFile(dir + "/" + path);
        else if (kind == 'l') tree[path] = "l:" + link;
        else tree[path] = std::string(1, kind);
        pos = b + 1;
    }
    return tree;
}

std::vector<std::string> Keys(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree) keys.push_back(k);
    return keys;
}

// SetUp places snap and live side by side, with work as the current directory. TearDown then
// catches both a change outside snap and a shell running a file name, since the canary names would
// create their files in work.
class SnapshotPrune : public ::testing::Test {
protected:
    void SetUp() override {
        snap_ = dir_ / "snap";
        live_ = dir_ / "live";
        work_ = dir_ / "work";
        for (const std::string& d : {snap_, live_, work_, live_ + "/canary_dir", snap_ + "/excl", snap_ + "/data",
                                     snap_ + "/cache/deep/er", snap_ + "/weird", snap_ + "/keep"}) {
            ASSERT_EQ(0, Sh("mkdir -p '" + d + "'"));
        }
        trovtest::WriteFile(live_ + "/canary_file", "live");
        trovtest::WriteFile(live_ + "/canary_dir/inner", "live");
        trovtest::WriteFile(live_ + "/x.tmp", "live");
        // Links out of the snapshot, absolute and relative.
        ASSERT_EQ(0, symlink(live_.c_str(), (snap_ + "/excl/abs").c_str()));
        ASSERT_EQ(0, symlink("../../live", (snap_ + "/excl/rel").c_str()));
        // Every link target lies inside the test's own directory, so that a
        // pruner that followed one could do no harm beyond it.
        ASSERT_EQ(0, symlink(dir_.path().c_str(), (snap_ + "/excl/root").c_str()));
        // A directory on an item's path replaced by a link.
        ASSERT_EQ(0, symlink(live_.c_str(), (snap_ + "/data/sub").c_str()));
        // Links named like an excluded pattern, one to a file, one to a directory.
        ASSERT_EQ(0, symlink((live_ + "/canary_file").c_str(), (snap_ + "/cache/a.tmp").c_str()));
        ASSERT_EQ(0, symlink((live_ + "/canary_dir").c_str(), (snap_ + "/cache/deep/d.tmp").c_str()));
        ASSERT_EQ(0, symlink(live_.c_str(), (snap_ + "/cache/into_live").c_str()));
        trovtest::WriteFile(snap_ + "/cache/b.tmp", "x");
        trovtest::WriteFile(snap_ + "/cache/deep/er/c.tmp", "x");
        trovtest::WriteFile(snap_ + "/cache/deep/er/keep.txt", "x");
        trovtest::WriteFile(snap_ + "/cache/.hidden.tmp", "x");
        for (const std::string& name : {std::string("$(touch canary1)"), std::string("`touch canary2`"),
                                        std::string("x;touch canary3;"), std::string("q'u\"ote"),
                                        std::string("star*"), std::string("bl ank"), std::string("new\nline")}) {
            trovtest::WriteFile(snap_ + "/weird/" + name, "x");
        }
        trovtest::WriteFile(snap_ + "/keep/file", "x");
        // The pruner receives this descriptor and snap's device number. The last test expects it
        // not to enter a mount whose device differs.
        root_.reset(open(snap_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_.valid());
        struct stat st;
        ASSERT_EQ(0, fstat(root_.get(), &st));
        device_ = st.st_dev;
        liveBefore_ = Tree(live_);
        // A name run as a shell command would leave its file in work, where TearDown finds it.
        ASSERT_EQ(0, chdir(work_.c_str()));
    }

    void TearDown() override {
        EXPECT_EQ(liveBefore_, Tree(live_)) << "the live tree changed";
        EXPECT_EQ(std::vector<std::string>{}, Keys(Tree(work_))) << "a name ran as a command";
        EXPECT_FALSE(Exists(dir_ / "canary1")) << "a name ran as a command";
        // The test moves out of work before the fixture's TempDir member, destroyed after
        // TearDown, deletes it.
        EXPECT_EQ(0, chdir("/"));
    }

    SnapshotPruner Pruner() { return SnapshotPruner(root_.get(), device_); }

    trovtest::TempDir dir_;
    std::string snap_, live_, work_;
    trov::UniqueFd root_;
    dev_t device_ = 0;
    std::map<std::string, std::string> liveBefore_;
};

TEST_F(SnapshotPrune, PathsThroughLinksOrDotDotReachNothingOutside) {
    SnapshotPruner pruner = Pruner();
    const auto before = Tree(snap_);
    // A link on the way is not followed: nothing to do, success.
    for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
             {"excl", "abs", "canary_file"},
             {"excl", "rel", "canary_dir"},
             {"excl", "root", "live"},
             {"excl", "*", "canary_file"},
             {"data", "sub", "canary_dir", "inner"},
             {"data", "sub", "*"},
             {"missing", "x"},
         }) {
        EXPECT_TRUE(pruner.RemovePath(path)) << testing::PrintToString(path);
    }
    EXPECT_EQ(before, Tree(snap_));
    // ".." is refused outright.
    EXPECT_FALSE(pruner.RemovePath({"excl", "..", "..", "live", "canary_file"}));
    EXPECT_FALSE(pruner.RemovePath({"..", "live", "canary_file"}));
    EXPECT_FALSE(pruner.RemovePath({".."}));
    EXPECT_FALSE(pruner.RemoveNames({"..", "live"}, {"*"}));
    EXPECT_FALSE(pruner.MakeDirectories({"..", "made"}));
    EXPECT_EQ(before, Tree(snap_));
}

TEST_F(SnapshotPrune, ANamedLinkGoesItselfAndADirectoryGoesWhole) {
    SnapshotPruner pruner = Pruner();
    // A link named as the last component is removed itself, and its target in live stays. "r*"
    // matches both rel and root. cache goes with all its contents, including links that are not
    // followed.
    EXPECT_TRUE(pruner.RemovePath({"excl", "abs"}));
    EXPECT_TRUE(pruner.RemovePath({"excl", "r*"}));  // rel and root
    EXPECT_TRUE(pruner.RemovePath({"data", "sub"}));
    EXPECT_TRUE(pruner.RemovePath({"cache"}));
    for (const char* gone : {"excl/abs", "excl/rel", "excl/root", "data/sub", "cache"}) {
        EXPECT_FALSE(Exists(snap_ + "/" + gone)) << gone;
    }
    EXPECT_TRUE(Exists(snap_ + "/excl"));
    EXPECT_TRUE(Exists(snap_ + "/keep/file"));
}

TEST_F(SnapshotPrune, NameListRemovesMatchesBelowTheStartAndNoLinkIsFollowed) {
    SnapshotPruner pruner = Pruner();
    // Names are matched at every depth below the start. The links named *.tmp go as links,
    // .hidden.tmp matches *.tmp, and the directory "er" goes whole with keep.txt. Only cache,
    // cache/deep and the link into_live remain.
    EXPECT_TRUE(pruner.RemoveNames({"cache"}, {"*.tmp", "er"}));
    std::map<std::string, std::string> expected = {
        {"cache", "d"}, {"cache/deep", "d"}, {"cache/into_live", "l:" + live_},
    };
    std::map<std::string, std::string> cache;
    for (const auto& [path, kind] : Tree(snap_)) {
        if (path.rfind("cache", 0) == 0) cache[path] = kind;
    }
    EXPECT_EQ(expected, cache) << "the links named *.tmp go themselves, .hidden.tmp too (no FNM_PERIOD), er whole";

    // From the root, through a '*' start and with names a shell would run.
    EXPECT_TRUE(pruner.RemoveNames({"w*"}, {"$(touch canary1)", "`touch canary2`", "x;touch canary3;", "q'u\"ote",
                                            "star\\*", "bl ank", "new\nline"}));
    EXPECT_TRUE(Keys(Tree(snap_ + "/weird")).empty()) << testing::PrintToString(Keys(Tree(snap_ + "/weird")));
    // A start that is a link or a file is nothing to do.
    EXPECT_TRUE(pruner.RemoveNames({"excl", "abs"}, {"*"}));
    EXPECT_TRUE(pruner.RemoveNames({"keep", "file"}, {"*"}));
    EXPECT_TRUE(Exists(snap_ + "/keep/file"));
}

TEST_F(SnapshotPrune, PatternsExpandPerComponentWithoutLeadingDots) {
    SnapshotPruner pruner = Pruner();
    trovtest::WriteFile(snap_ + "/keep/.dot", "x");
    trovtest::WriteFile(snap_ + "/keep/a1", "x");
    trovtest::WriteFile(snap_ + "/keep/b1", "x");
    // "k*" matches only keep, "?1" matches a1 and b1, and "[f]*" matches file. .dot survives
    // because a path pattern does not match a leading dot, unlike the name list above.
    EXPECT_TRUE(pruner.RemovePath({"k*", "?1"}));
    EXPECT_TRUE(pruner.RemovePath({"keep", "[f]*"}));
    EXPECT_EQ(std::vector<std::string>{".dot"}, Keys(Tree(snap_ + "/keep")));
    EXPECT_TRUE(pruner.RemovePath({"weird", "*"}));
    EXPECT_TRUE(Keys(Tree(snap_ + "/weird")).empty());
}

TEST_F(SnapshotPrune, MakeDirectoriesNeverThroughALink) {
    SnapshotPruner pruner = Pruner();
    EXPECT_TRUE(pruner.MakeDirectories({"home", "alice"}));
    // Repeating the call on directories that already exist succeeds. lstat shows a real directory,
    // not a link.
    EXPECT_TRUE(pruner.MakeDirectories({"home", "alice"}));
    struct stat st;
    ASSERT_EQ(0, lstat((snap_ + "/home/alice").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A link or a regular file on the way makes the call fail instead of creating under it.
    EXPECT_FALSE(pruner.MakeDirectories({"excl", "abs", "made"}));
    EXPECT_FALSE(pruner.MakeDirectories({"keep", "file", "made"}));
}

TEST_F(SnapshotPrune, DeepTreesGoWhole) {
    std::string deep = snap_ + "/keep";
    std::string rel;
    // This builds 400 nested directories, about 800 characters of path below keep, all of which
    // must go with keep.
    for (int i = 0; i < 400; ++i) rel += "/d";
    ASSERT_EQ(0, Sh("mkdir -p '" + deep + rel + "' && touch '" + deep + rel + "/f'"));
    SnapshotPruner pruner = Pruner();
    EXPECT_TRUE(pruner.RemovePath({"keep"}));
    EXPECT_FALSE(Exists(snap_ + "/keep"));
}

TEST_F(SnapshotPrune, AFileThatCannotGoFailsWhileTheRestGoes) {
    const std::string imm = snap_ + "/keep/immutable";
    trovtest::WriteFile(imm, "x");
    trovtest::WriteFile(snap_ + "/keep/other", "x");
    // An immutable file cannot be unlinked even by root. The test is skipped where chattr cannot
    // set the flag.
    if (Sh("chattr +i '" + imm + "' 2>/dev/null") != 0) GTEST_SKIP() << "no immutable files here";
    SnapshotPruner pruner = Pruner();
    // RemovePath reports failure but still removes everything else in keep, and a later call on
    // another path works. The flag is cleared at the end so the temporary directory can be
    // deleted.
    EXPECT_FALSE(pruner.RemovePath({"keep"}));
    EXPECT_TRUE(pruner.RemovePath({"cache"}));
    EXPECT_TRUE(Exists(imm));
    EXPECT_FALSE(Exists(snap_ + "/keep/other"));
    EXPECT_FALSE(Exists(snap_ + "/keep/file"));
    EXPECT_FALSE(Exists(snap_ + "/cache"));
    Sh("chattr -i '" + imm + "'");
}

TEST_F(SnapshotPrune, AnotherFileSystemInsideIsNeverEntered) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    const std::string snap = snap_;
    // A new mount namespace keeps the tmpfs mount private to the child, and the mount disappears
    // with it.
    const int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        const std::string mnt = snap + "/keep/mnt";
        if (mkdir(mnt.c_str(), 0755) != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr) != 0) return 2;
        trovtest::WriteFile(mnt + "/x.tmp", "other");
        // A descriptor opened before the namespace was made would walk the
        // old namespace's mounts.
        trov::UniqueFd root(open(snap.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        SnapshotPruner pruner(root.get(), device_);
        // The tmpfs has a device other than device_. A name search from the root does not descend
        // into it, while removing the mount point or a path through it fails and leaves x.tmp in
        // place.
        CHILD_EXPECT(pruner.RemoveNames({}, {"x.tmp"}));       // not entered
        CHILD_EXPECT(Exists(mnt + "/x.tmp"));
        CHILD_EXPECT(!pruner.RemoveNames({"keep"}, {"mnt"}));  // cannot go whole
        CHILD_EXPECT(!pruner.RemovePath({"keep"}));
        CHILD_EXPECT(Exists(mnt + "/x.tmp"));
        CHILD_EXPECT(!pruner.RemovePath({"keep", "mnt", "x.tmp"}));
        CHILD_EXPECT(Exists(mnt + "/x.tmp"));
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace

// The directory of its file system that a mount point shows, as the
// process's mount table tells it: the last mount at the place counts, and
// only when it is of the device asked about.
TEST(MountRoot, TheVisibleMountOfTheDeviceGivesItsRoot) {
    // The lines follow the mountinfo format: id, parent, major:minor, the root within the file
    // system, the mount point, options, "-", type and source, with a space written as \040. For
    // one place, the later line wins.
    const std::string table =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 7:3 / /mnt/a rw - ext4 /dev/loop3 rw\n"
        "31 22 7:3 / /mnt/again rw - ext4 /dev/loop3 rw\n"
        "32 22 7:3 /sub/in\\040dir /mnt/bound\\040here rw - ext4 /dev/loop3 rw\n"
        "33 22 7:3 /x /mnt/covered rw - ext4 /dev/loop3 rw\n"
        "34 22 0:40 / /mnt/covered rw - tmpfs none rw\n"
        "35 22 0:40 / /mnt/uncovered rw - tmpfs none rw\n"
        "36 22 7:3 /y /mnt/uncovered rw - ext4 /dev/loop3 rw\n";
    const dev_t loop3 = makedev(7, 3);
    using Root = std::optional<std::vector<std::string>>;
    // A root of "/" gives an empty component list, and "/sub/in\\040dir" gives {"sub", "in dir"}.
    EXPECT_EQ(Root(std::vector<std::string>{}), MountRootIn(table, "/mnt/a", loop3));
    EXPECT_EQ(Root(std::vector<std::string>{}), MountRootIn(table, "/mnt/again", loop3));
    EXPECT_EQ(Root(std::vector<std::string>({"sub", "in dir"})), MountRootIn(table, "/mnt/bound here", loop3));
    // At /mnt/covered the later tmpfs line hides the ext4 mount, so the result is nullopt. At
    // /mnt/uncovered the later line is of loop3 and gives {"y"}.
    EXPECT_EQ(std::nullopt, MountRootIn(table, "/mnt/covered", loop3)) << "another mount lies over it";
    EXPECT_EQ(Root(std::vector<std::string>{"y"}), MountRootIn(table, "/mnt/uncovered", loop3));
    EXPECT_EQ(std::nullopt, MountRootIn(table, "/mnt/a", makedev(7, 4))) << "another device";
    // An unlisted mount point or an empty table gives nullopt.
    EXPECT_EQ(std::nullopt, MountRootIn(table, "/mnt/none", loop3));
    EXPECT_EQ(std::nullopt, MountRootIn("", "/mnt/a", loop3));
}

}  // namespace test_snapshot_prune
