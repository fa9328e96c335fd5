// Session-location mounting end to end: a local directory for real, NFS,
// CIFS and S3-backed locations through recording stand-ins of the mount
// programs, each case in a private mount namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mountstandins.h"
#include "trovcpp/process.h"
#include "logsandbox.h"
#include "trovtest.h"

namespace test_sessionmount_root {

using trovtest::MountStandins;
using trovtest::StandinCall;
using trovtest::TempDir;
using Argv = std::vector<std::string>;

// Binding the result to a namespace-scope constant makes the registration run during static
// initialisation, before any test of this file starts.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);
namespace {

// The initial -999 and -1 remain when the driver's result line could not be parsed.
struct Outcome {
    int rc = -999;
    int mounted = -1;
    std::string mountPoint;
    bool mountedAfter = false;  // the mount point is a mount after the call
    std::string output;
    std::string log;
};

struct Scenario {
    std::string program = "trovbackupvol";  // the name the driver runs under
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> premounts;  // tmpfs source, directory
    bool olderKernel = false;                                     // uname says 2.6
    std::string watch;                                            // directory to test afterwards
};

// Reads the table of the namespace the caller is in. Inside Run that is the namespace where the
// driver ran.
bool IsMountPoint(const std::string& dir) {
    std::string table = trovtest::ReadFile("/proc/self/mounts");
    return table.find(" " + dir + " ") != std::string::npos;
}

// Collects the last argument of each recorded call. For mount.cifs that is the text after -o, so
// one entry per attempt.
std::vector<std::string> Options(const std::vector<StandinCall>& calls) {
    std::vector<std::string> options;
    for (const StandinCall& c : calls) options.push_back(c.args.back());
    return options;
}

}  // namespace

class SessionMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
        standins_ = std::make_unique<MountStandins>(dir_.path());
        // Holds the symlink under whose name the driver is started.
        mkdir((dir_ / "progs").c_str(), 0755);
    }

    std::string D(const std::string& name) const { return dir_ / name; }

    // Runs the test driver with args in a fresh private mount namespace.
    Outcome Run(const Argv& args, const Scenario& setup = {}) {
        // realpath gives the symlink an absolute target. If the driver is not found, the bare name
        // is used.
        char* real = realpath((trovtest::BuildDir() + "/tests/sessmount_call").c_str(), nullptr);
        std::string driver = real ? real : "sessmount_call";
        free(real);
        std::string link = D("progs/" + setup.program);
        // symlink fails when the link already exists, so any link from an earlier run is removed
        // first.
        unlink(link.c_str());
        symlink(driver.c_str(), link.c_str());
        std::string outFile = D("outcome"), logFile = D("call.log");
        // Stale output or log from an earlier run could otherwise be read back as this run's
        // outcome.
        unlink(outFile.c_str());
        unlink(logFile.c_str());
        int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
            for (const auto& [source, target] : setup.premounts) {
                mkdir(target.c_str(), 0755);
                CHILD_EXPECT(mount(source.c_str(), target.c_str(), "tmpfs", 0, nullptr) == 0);
            }
            standins_->Activate();
            setenv("SESSMOUNT_LOG", logFile.c_str(), 1);
            for (const auto& [name, value] : setup.env) setenv(name.c_str(), value.c_str(), 1);
            // UNAME26 makes uname report a 2.6 kernel version, which selects the older-kernel
            // option sets.
            if (setup.olderKernel) CHILD_EXPECT(personality((unsigned long)PER_LINUX | (unsigned long)UNAME26) != -1);
            Argv argv = {link};
            argv.insert(argv.end(), args.begin(), args.end());
            trov::RunOptions options;
            options.captureOutput = true;
            options.maxOutput = 1 << 20;
            trov::RunResult r = trov::RunProcess(argv, options);
            // The driver must itself exit 0; the library's return code is read from its printed
            // line instead.
            CHILD_EXPECT(r.started && trov::MapWaitStatus(r.rawStatus) == 0);
            // Checked inside the namespace, straight after the driver exits. A mount the driver
            // made in a private namespace of its own does not show here.
            std::string after = !setup.watch.empty() && IsMountPoint(setup.watch) ? "1" : "0";
            // The namespace and its mounts end with this child, so results reach the test through
            // a file. The first character is the watch flag and a newline follows it.
            trovtest::WriteFile(outFile, after + "\n" + r.output);
            return 0;
        });
        EXPECT_EQ(0, rc);
        Outcome o;
        std::string text = trovtest::ReadFile(outFile);
        o.mountedAfter = text.substr(0, 1) == "1";
        // Skips the flag character and its newline.
        o.output = text.size() > 2 ? text.substr(2) : "";
        char mp[4096] = {};
        // %4095[^\n] fits the 4096-byte buffer. An empty mount point leaves mp empty while rc and
        // mounted are still set.
        sscanf(o.output.c_str(), "rc=%d mounted=%d mountpoint=%4095[^\n]", &o.rc, &o.mounted, mp);
        o.mountPoint = mp;
        o.log = trovtest::ReadFile(logFile);
        return o;
    }

    TempDir dir_;
    std::unique_ptr<MountStandins> standins_;
};

