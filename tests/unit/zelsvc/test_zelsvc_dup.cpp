// zelsvc_dup: copying a local file or tree to the remote side (the stand-in's
// root), and to another local path while the switch is off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "standin_fixture.h"
#include "trovtest.h"
#include "zelsvc.h"

namespace test_zelsvc_dup {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::WriteFile;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs zelsvc_dup(local, remote) in a child with the back-end on (or off)
// and returns its result as 1/0 (-1 when the child failed otherwise).
int Dup(const Standin& s, const std::string& local, const std::string& remote, bool on = true) {
    int rc = RunInChild([&] {
        s.Prepare(5);
        umask(022);
        if (on && !s.Enable()) return 90;
        return zelsvc_dup(local.c_str(), remote.c_str()) ? 1 : 0;
    });
    return rc == 0 || rc == 1 ? rc : -1;
}

}  // namespace

TEST(ZelsvcDup, SingleFileGoesToTheExactRemotePathWithItsMode) {
    Standin s;
    std::string local = s.Dir() / "src.bin";
    WriteFile(local, "payload", 0640);
    mkdir(s.Remote("/dest").c_str(), 0755);
    EXPECT_EQ(1, Dup(s, local, "/dest/copy.bin"));
    EXPECT_EQ("payload", ReadFile(s.Remote("/dest/copy.bin")));
    EXPECT_EQ(0640u, ModeOf(s.Remote("/dest/copy.bin")) & 07777);
    EXPECT_TRUE(Contains(s.Journal(), "open /dest/copy.bin flags=0x20a41 mode=0640 = "));
    std::string log = s.Log();
    EXPECT_TRUE(Contains(log, "Duplicating local path " + local + " to remote /dest/copy.bin"));
    EXPECT_TRUE(Contains(log, "Finished duplicating local path " + local + " to remote /dest/copy.bin."));
}

TEST(ZelsvcDup, LongerOldRemoteFileLosesItsTail) {
    Standin s;
    std::string local = s.Dir() / "short";
    WriteFile(local, "new");
    WriteFile(s.Remote("/old"), std::string(100, 'o'));
    EXPECT_EQ(1, Dup(s, local, "/old"));
    EXPECT_EQ("new", ReadFile(s.Remote("/old")));
}

TEST(ZelsvcDup, TreeIsCopiedLevelByLevel) {
    Standin s;
    std::string top = s.Dir() / "METADATA";
    trovtest::Sh("mkdir -p '" + top + "/sub/deeper' '" + top + "/empty'");
    WriteFile(top + "/a.txt", "A", 0600);
    WriteFile(top + "/sub/b.txt", "BB");
    WriteFile(top + "/sub/deeper/c.txt", "CCC");
    WriteFile(top + "/zero", "");
    mkdir(s.Remote("/session").c_str(), 0755);
    EXPECT_EQ(1, Dup(s, top, "/session/METADATA"));
    EXPECT_EQ("A", ReadFile(s.Remote("/session/METADATA/a.txt")));
    EXPECT_EQ(0600u, ModeOf(s.Remote("/session/METADATA/a.txt")) & 07777);
    EXPECT_EQ("BB", ReadFile(s.Remote("/session/METADATA/sub/b.txt")));
    EXPECT_EQ("CCC", ReadFile(s.Remote("/session/METADATA/sub/deeper/c.txt")));
    EXPECT_EQ("", ReadFile(s.Remote("/session/METADATA/zero")));
    EXPECT_TRUE(S_ISDIR(ModeOf(s.Remote("/session/METADATA/empty"))));
    EXPECT_EQ(0755u, ModeOf(s.Remote("/session/METADATA/sub")) & 07777);  // 0777 less the umask
    // Breadth first: every entry of the first level before the second.
    std::string journal = s.Journal();
    size_t lastFirst = std::max({journal.find("open /session/METADATA/a.txt"),
                                 journal.find("mkdir /session/METADATA/sub "),
                                 journal.find("mkdir /session/METADATA/empty "),
                                 journal.find("open /session/METADATA/zero")});
    EXPECT_NE(std::string::npos, lastFirst);
    EXPECT_LT(lastFirst, journal.find("open /session/METADATA/sub/b.txt"));
    EXPECT_LT(lastFirst, journal.find("mkdir /session/METADATA/sub/deeper "));
    EXPECT_TRUE(Contains(s.Log(), "Remote path /session/METADATA does not exist, created."));
}

