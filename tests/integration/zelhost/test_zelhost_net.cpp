// Host names, interface addresses, name resolution and free ports inside
// namespaces of the test's own (network, host name, mount for /etc/hosts);
// the SUSE device-mapper lookup with a device node in a private /dev.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/probepath.h"
#include "trovnet.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zelhost.h"
#include "zellog.h"

namespace test_zelhost_net {

using trovtest::RunInNamespaces;
using trovtest::TempDir;
using trovtest::WriteFile;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// The network namespace gives a loopback of the test's own, the UTS one keeps sethostname inside
// the child, and the mount one keeps the bind over /etc/hosts private.
constexpr int kNetNs = CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS;

// Our own host name and hosts file for the namespace.
bool SetUpNames(const TempDir& dir) {
    // The length 8 is exactly that of "trovnode", so no terminator is passed.
    if (sethostname("trovnode", 8) != 0) return false;
    // In this file srv resolves only by name, loopname maps to the loop-back address, and peer
    // maps to the address the tests add to the interface.
    WriteFile(dir / "hosts",
              "127.0.0.1 localhost loopname\n10.0.0.5 srv\n10.1.2.3 peer\n");
    // Binding a file over /etc/hosts needs that file to exist; the result is true only when the
    // bind succeeds.
    return mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// A listening TCP socket on ip:port, or -1.
int Listen(const char* ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    // The port is given in host order and turned to network order here; the backlog is 4.
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0) return -1;
    return fd;
}

}  // namespace

TEST(LocalHost, NamesAndAddressesTable) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(kNetNs, [&]() -> int {
        ZELInitLogger((dir / "host.log").c_str(), 5);
        CHILD_EXPECT(trovtest::SetUpLoopback({"10.1.2.3/8"}));
        CHILD_EXPECT(SetUpNames(dir));
        struct Case {
            const char* host;
            int local;
        } cases[] = {
            {"127.0.0.1", 1}, {"10.1.2.3", 1}, {"10.9.9.9", 0}, {"trovnode", 1}, {"TROVNODE", 0}, {"srv", 0},
        };
        for (const Case& c : cases) {
            // Names the failing host before the check, so a failure shows which case it was.
            if (is_localhost(c.host) != c.local) fprintf(stderr, "is_localhost(%s)\n", c.host);
            CHILD_EXPECT(is_localhost(c.host) == c.local);
        }
        std::string ip;
        CHILD_EXPECT(localhost_ipaddr("x", ip, 0) == 0);
        CHILD_EXPECT(ip == "10.1.2.3");
        CHILD_EXPECT(localhost_ipaddr("10.1.2.3", ip, 1) == 1);
        CHILD_EXPECT(localhost_ipaddr("10.1.2.4", ip, 1) == 0);
        return 0;
    }));
}

TEST(LocalHost, OnlyLoopbackGivesNoAddress) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(kNetNs, [&]() -> int {
        ZELInitLogger((dir / "host.log").c_str(), 5);
        CHILD_EXPECT(trovtest::SetUpLoopback({}));
        CHILD_EXPECT(SetUpNames(dir));
        std::string ip = "unchanged";
        // With only the loop-back interface up, no address is found: the call gives -1, leaves ip
        // as it was, and logs the line checked after the child ends.
        CHILD_EXPECT(localhost_ipaddr("x", ip, 0) == -1);
        CHILD_EXPECT(ip == "unchanged");
        // A name that resolves to the loop-back address finds no other one.
        CHILD_EXPECT(hostname2ip("loopname", ip) == -1);
        return 0;
    }));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "host.log").find("didn't get localhost ip address."));
}

// A literal address passes through unchanged, and an unknown name gives -1 with ip kept. In
// storage paths, the host of a "//host/..." or "host:/..." form is replaced by its address. Local,
// relative and unresolvable paths give -1 and leave out untouched.
TEST(Resolution, NamesAndStoragePathsTable) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(kNetNs, [&]() -> int {
        ZELInitLogger((dir / "host.log").c_str(), 5);
        CHILD_EXPECT(trovtest::SetUpLoopback({"10.1.2.3/8"}));
        CHILD_EXPECT(SetUpNames(dir));
        struct Name {
            const char* name;
            int rc;
            const char* ip;
        } names[] = {{"srv", 0, "10.0.0.5"}, {"loopname", 0, "10.1.2.3"}, {"10.7.7.7", 0, "10.7.7.7"},
                     {"no-such-host-xyz", -1, "keep"}};
        for (const Name& n : names) {
            std::string ip = "keep";
            CHILD_EXPECT(hostname2ip(n.name, ip) == n.rc);
            CHILD_EXPECT(ip == n.ip);
        }
        struct Path {
            const char* path;
            int rc;
            const char* result;
        } paths[] = {{"//srv/share", 0, "//10.0.0.5/share"},  {"srv:/export", 0, "10.0.0.5:/export"},
                     {"//srv/a/b", 0, "//10.0.0.5/a/b"},       {"loopname:/x", 0, "10.1.2.3:/x"},
                     {"/local/dir", -1, "keep"},               {"//no-such-host-xyz/s", -1, "keep"},
                     {"relative", -1, "keep"}};
        for (const Path& p : paths) {
            std::string out = "keep";
            CHILD_EXPECT(transform_backup_storage_path(p.path, out) == p.rc);
            CHILD_EXPECT(out == p.result);
        }
        return 0;
    }));
}