TEST_F(SessionMount, NfsWithHiddenMountsAndOptionsOnTheDefaultMountPoint) {
    Scenario s;
    // The root path ends with a slash, and the reported mount point keeps that slash.
    std::string root = D("ZEL_ROOT") + "/";
    s.env = {{"ZEL_ROOT_PATH", root}, {"TROV_MOUNTOPTION", "vers=3"}};
    s.watch = D("ZEL_ROOT");
    // An empty mount point makes the library use ZEL_ROOT_PATH. "-" passes null for the user and
    // the password.
    Outcome o = Run({"--hide", "mount", "host:/export", "-", "-", "", "0", "-1"}, s);
    EXPECT_EQ(0, o.rc) << o.output << o.log;
    EXPECT_EQ(1, o.mounted);
    EXPECT_EQ(root, o.mountPoint);
    // The mount lives in the driver's private namespace only.
    EXPECT_FALSE(o.mountedAfter);
    auto calls = standins_->Calls("mount");
    ASSERT_EQ(1u, calls.size());
    // -n appears only with --hide (the plain NFS cases below have none). The text of
    // TROV_MOUNTOPTION follows -o.
    EXPECT_EQ((Argv{"-n", "host:/export", root, "-w", "-o", "vers=3"}), calls[0].args);
    // NFS gets nothing on standard input because there is no password to pass.
    EXPECT_EQ("", calls[0].input);
    // The write test left nothing behind.
    EXPECT_NE(std::string::npos, o.log.find("Remove test file: " + root + "/."));
    EXPECT_TRUE(standins_->Calls("umount").empty());
}

TEST_F(SessionMount, NfsCommandsAndResults) {
    std::string mp = D("mp");
    struct Case {
        const char* name;
        std::string location;
        std::map<std::string, std::string> env;
        std::vector<int> results;
        int rc, mounted;
        bool mountedAfter;
        Argv args;
    } cases[] = {
        {"plain", "nfs:/x", {}, {0}, 0, 1, true, {"nfs:/x", mp, "-w"}},
        {"failure status", "nfs:/x", {}, {32}, 32, 0, false, {"nfs:/x", mp, "-w"}},
        {"empty option variable", "nfs:/x", {{"TROV_MOUNTOPTION", ""}}, {1}, 1, 0, false,
         {"nfs:/x", mp, "-w", "-o", ""}},
        // Shell text in a location stays one argument and runs nothing.
        {"shell text", "h:/e;touch " + D("pwned") + ";$(touch " + D("pwned2") + ")", {}, {0}, 0, 1, true,
         {"h:/e;touch " + D("pwned") + ";$(touch " + D("pwned2") + ")", mp, "-w"}},
    };
    for (const Case& c : cases) {
        standins_->Reset();
        standins_->SetResults("mount", c.results);
        Scenario s;
        s.env = c.env;
        s.watch = mp;
        Outcome o = Run({"mount", c.location, "-", "-", mp, "0", "-1"}, s);
        EXPECT_EQ(c.rc, o.rc) << c.name << o.log;
        EXPECT_EQ(c.mounted, o.mounted) << c.name;
        EXPECT_EQ(c.mountedAfter, o.mountedAfter) << c.name;
        auto calls = standins_->Calls("mount");
        ASSERT_EQ(1u, calls.size()) << c.name;
        EXPECT_EQ(c.args, calls[0].args) << c.name;
    }
    EXPECT_FALSE(trovtest::Exists(D("pwned")));
    EXPECT_FALSE(trovtest::Exists(D("pwned2")));
}

