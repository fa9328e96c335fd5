// zelsvc_dup: copying a local file or tree to the remote side (the stand-in's
// root), and to another local path while the switch is off.
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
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

constexpr uid_t kOther = 4321;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

nlink_t LinksOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

bool PlainFileOfRoot(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// The names below dir (at any depth) that hold part, of the given type
// (any when none).
int NamesHolding(const std::string& dir, const std::string& part,
                 std::filesystem::file_type type = std::filesystem::file_type::none) {
    int n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().find(part) == std::string::npos) continue;
        if (type == std::filesystem::file_type::none || entry.symlink_status().type() == type) ++n;
    }
    return n;
}

// The journal's open calls that name anything but a new name the copy made
// for itself (a temporary file, the probe of who owns what it makes).
std::vector<std::string> OpensOfExistingNames(const std::string& journal) {
    std::vector<std::string> opens;
    for (const std::string& line : trovtest::SplitLines(journal)) {
        if (line.rfind("open ", 0) == 0 && !Contains(line, ".new-") && !Contains(line, "/.trov-owner-probe-")) {
            opens.push_back(line);
        }
    }
    return opens;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs zelsvc_dup(local, remote) in a child with the back-end on (or off)
// and the file-creation mask, and returns its result as 1/0 (-1 when the
// child failed otherwise).
int Dup(const Standin& s, const std::string& local, const std::string& remote, bool on = true, mode_t mask = 022) {
    int rc = RunInChild([&] {
        s.Prepare(5);
        umask(mask);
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
    // Written under a new name of its own (O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|
    // O_NONBLOCK|O_NOFOLLOW), then renamed over the target.
    const std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "open /dest/.copy.bin.new-")) << journal;
    EXPECT_TRUE(Contains(journal, " flags=0x209c1 mode=0640 = ")) << journal;
    EXPECT_TRUE(Contains(journal, " /dest/copy.bin = 0\n")) << journal;
    EXPECT_EQ(std::vector<std::string>(), OpensOfExistingNames(journal));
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
    EXPECT_EQ(1, Dup(s, top, "/session/METADATA", true, 0));
    EXPECT_EQ("A", ReadFile(s.Remote("/session/METADATA/a.txt")));
    EXPECT_EQ(0600u, ModeOf(s.Remote("/session/METADATA/a.txt")) & 07777);
    EXPECT_EQ("BB", ReadFile(s.Remote("/session/METADATA/sub/b.txt")));
    EXPECT_EQ("CCC", ReadFile(s.Remote("/session/METADATA/sub/deeper/c.txt")));
    EXPECT_EQ("", ReadFile(s.Remote("/session/METADATA/zero")));
    EXPECT_TRUE(S_ISDIR(ModeOf(s.Remote("/session/METADATA/empty"))));
    // The destination's directory mode, whatever the file-creation mask:
    // nothing made on the way is open to others.
    EXPECT_EQ(0755u, ModeOf(s.Remote("/session/METADATA/sub")) & 07777);
    EXPECT_EQ(0755u, ModeOf(s.Remote("/session/METADATA/sub/deeper")) & 07777);
    // Breadth first: every entry of the first level before the second.
    std::string journal = s.Journal();
    size_t lastFirst = std::max({journal.find("open /session/METADATA/.a.txt.new-"),
                                 journal.find("mkdir /session/METADATA/sub "),
                                 journal.find("mkdir /session/METADATA/empty "),
                                 journal.find("open /session/METADATA/.zero.new-")});
    EXPECT_NE(std::string::npos, lastFirst);
    EXPECT_LT(lastFirst, journal.find("open /session/METADATA/sub/.b.txt.new-"));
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

// What another user put where the copy goes is never written through, into
// or opened: a link, FIFO, device node or second name of someone's file at
// a file's name only loses that name to the new file, a directory there is
// set aside, and anything but a directory of ours at a directory's name is
// refused. The copy's temporary names step past whatever holds them. On the
// remote side and locally (switch off) alike. Each row has a destination and
// a victim of its own; one process copies to them all, a row after another.
TEST(ZelsvcDup, PlantedEntriesAreNeverWrittenThroughNorOpened) {
    Standin s;
    const std::string top = s.Dir() / "tree";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/sub").c_str(), 0755);
    WriteFile(top + "/file1", "top data");
    WriteFile(top + "/sub/file", "new data");
    const std::string elsewhere = s.Remote("/elsewhere");
    mkdir(elsewhere.c_str(), 0755);

    // A row's places: where its copy goes and the file that its links lead to.
    struct Place {
        std::string copy;
        std::string victim;
    };
    auto device = [](const std::string& at) { return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; };
    auto theirs = [](const std::string& at) { return lchown(at.c_str(), kOther, kOther) == 0; };
    auto secondName = [](const Place& p, const std::string& at) { return link(p.victim.c_str(), at.c_str()) == 0; };
    auto temp = [](const Place& p, int n) {
        return p.copy + "/sub/.file.new-" + std::to_string(getpid()) + "-" + std::to_string(n);
    };
    struct Case {
        const char* name;
        std::function<bool(const Place&)> plant;  // in the copy's process, just before its copy
        bool copied;
        const char* logSays;                                // after the destination's path
        std::function<void(const Place&)> after = nullptr;  // further checks of the row
        bool tempsTaken = false;                            // the row leaves its planted temporary names
    };
    const Case cases[] = {
        {"a link in place of a file",
         [](const Place& p) { return symlink(p.victim.c_str(), (p.copy + "/sub/file").c_str()) == 0; }, true,
         "/sub/file is a symbolic link, not a file of ours: replaced."},
        {"a link in place of a directory",
         [&](const Place& p) {
             return rmdir((p.copy + "/sub").c_str()) == 0 && symlink(elsewhere.c_str(), (p.copy + "/sub").c_str()) == 0;
         },
         false, "/sub, the remote path is a symbolic link, not a directory of ours"},
        {"a FIFO in place of a file", [](const Place& p) { return mkfifo((p.copy + "/sub/file").c_str(), 0666) == 0; },
         true, "/sub/file is a FIFO, not a file of ours: replaced."},
        {"a second name of someone's file in place of a top file",
         [&](const Place& p) { return secondName(p, p.copy + "/file1"); }, true,
         "/file1 is a file with 2 names, not a file of ours: replaced."},
        {"a second name of someone's file in place of a file below",
         [&](const Place& p) { return secondName(p, p.copy + "/sub/file"); }, true,
         "/sub/file is a file with 2 names, not a file of ours: replaced."},
        {"a character device in place of a top file", [&](const Place& p) { return device(p.copy + "/file1"); }, true,
         "/file1 is a device node, not a file of ours: replaced."},
        {"a character device in place of a file below", [&](const Place& p) { return device(p.copy + "/sub/file"); },
         true, "/sub/file is a device node, not a file of ours: replaced."},
        {"another user's directory in place of a file",
         [&](const Place& p) {
             const std::string at = p.copy + "/sub/file";
             if (mkdir(at.c_str(), 0777) != 0) return false;
             WriteFile(at + "/theirs", "kept");
             return theirs(at);
         },
         true, "/sub/file is a directory of user 4321, not a file of ours: set aside.",
         [](const Place& p) {
             for (const auto& entry : std::filesystem::directory_iterator(p.copy + "/sub")) {
                 if (entry.path().filename().string().rfind("file.aside-", 0) == 0) {
                     EXPECT_EQ("kept", ReadFile(entry.path() / "theirs"));
                 }
             }
             EXPECT_EQ(1, NamesHolding(p.copy + "/sub", "file.aside-", std::filesystem::file_type::directory));
         }},
        {"another user's directory in place of a directory", [&](const Place& p) { return theirs(p.copy + "/sub"); },
         false, "/sub, the remote path is a directory of user 4321, not a directory of ours"},
        {"a FIFO in place of a directory",
         [](const Place& p) {
             return rmdir((p.copy + "/sub").c_str()) == 0 && mkfifo((p.copy + "/sub").c_str(), 0666) == 0;
         },
         false, "/sub, the remote path is a FIFO, not a directory of ours"},
        {"another user's directory as the top", [&](const Place& p) { return theirs(p.copy); }, false,
         ", the remote path is a directory of user 4321, not a directory of ours"},
        {"the temporary names taken by a second name and a device",
         [&](const Place& p) { return secondName(p, temp(p, 0)) && device(temp(p, 1)); }, true, "/sub/file.\n",
         [](const Place& p) {
             // Both left as they were.
             EXPECT_EQ(2u, LinksOf(p.victim));
             EXPECT_EQ(1, NamesHolding(p.copy + "/sub", ".file.new-", std::filesystem::file_type::regular));
             EXPECT_EQ(1, NamesHolding(p.copy + "/sub", ".file.new-", std::filesystem::file_type::character));
         },
         true},
    };
    const size_t rows = std::size(cases);
    auto placeOf = [&](size_t row) {
        const std::string n = std::to_string(row);
        return Place{s.Remote("/copy" + n), s.Remote("/victim" + n)};
    };
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "remote" : "local");
        for (size_t row = 0; row < rows; ++row) {
            const Place p = placeOf(row);
            std::filesystem::remove_all(p.copy);
            std::filesystem::create_directories(p.copy + "/sub");
            WriteFile(p.victim, "precious");
        }
        s.ClearJournal();
        unlink((s.Dir() / "debug.log").c_str());
        // Each row's result, "1" copied, "0" not, "-" not planted.
        const std::string results = s.Dir() / "results";
        ASSERT_EQ(0, RunInChild([&] {
            s.Prepare(5);
            if (on && !s.Enable()) return 90;
            std::string done;
            for (size_t row = 0; row < rows; ++row) {
                const Place p = placeOf(row);
                const std::string to = on ? "/copy" + std::to_string(row) : p.copy;
                done += !cases[row].plant(p) ? "-" : zelsvc_dup(top.c_str(), to.c_str()) ? "1" : "0";
            }
            WriteFile(results, done);
            return 0;
        }));
        const std::string done = ReadFile(results);
        ASSERT_EQ(rows, done.size());
        const std::string log = s.Log();
        // Nothing that was there before was opened.
        EXPECT_EQ(std::vector<std::string>(), OpensOfExistingNames(s.Journal()));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        for (size_t row = 0; row < rows; ++row) {
            const Case& c = cases[row];
            const Place p = placeOf(row);
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.copied ? '1' : '0', done[row]);
            const std::string shown = on ? "/copy" + std::to_string(row) : p.copy;
            EXPECT_TRUE(Contains(log, shown + c.logSays)) << log;
            EXPECT_EQ("precious", ReadFile(p.victim));
            if (c.copied) {
                // Read only when plain files: a FIFO left there would block.
                EXPECT_TRUE(PlainFileOfRoot(p.copy + "/file1") && ReadFile(p.copy + "/file1") == "top data");
                EXPECT_TRUE(PlainFileOfRoot(p.copy + "/sub/file") && ReadFile(p.copy + "/sub/file") == "new data");
            } else {
                EXPECT_TRUE(Contains(log, "Failed duplicating local path " + top + "/sub to remote " + shown) ||
                            Contains(log, "Failed duplicating local path " + top + " to remote " + shown + ","))
                    << log;
            }
            if (!c.tempsTaken) {
                EXPECT_EQ(1u, LinksOf(p.victim));
                EXPECT_EQ(0, NamesHolding(p.copy, ".new-"));
            }
            if (c.after) c.after(p);
        }
    }
}