// On success the call fills local with the address its connection used and returns that same
// buffer; on failure it returns nullptr. A name such as peer is resolved through the hosts file
// first.
TEST(Connection, LocalAddressTowardsAPeer) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(kNetNs, [&]() -> int {
        ZELInitLogger((dir / "host.log").c_str(), 5);
        CHILD_EXPECT(trovtest::SetUpLoopback({"10.1.2.3/8"}));
        CHILD_EXPECT(SetUpNames(dir));
        int fd = Listen("10.1.2.3", 7000);
        CHILD_EXPECT(fd >= 0);
        char target[] = "10.1.2.3";
        char local[32] = {};
        CHILD_EXPECT(get_connective_addr_to_target(target, 7000, local) == local);
        CHILD_EXPECT(std::string(local) == "10.1.2.3");
        char byName[] = "peer";
        memset(local, 0, sizeof local);
        CHILD_EXPECT(get_connective_addr_to_target(byName, 7000, local) == local);
        CHILD_EXPECT(std::string(local) == "10.1.2.3");
        CHILD_EXPECT(get_connective_addr_to_target(target, 7000, nullptr) == nullptr);  // nothing to fill
        // No socket listens on 7001, so the connect fails and produces the "Cannot connect" line
        // checked below.
        CHILD_EXPECT(get_connective_addr_to_target(target, 7001, local) == nullptr);   // refused
        char unknown[] = "no-such-host-xyz";
        CHILD_EXPECT(get_connective_addr_to_target(unknown, 7000, local) == nullptr);
        close(fd);
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "host.log");
    EXPECT_NE(std::string::npos, log.find("Cannot connect to 10.1.2.3, ["));
    EXPECT_NE(std::string::npos, log.find("Cannot resolve no-such-host-xyz: "));
}

TEST(Ports, FirstFreePortOfTheRange) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(CLONE_NEWNET, [&]() -> int {
        CHILD_EXPECT(trovtest::SetUpLoopback({}));
        CHILD_EXPECT(GetValidPort() == 50000);
        std::vector<int> held;
        held.push_back(Listen("127.0.0.1", 50000));
        held.push_back(Listen("0.0.0.0", 50001));
        // IsValidPort gives 0 for a port in use and 1 for a free one.
        CHILD_EXPECT(IsValidPort(50000) == 0);
        CHILD_EXPECT(IsValidPort(5000) == 1);  // ":5000" is no prefix match of ":50000"
        CHILD_EXPECT(GetValidPort() == 50002);
        for (int port = 50002; port <= 50099; ++port) held.push_back(Listen("127.0.0.1", port));
        for (int fd : held) CHILD_EXPECT(fd >= 0);
        CHILD_EXPECT(GetValidPort() == -1);
        // held[k] holds port 50000 + k (k = 0 and 1 come from the two listeners above, then 50002
        // onward), so held[50] frees port 50050, which becomes the only free one.
        close(held[50]);
        CHILD_EXPECT(GetValidPort() == 50050);
        return 0;
    }));
}

// The fake version text names SUSE, which leads the lookup to match the node's major and minor
// numbers against dmsetup lines. Both the "(253, 3)" and "(253:4)" forms match. The line for minor
// 30 must not be taken for minor 3.
TEST(DeviceMapperName, SuseMatchesTheDeviceNumbersOfTheNode) {
    TempDir dir;
    WriteFile(dir / "version", "Linux version 5.14.21-default (gcc (SUSE Linux) 7.5.0)\n");
    WriteFile(dir / "dmsetup",
              "#!/bin/sh\nprintf 'other\\t(253, 30)\\nmine\\t(253, 3)\\ncolon\\t(253:4)\\n'\n", 0755);
    EXPECT_EQ(0, RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        ZELInitLogger((dir / "dm.log").c_str(), 5);
        CHILD_EXPECT(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0);
        CHILD_EXPECT(mknod("/dev/dm-3", S_IFBLK | 0600, makedev(253, 3)) == 0);
        CHILD_EXPECT(mknod("/dev/dm-4", S_IFBLK | 0600, makedev(253, 4)) == 0);
        CHILD_EXPECT(mknod("/dev/dm-5", S_IFBLK | 0600, makedev(253, 5)) == 0);
        trov::SetProbePath(trov::ProbeFile::ProcVersion, (dir / "version").c_str());
        // Putting dir before the rest of PATH makes the fake dmsetup script the one that runs.
        setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
        // The name is rewritten in place, so each buffer is larger than any path it may get.
        char buf[4097] = "/dev/dm-3";
        CHILD_EXPECT(ConvertDevName2LvmLink(buf) == buf);
        CHILD_EXPECT(std::string(buf) == "/dev/mapper/mine");
        char colon[4097] = "/dev/dm-4";
        CHILD_EXPECT(ConvertDevName2LvmLink(colon) == colon);
        CHILD_EXPECT(std::string(colon) == "/dev/mapper/colon");
        char none[4097] = "/dev/dm-5";
        // No dmsetup line has minor 5, so the call gives nullptr and leaves the buffer as it was.
        CHILD_EXPECT(ConvertDevName2LvmLink(none) == nullptr);
        CHILD_EXPECT(std::string(none) == "/dev/dm-5");
        return 0;
    }));
}

}  // namespace test_zelhost_net