TEST_F(SessionMount, CifsOptionLadders) {
    std::string mp = D("mp");
    // Base option strings: newer kernels get cache=none, older ones get directio. Domain and user
    // are split from a backslash form, or from a slash form as the ntlmssp case shows.
    const std::string newer = "rw,cache=none,domainname=DOM,username=bob";
    const std::string older = "rw,directio,domainname=DOM,username=bob";
    struct Case {
        const char* name;
        Scenario setup;
        std::string user;
        std::string rps;
        std::vector<int> results;
        int rc;
        std::vector<std::string> options;
    } cases[] = {
        {"newer kernel, all fail", {}, "DOM\\bob", "0", {32, 32, 32, 13}, 13,
         {newer, newer + ",sec=ntlmssp", newer + ",vers=2.1", newer + ",sec=ntlmssp,vers=2.1"}},
        {"older kernel, all fail", {.olderKernel = true}, "DOM\\bob", "0", {32, 32}, 32,
         {older, older + ",sec=ntlmssp"}},
        {"ntlmssp works", {}, "DOM/bob", "0", {32, 0}, 0, {newer, newer + ",sec=ntlmssp"}},
        {"sec given", {.env = {{"TROV_MOUNTOPTION", "sec=krb5"}}}, "DOM\\bob", "0", {32}, 32,
         {newer + ",sec=krb5"}},
        {"leading separator, port, share", {.env = {{"TROV_SMBD_PORT", "4445"}}}, "/bob", "1", {0}, 0,
         {"rw,cache=none,port=4445,nocase,domainname=,username=/bob"}},
        {"restore side", {.program = "trovbmr"}, "bob", "0", {0}, 0, {"rw,domainname=,username=bob"}},
        {"no user", {}, "", "0", {0}, 0, {"rw,cache=none"}},
    };
    for (Case& c : cases) {
        standins_->Reset();
        standins_->SetResults("mount.cifs", c.results);
        c.setup.watch = mp;
        // The password contains a space and a newline. It must reach mount.cifs unchanged on
        // standard input and never appear among the arguments.
        Outcome o = Run({"mount", "//srv/share", c.user, "pa ss\nword", mp, c.rps, "-1"}, c.setup);
        EXPECT_EQ(c.rc, o.rc) << c.name << o.log;
        EXPECT_EQ(c.rc == 0 ? 1 : 0, o.mounted) << c.name;
        EXPECT_EQ(c.rc == 0, o.mountedAfter) << c.name;
        auto calls = standins_->Calls("mount.cifs");
        EXPECT_EQ(c.options, Options(calls)) << c.name;
        for (const StandinCall& call : calls) {
            // Exactly four arguments, so neither the password nor anything else is added beside
            // the options.
            ASSERT_EQ(4u, call.args.size()) << c.name;
            EXPECT_EQ((Argv{"//srv/share", mp, "-o"}), Argv(call.args.begin(), call.args.begin() + 3)) << c.name;
            EXPECT_EQ("pa ss\nword", call.input) << c.name;
        }
        EXPECT_TRUE(standins_->Calls("mount").empty()) << c.name;
    }
}