// A remote side that maps root to another user (a share with root
// squashing): what the copy makes there, and the top that the job made
// there before, belong to that user and are still the copy's own (learnt
// from a probe file, which goes again); a third user's directory is not.
TEST(ZelsvcDup, WhatASquashingShareGivesAnotherUserIsStillOurs) {
    Standin s;
    const std::string top = s.Dir() / "tree";
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
    WriteFile(top + "/sub/file", "data");
    // Two recovery points the job made through the share, one of them with
    // a third user's directory where the copy makes one.
    const std::string point = s.Remote("/point");
    const std::string other = s.Remote("/other");
    for (const std::string& dir : {point, other}) {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, lchown(dir.c_str(), kOther, kOther));
    }
    ASSERT_EQ(0, mkdir((other + "/sub").c_str(), 0755));
    ASSERT_EQ(0, lchown((other + "/sub").c_str(), kOther + 1, kOther + 1));
    // The copy's process makes its files as kOther, with root's powers over
    // files kept: 1 for each copy made, 4 when that could not be had.
    const int rc = RunInChild([&] {
        s.Prepare(5);
        if (!s.Enable()) return 90;
        if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0) return 4;
        setfsuid(kOther);
        return (zelsvc_dup(top.c_str(), "/point") ? 1 : 0) + (zelsvc_dup(top.c_str(), "/other") ? 2 : 0);
    });
    if (rc == 4) GTEST_SKIP() << "cannot keep root's powers under another file-system user";
    const std::string log = s.Log();
    EXPECT_EQ(1, rc) << log;
    struct stat st;
    ASSERT_EQ(0, lstat((point + "/sub/file").c_str(), &st));
    EXPECT_EQ(kOther, st.st_uid);
    EXPECT_EQ("data", ReadFile(point + "/sub/file"));
    EXPECT_TRUE(Contains(log, "Files the job makes in / belong to user 4321.")) << log;
    EXPECT_TRUE(Contains(log, "to remote /other/sub, the remote path is a directory of user 4322, not a directory of ours"))
        << log;
    EXPECT_FALSE(trovtest::Exists(other + "/sub/file"));
    // The probe files went again.
    EXPECT_EQ("other\npoint\n", trovtest::ShOutput("ls -A '" + s.Root() + "' | sort"));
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