TEST(ZelsvcDup, ExistingRemoteDirectoryIsReused) {
    Standin s;
    std::string top = s.Dir() / "tree";
    mkdir(top.c_str(), 0755);
    WriteFile(top + "/f", "f");
    mkdir(s.Remote("/tree").c_str(), 0700);
    WriteFile(s.Remote("/tree/keep"), "k");
    EXPECT_EQ(1, Dup(s, top, "/tree"));
    EXPECT_EQ("f", ReadFile(s.Remote("/tree/f")));
    EXPECT_EQ("k", ReadFile(s.Remote("/tree/keep")));
    EXPECT_TRUE(Contains(s.Log(), "Remote path /tree already exists, no need to create."));
    EXPECT_FALSE(Contains(s.Journal(), "mkdir /tree "));
}

TEST(ZelsvcDup, OneWritePerChunkOfTwoMebibytesAndOneByte) {
    struct {
        size_t size;
        std::vector<std::string> writes;
    } cases[] = {
        {2097153, {"count=2097153"}},
        {2097154, {"count=2097153", "count=1"}},
        {0, {}},
    };
    for (auto& c : cases) {
        Standin s;
        std::string local = s.Dir() / "blob";
        std::string data = Pattern(c.size);
        WriteFile(local, data);
        EXPECT_EQ(1, Dup(s, local, "/blob")) << c.size;
        EXPECT_TRUE(ReadFile(s.Remote("/blob")) == data) << c.size;
        std::vector<std::string> writes;
        for (auto& line : trovtest::SplitLines(s.Journal())) {
            if (line.rfind("write ", 0) != 0) continue;
            size_t count = line.find("count=");
            writes.push_back(line.substr(count, line.find(' ', count) - count));
        }
        EXPECT_EQ(c.writes, writes) << c.size;
    }
}