TEST_F(SessionMount, HiddenMountsGiveDashNToCifsButNotToS3) {
    std::string mp = D("mp");
    Scenario s;
    s.watch = mp;
    Outcome o = Run({"--hide", "mount", "//srv/share", "-", "-", mp, "0", "-1"}, s);
    EXPECT_EQ(0, o.rc) << o.log;
    auto cifs = standins_->Calls("mount.cifs");
    ASSERT_EQ(1u, cifs.size());
    // With --hide, -n goes before -o. No user means no password is written either.
    EXPECT_EQ((Argv{"//srv/share", mp, "-n", "-o", "rw,cache=none"}), cifs[0].args);
    EXPECT_EQ("", cifs[0].input);

    o = Run({"--hide", "mount", "s3://bucket/dir", "ak", "sk", mp, "0", "6"}, s);
    EXPECT_EQ(0, o.rc) << o.log;
    EXPECT_EQ(1, o.mounted);
    EXPECT_FALSE(o.mountedAfter);
    auto s3 = standins_->Calls("mount.s3");
    ASSERT_EQ(1u, s3.size());
    // The access key travels as username in the options; the secret key goes on standard input.
    EXPECT_EQ((Argv{"s3://bucket/dir", mp, "-o", "rw,cache=none,domainname=,username=ak"}), s3[0].args);
    EXPECT_EQ("sk", s3[0].input);
    EXPECT_TRUE(standins_->Calls("mount").empty());  // the ':' does not make it NFS
    EXPECT_NE(std::string::npos, o.log.find("type is cloud"));
}

TEST_F(SessionMount, BadInputMountsNothing) {
    std::string mp = D("mp");
    struct Case {
        const char* name;
        Argv args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"empty location", {"", "-", "-", mp, "0", "-1"}, {}},
        {"too long", {"//srv/" + std::string(4100, 's'), "-", "-", mp, "0", "-1"}, {}},
        {"newline", {"//srv/share\nx", "-", "-", mp, "0", "-1"}, {}},
        {"option-like location", {"-oremount:/x", "-", "-", mp, "0", "-1"}, {}},
        {"option-like mount point", {"nfs:/x", "-", "-", "-fl", "0", "-1"}, {}},
        {"comma in user", {"//srv/share", "bob,uid=0", "-", mp, "0", "-1"}, {}},
        {"comma in domain", {"//srv/share", "D,x=1\\bob", "-", mp, "0", "-1"}, {}},
        {"comma in port", {"//srv/share", "bob", "-", mp, "0", "-1"}, {{"TROV_SMBD_PORT", "445,sec=none"}}},
        {"comma in s3 user", {"s3://b", "ak,x=1", "-", mp, "0", "6"}, {}},
        {"null location", {"-", "-", "-", mp, "0", "-1"}, {}},
    };
    for (const Case& c : cases) {
        standins_->Reset();
        Scenario s;
        s.env = c.env;
        s.watch = mp;
        Argv args = {"mount"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args, s);
        EXPECT_EQ(-1, o.rc) << c.name << o.log;
        EXPECT_EQ(0, o.mounted) << c.name;
        EXPECT_FALSE(o.mountedAfter) << c.name;
        for (const char* prog : {"mount", "mount.cifs", "mount.s3", "umount"}) {
            EXPECT_TRUE(standins_->Calls(prog).empty()) << c.name << " " << prog;
        }
        // Rejected input must not even create the mount point directory.
        EXPECT_FALSE(trovtest::Exists(mp)) << c.name;
    }
}

