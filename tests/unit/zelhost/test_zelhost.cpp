// Storage paths, address texts, distribution tests and the device-mapper
// name lookup (over a fake dmsetup and a fixture kernel version text).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/probepath.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zelhost.h"
#include "zellog.h"

namespace test_zelhost {

using trov::ProbeFile;
using trov::SetProbePath;
using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

// check_backup_storage_type classifies by form. A leading "//" gives 2, host ":/" gives 1, a
// leading "/" gives 3, and anything else gives -1, including empty and null. "//srv:/x" giving 2
// shows that the "//" test wins.
TEST(StoragePath, KindTable) {
    struct Case {
        const char* path;
        int kind;
    } cases[] = {
        {"//srv/share", 2}, {"srv:/export", 1}, {"/mnt/x", 3}, {"srv/export", -1},
        {"//srv:/x", 2},    {"10.0.0.5:/", 1},  {"", -1},      {nullptr, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.kind, check_backup_storage_type(c.path)) << (c.path ? c.path : "null");
}

// separate_hostname splits a kind-2 path at the first "/" after the host and a kind-1 path at
// ":/". A local path returns 0 and leaves host and share untouched. kind is written even when the
// call fails, as "//srv" and "relative" show.
TEST(StoragePath, SeparateTable) {
    struct Case {
        const char* path;
        int rc;
        const char* host;
        const char* share;
        int kind;
    } cases[] = {
        {"//srv/share/dir", 0, "srv", "share/dir", 2},
        {"//srv/share", 0, "srv", "share", 2},
        {"//srv", -1, "keep", "keep", 2},
        {"//srv/", -1, "keep", "keep", 2},
        {"srv:/export/dir", 0, "srv", "export/dir", 1},
        {"10.0.0.5:/", 0, "10.0.0.5", "", 1},
        {"/mnt/local", 0, "keep", "keep", 3},
        {"relative", -1, "keep", "keep", -1},
    };
    for (const Case& c : cases) {
        std::string host = "keep", share = "keep";
        int kind = 99;
        EXPECT_EQ(c.rc, separate_hostname(c.path, host, share, &kind)) << c.path;
        EXPECT_EQ(c.host, host) << c.path;
        EXPECT_EQ(c.share, share) << c.path;
        EXPECT_EQ(c.kind, kind) << c.path;
    }
    std::string host, share;
    // A null path fails, and a null kind pointer is accepted.
    EXPECT_EQ(-1, separate_hostname(nullptr, host, share, nullptr));
}

// Only four dotted decimal parts, each 0 to 255, are accepted, so IPv6 text and host names are
// rejected. For text that is already an address, hostname2ip copies it unchanged.
TEST(Address, DottedIpv4Only) {
    EXPECT_EQ(1, is_valid_ip_address("10.0.0.5"));
    EXPECT_EQ(1, is_valid_ip_address("255.255.255.255"));
    EXPECT_EQ(0, is_valid_ip_address("10.0.0"));
    EXPECT_EQ(0, is_valid_ip_address("256.0.0.1"));
    EXPECT_EQ(0, is_valid_ip_address("::1"));
    EXPECT_EQ(0, is_valid_ip_address("srv"));
    EXPECT_EQ(0, is_valid_ip_address(nullptr));
    std::string ip = "x";
    EXPECT_EQ(0, hostname2ip("192.168.7.9", ip));
    EXPECT_EQ("192.168.7.9", ip);
    EXPECT_EQ(-1, hostname2ip(nullptr, ip));
}

// IsRedhat, IsSuse and IsDebian judge the distribution from the kernel version text read through
// the probe path. SetProbePath is called only inside a child so the redirection never reaches this
// process.
TEST(Distribution, VersionTextTable) {
    struct Case {
        const char* version;
        int redhat, suse, debian;
    } cases[] = {
        {"Linux version 3.10.0-1160.el7.x86_64 (mockbuild@x) (gcc version 4.8.5 20150623 (Red Hat 4.8.5-44))", 1, 0, 0},
        {"Linux version 5.14.21-150400.22-default (geeko@buildhost) (gcc (SUSE Linux) 7.5.0)", 0, 1, 0},
        {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0)", 0, 0, 1},
        {"Linux version 6.8.0 (builder@host) (gcc 13)", 0, 0, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "version", std::string(c.version) + "\n");
        EXPECT_EQ(0, RunInChild([&] {
            SetProbePath(ProbeFile::ProcVersion, (dir / "version").c_str());
            CHILD_EXPECT(IsRedhat() == c.redhat);
            CHILD_EXPECT(IsSuse() == c.suse);
            CHILD_EXPECT(IsDebian() == c.debian);
            return 0;
        })) << c.version;
    }
    // When the version file cannot be read, all three tests return 0.
    EXPECT_EQ(0, RunInChild([] {
        SetProbePath(ProbeFile::ProcVersion, "/no/such/version");
        CHILD_EXPECT(IsRedhat() == 0 && IsSuse() == 0 && IsDebian() == 0);
        return 0;
    }));
}

// The expected value comes from the running kernel: 1 only if its release contains "2.6.16".
TEST(Distribution, Sles10FromTheKernelRelease) {
    std::string release = trovtest::ShOutput("uname -r");
    EXPECT_EQ(release.find("2.6.16") != std::string::npos ? 1 : 0, isSLES10());
}

namespace {

// A fake dmsetup that prints listing and records its arguments.
void FakeDmsetup(const TempDir& dir, const std::string& listing) {
    // The script appends its arguments to calls and prints the listing. The calls file exists only
    // if the script ran, which later tests rely on.
    WriteFile(dir / "listing", listing);
    WriteFile(dir / "dmsetup",
              "#!/bin/sh\necho \"$@\" >> '" + dir.path() + "/calls'\ncat '" + dir.path() + "/listing'\n", 0755);
}

void UseDistribution(const TempDir& dir, const char* version) {
    WriteFile(dir / "version", std::string(version) + "\n");
    SetProbePath(ProbeFile::ProcVersion, (dir / "version").c_str());
    // dir goes first on PATH, so this dmsetup is found before any other.
    setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
    ZELInitLogger((dir / "dm.log").c_str(), 3);
}

const char kDebian[] = "Linux version 6.1.0 (Debian 12.2.0-14)";
// Each line is a mapper name, a tab and "(dm-N)". dm-1, dm-10 and dm-11 share a prefix, so a match
// on the prefix alone would pick the wrong line.
const char kListing[] = "vg0-root\t(dm-1)\nvg0-dm--10\t(dm-10)\nvg0-home\t(dm-11)\n";

}  // namespace

// On Debian, a "/dev/dm-N" whose N matches a "(dm-N)" entry as a whole is rewritten in place to
// /dev/mapper/<name>. Any other dm- text fails and keeps the buffer. A path without the prefix is
// returned unchanged as success.
TEST(DeviceMapperName, WholeTokenMatchTable) {
    struct Case {
        const char* device;
        const char* result;  // null: failure
        const char* buffer;  // the buffer afterwards
    } cases[] = {
        {"/dev/dm-1", "/dev/mapper/vg0-root", "/dev/mapper/vg0-root"},
        {"/dev/dm-10", "/dev/mapper/vg0-dm--10", "/dev/mapper/vg0-dm--10"},
        {"/dev/dm-11", "/dev/mapper/vg0-home", "/dev/mapper/vg0-home"},
        {"/dev/dm-0", nullptr, "/dev/dm-0"},
        {"/dev/dm-1; touch /tmp/pwned", nullptr, "/dev/dm-1; touch /tmp/pwned"},
        {"/dev/dm-", nullptr, "/dev/dm-"},
        {"/dev/dm-1x", nullptr, "/dev/dm-1x"},
        {"/dev/sda1", "/dev/sda1", "/dev/sda1"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeDmsetup(dir, kListing);
        EXPECT_EQ(0, RunInChild([&] {
            UseDistribution(dir, kDebian);
            char buf[4097] = {};
            strcpy(buf, c.device);
            char* r = ConvertDevName2LvmLink(buf);
            CHILD_EXPECT(c.result ? r == buf : r == nullptr);
            CHILD_EXPECT(std::string(buf) == c.buffer);
            return 0;
        })) << c.device;
        // dmsetup runs only for a proper "/dev/dm-N", by argument vector.
        bool proper = c.result ? strncmp(c.device, "/dev/dm-", 8) == 0 : std::string(c.device) == "/dev/dm-0";
        EXPECT_EQ(proper ? "ls -o blkdevname\n" : "", ReadFile(dir / "calls")) << c.device;
    }
    // The shell text in one device name must never run.
    EXPECT_FALSE(trovtest::Exists("/tmp/pwned"));
}

// The fake listing holds a single 300-character mapper name.
TEST(DeviceMapperName, LongNameIsBoundedAndNothingGoesToStandardOutput) {
    TempDir dir;
    FakeDmsetup(dir, std::string(300, 'n') + "\t(dm-7)\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, RunInChild([&] {
        UseDistribution(dir, kDebian);
        char buf[4097];
        memset(buf, 'z', sizeof buf);
        strcpy(buf, "/dev/dm-7");
        CHILD_EXPECT(ConvertDevName2LvmLink(buf) == buf);
        // The name is cut to 127 characters, so the buffer holds 12 + 127 = 139 characters with
        // the terminator at index 139. Index 140 keeps its 'z' fill.
        CHILD_EXPECT(strlen(buf) == 12 + 127);
        CHILD_EXPECT(std::string(buf) == "/dev/mapper/" + std::string(127, 'n'));
        CHILD_EXPECT(buf[140] == 'z');  // nothing written beyond the name
        // The distribution tests print nothing either.
        IsRedhat();
        IsDebian();
        IsSuse();
        fflush(stdout);
        return 0;
    }));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// On a distribution none of the tests recognize, the name comes back unchanged as success and
// dmsetup never runs. A null buffer gives null.
TEST(DeviceMapperName, OtherDistributionsAndMissingTool) {
    TempDir dir;
    FakeDmsetup(dir, kListing);
    EXPECT_EQ(0, RunInChild([&] {
        UseDistribution(dir, "Linux version 6.8.0 (gcc 13)");
        char buf[4097] = "/dev/dm-1";
        CHILD_EXPECT(ConvertDevName2LvmLink(buf) == buf);
        CHILD_EXPECT(std::string(buf) == "/dev/dm-1");
        CHILD_EXPECT(ConvertDevName2LvmLink(nullptr) == nullptr);
        return 0;
    }));
    EXPECT_FALSE(trovtest::Exists(dir / "calls"));

    TempDir empty;
    // PATH holds only an empty directory, so dmsetup cannot start. The call fails, the buffer is
    // kept, and the error is logged.
    EXPECT_EQ(0, RunInChild([&] {
        WriteFile(empty / "version", std::string(kDebian) + "\n");
        SetProbePath(ProbeFile::ProcVersion, (empty / "version").c_str());
        ZELInitLogger((empty / "dm.log").c_str(), 3);
        setenv("PATH", empty.path().c_str(), 1);  // no dmsetup at all
        char buf[4097] = "/dev/dm-1";
        CHILD_EXPECT(ConvertDevName2LvmLink(buf) == nullptr);
        CHILD_EXPECT(std::string(buf) == "/dev/dm-1");
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(empty / "dm.log").find("get lvm name error:"));
}

// On SUSE the device node is checked with stat first, so a missing /dev/dm-99999 fails before
// dmsetup is run.
TEST(DeviceMapperName, SuseWithoutTheDeviceNode) {
    TempDir dir;
    FakeDmsetup(dir, kListing);
    EXPECT_EQ(0, RunInChild([&] {
        UseDistribution(dir, "Linux version 5.14.21-default (gcc (SUSE Linux) 7.5.0)");
        char buf[4097] = "/dev/dm-99999";
        CHILD_EXPECT(ConvertDevName2LvmLink(buf) == nullptr);
        CHILD_EXPECT(std::string(buf) == "/dev/dm-99999");
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "dm.log").find("stat device error(/dev/dm-99999)"));
    EXPECT_FALSE(trovtest::Exists(dir / "calls"));
}

}  // namespace test_zelhost