TEST(ZelsvcDup, SymbolicLinksAreNeverFollowed) {
    // Locally (switch off) links are copied as links, so a link back up the
    // tree ends; the remote side has no way to make a link, so there the
    // copy fails instead of following it.
    Standin s;
    std::string top = s.Dir() / "linked";
    mkdir(top.c_str(), 0755);
    WriteFile(top + "/file", "x");
    symlink("..", (top + "/loop").c_str());
    symlink("file", (top + "/alias").c_str());
    std::string dest = s.Dir() / "local-copy";
    EXPECT_EQ(1, Dup(s, top, dest, false));
    EXPECT_TRUE(S_ISLNK(ModeOf(dest + "/loop")));
    EXPECT_TRUE(S_ISLNK(ModeOf(dest + "/alias")));
    char target[64] = {0};
    ASSERT_GT(readlink((dest + "/loop").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("..", target);
    EXPECT_EQ("x", ReadFile(dest + "/file"));
    // Copying again over the first copy replaces the links.
    EXPECT_EQ(1, Dup(s, top, dest, false));
    EXPECT_TRUE(S_ISLNK(ModeOf(dest + "/alias")));

    EXPECT_EQ(0, Dup(s, top, "/linked"));
    EXPECT_TRUE(Contains(s.Log(), "a symbolic link (to ") && Contains(s.Log(), "cannot be created on the remote side"));
    EXPECT_FALSE(trovtest::Exists(s.Remote("/linked/loop/linked")));
}

// What another user put on the remote side where the copy goes (a link in
// place of a file or of a directory, a FIFO) is never written through or
// into: the copy fails, what the link leads to stays as it was.
TEST(ZelsvcDup, PlantedRemoteEntriesAreNeverWrittenThrough) {
    Standin s;
    std::string top = s.Dir() / "tree";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/sub").c_str(), 0755);
    WriteFile(top + "/sub/file", "new data");
    WriteFile(s.Remote("/victim"), "precious");
    mkdir(s.Remote("/elsewhere").c_str(), 0755);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* logSays;
    } cases[] = {
        {"a link in place of a file", [&] { symlink(s.Remote("/victim").c_str(), s.Remote("/copy/sub/file").c_str()); },
         "open remote error 40"},
        {"a link in place of a directory",
         [&] {
             rmdir(s.Remote("/copy/sub").c_str());
             symlink(s.Remote("/elsewhere").c_str(), s.Remote("/copy/sub").c_str());
         },
         "the remote path is no directory"},
        {"a FIFO in place of a file", [&] { mkfifo(s.Remote("/copy/sub/file").c_str(), 0666); },
         "open remote error 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trovtest::Sh("rm -rf '" + s.Remote("/copy") + "'");
        mkdir(s.Remote("/copy").c_str(), 0755);
        mkdir(s.Remote("/copy/sub").c_str(), 0755);
        c.plant();
        EXPECT_EQ(0, Dup(s, top, "/copy"));
        EXPECT_TRUE(Contains(s.Log(), c.logSays)) << s.Log();
        EXPECT_EQ("precious", ReadFile(s.Remote("/victim")));
        EXPECT_EQ("", trovtest::ShOutput("ls -A '" + s.Remote("/elsewhere") + "'"));
    }
}

TEST(ZelsvcDup, FailuresStopTheCopyWithOneLine) {
    struct Case {
        const char* name;
        std::string settings;
        std::string message;
    } cases[] = {
        {"remote open", "fail_errno=13\nfail_ops=open", "open remote error 13[Permission denied]"},
        {"remote write", "fail_errno=28\nfail_ops=write",
         "write remote error 28[No space left on device]"},
        {"remote mkdir", "fail_errno=30\nfail_ops=mkdir",
         "remote mkdir error 30[Read-only file system]"},
        {"connection lost", "drop_after=3", "error -1[Unknown error -1]"},
    };
    for (auto& c : cases) {
        Standin s;
        std::string top = s.Dir() / "src";
        trovtest::Sh("mkdir -p '" + top + "/d1/d2'");
        WriteFile(top + "/f1", "1");
        WriteFile(top + "/d1/f2", "2");
        WriteFile(top + "/d1/d2/f3", "3");
        s.Configure(c.settings);
        EXPECT_EQ(0, Dup(s, top, "/dst")) << c.name;
        std::string log = s.Log();
        EXPECT_EQ(1, CountOf(log, "Failed duplicating local path ")) << c.name << "\n" << log;
        EXPECT_TRUE(Contains(log, c.message)) << c.name << "\n" << log;
        // Nothing after the failure was copied.
        EXPECT_FALSE(trovtest::Exists(s.Remote("/dst/d1/d2/f3"))) << c.name;
    }
}

TEST(ZelsvcDup, UnsupportedOrMissingLocalPaths) {
    Standin s;
    std::string fifo = s.Dir() / "pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0, Dup(s, fifo, "/pipe"));
    EXPECT_TRUE(Contains(s.Log(), "Cannot duplicating local path " + fifo + " to remote /pipe, local st_mode is " +
                                      std::to_string(ModeOf(fifo)) + "\n"));
    std::string missing = s.Dir() / "missing";
    EXPECT_EQ(0, Dup(s, missing, "/missing"));
    EXPECT_TRUE(Contains(s.Log(), "Failed duplicating local path " + missing +
                                      " to remote /missing, stat error 2[No such file or directory]"));
    EXPECT_FALSE(trovtest::Exists(s.Remote("/pipe")));
}

TEST(ZelsvcDup, SwitchOffCopiesToAnotherLocalPath) {
    Standin s;
    std::string top = s.Dir() / "here";
    mkdir(top.c_str(), 0755);
    WriteFile(top + "/f", "local");
    std::string dest = s.Dir() / "there";
    EXPECT_EQ(1, Dup(s, top, dest, false));
    EXPECT_EQ("local", ReadFile(dest + "/f"));
    EXPECT_EQ("", s.Journal());
}

}  // namespace test_zelsvc_dup