TEST_F(SessionMount, ExistingMountIsRemountedOrUsedWhenItCannotBeUnmounted) {
    std::string mp = D("mp");
    Scenario s;
    s.premounts = {{"nfs:/x", mp}};
    s.watch = mp;
    // Unmounted first, then mounted afresh.
    Outcome o = Run({"mount", "nfs:/x/", "-", "-", mp + "/", "0", "-1"}, s);
    EXPECT_EQ(0, o.rc) << o.log;
    EXPECT_EQ(1, o.mounted);
    auto umounts = standins_->Calls("umount");
    ASSERT_EQ(1u, umounts.size());
    EXPECT_EQ((Argv{mp}), umounts[0].args);
    EXPECT_EQ(1u, standins_->Calls("mount").size());

    // The unmount fails both ways: the existing mount is used as it is.
    standins_->Reset();
    // The plain unmount fails with 1 and the forced lazy retry with 16. The existing mount is then
    // kept and reported as not newly mounted, with rc 0.
    standins_->SetResults("umount", {1, 16});
    o = Run({"mount", "nfs:/x", "-", "-", mp, "0", "-1"}, s);
    EXPECT_EQ(0, o.rc) << o.log;
    EXPECT_EQ(0, o.mounted);
    EXPECT_TRUE(o.mountedAfter);
    umounts = standins_->Calls("umount");
    ASSERT_EQ(2u, umounts.size());
    EXPECT_EQ((Argv{"-fl", mp}), umounts[1].args);
    EXPECT_TRUE(standins_->Calls("mount").empty());
    EXPECT_NE(std::string::npos, o.log.find("Mount nfs:/x on " + mp + " exists.\n"));

    // A recovery point already under the mount point: nothing is mounted.
    standins_->Reset();
    mkdir(mp.c_str(), 0755);
    mkdir((mp + "/rp1").c_str(), 0755);
    s.premounts.clear();
    o = Run({"mount", "//srv/share", "-", "-", mp, "0", "-1", "rp1"}, s);
    EXPECT_EQ(0, o.rc) << o.log;
    EXPECT_EQ(0, o.mounted);
    EXPECT_TRUE(standins_->Calls("mount.cifs").empty());
    EXPECT_TRUE(standins_->Calls("umount").empty());
}

TEST_F(SessionMount, WriteTestFailureUnmountsAndGives2015) {
    std::string mp = D("mp");
    standins_->SetTmpfsOptions("mode=0555");
    Scenario s;
    s.watch = mp;
    Outcome o = Run({"--no-dac", "mount", "nfs:/ro", "-", "-", mp, "0", "-1"}, s);
    EXPECT_EQ(2015, o.rc) << o.log;
    EXPECT_EQ(0, o.mounted);
    EXPECT_FALSE(o.mountedAfter);
    auto umounts = standins_->Calls("umount");
    ASSERT_EQ(1u, umounts.size());
    // After the failed write test, the mount is taken down again with a single plain unmount.
    EXPECT_EQ((Argv{mp}), umounts[0].args);
    EXPECT_NE(std::string::npos, o.log.find("Session location nfs:/ro has no write permission: Permission denied[13].\n"));
}

TEST_F(SessionMount, LocalLocations) {
    mkdir(D("base").c_str(), 0755);
    trovtest::WriteFile(D("base/file"), "x");
    struct Case {
        const char* name;
        std::string location;
        int rc;
        bool created;
    } cases[] = {
        {"parent exists", D("base/nodes"), 0, true},
        {"trailing slashes", D("base/more//"), 0, true},
        {"parent missing", D("missing/nodes/"), 2023, false},
        {"a file is in the way", D("base/file"), -1, false},
    };
    Scenario s;
    s.env = {{"ZEL_ROOT_PATH", D("zelroot")}};
    for (const Case& c : cases) {
        // The mount point is empty, so a local location is used as the mount point itself, as
        // checked further down.
        Outcome o = Run({"mount", c.location, "-", "-", "", "0", "-1"}, s);
        EXPECT_EQ(c.rc, o.rc) << c.name << o.log;
        EXPECT_EQ(0, o.mounted) << c.name;
        struct stat st;
        EXPECT_EQ(c.created, stat(c.location.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.location, o.mountPoint) << c.name;
        }
    }
    // The default mount point is created for every kind of location.
    EXPECT_TRUE(trovtest::Exists(D("zelroot")));
    // Nothing left behind by the write tests.
    EXPECT_EQ("", trovtest::ShOutput("ls -A '" + D("base/nodes") + "'"));
    for (const char* prog : {"mount", "mount.cifs", "mount.s3", "umount"}) {
        EXPECT_TRUE(standins_->Calls(prog).empty()) << prog;
    }
}

TEST_F(SessionMount, UmountFallsBackToForcedLazyUnmount) {
    std::string mp = D("mp");
    struct Case {
        std::vector<int> results;
        int rc;
        size_t calls;
    } cases[] = {{{0}, 0, 1}, {{32, 0}, 0, 2}, {{32, 16}, 16, 2}};
    for (const Case& c : cases) {
        standins_->Reset();
        standins_->SetResults("umount", c.results);
        Scenario s;
        s.premounts = {{"nfs:/x", mp}};
        s.watch = mp;
        Outcome o = Run({"umount", mp}, s);
        EXPECT_EQ(c.rc, o.rc);
        auto calls = standins_->Calls("umount");
        ASSERT_EQ(c.calls, calls.size());
        EXPECT_EQ((Argv{mp}), calls[0].args);
        if (c.calls == 2) {
            EXPECT_EQ((Argv{"-fl", mp}), calls[1].args);
        }
        EXPECT_EQ(c.rc != 0, o.mountedAfter);
    }
    standins_->Reset();
    // An option-like mount point gives -1 before any umount runs.
    Outcome o = Run({"umount", "-x"});
    EXPECT_EQ(-1, o.rc);
    EXPECT_TRUE(standins_->Calls("umount").empty());
}

TEST_F(SessionMount, UmountLocationMatchesTheTableIgnoringCase) {
    std::string mp = D("mp");
    Scenario s;
    // The table holds NFS:/Export. The lower-case request still matches it, while the other mount
    // is left alone.
    s.premounts = {{"NFS:/Export", mp}, {"other:/x", D("other")}};
    s.watch = mp;
    Outcome o = Run({"umountlocation", "nfs:/export", mp}, s);
    EXPECT_EQ(0, o.rc);
    EXPECT_FALSE(o.mountedAfter);
    auto calls = standins_->Calls("umount");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((Argv{mp}), calls[0].args);
}

TEST_F(SessionMount, CloudStorageFacts) {
    // Lines holding key=value pairs become entries. The endpoint keeps everything after its first
    // '=', including "?a=b".
    standins_->SetOutput("mount.s3", "bucket=b1\nregion=eu\nnoise line\nendpoint=http://x/?a=b\n");
    // mount.s3's exit status 3 comes back as rc.
    standins_->SetResults("mount.s3", {3});
    Outcome o = Run({"cloud", "s3://b1/dir", "ak", "sk"});
    EXPECT_EQ(3, o.rc) << o.log;
    EXPECT_NE(std::string::npos, o.output.find("\nbucket=b1\n"));
    EXPECT_NE(std::string::npos, o.output.find("\nregion=kept\n"));  // a key present keeps its value
    EXPECT_NE(std::string::npos, o.output.find("\nendpoint=http://x/?a=b\n"));
    auto calls = standins_->Calls("mount.s3");
    ASSERT_EQ(1u, calls.size());
    // The lookup always uses /mnt/ and marks the call with not_mount_cifs. The secret key goes on
    // standard input.
    EXPECT_EQ((Argv{"s3://b1/dir", "/mnt/", "-o", "username=ak,not_mount_cifs"}), calls[0].args);
    EXPECT_EQ("sk", calls[0].input);

    standins_->Reset();
    o = Run({"cloud", "s3://b1/dir", "ak,x=1", "sk"});
    // A comma in the access key is refused before mount.s3 is started.
    EXPECT_EQ(-1, o.rc);
    EXPECT_TRUE(standins_->Calls("mount.s3").empty());
}

}  // namespace test_sessionmount_root
