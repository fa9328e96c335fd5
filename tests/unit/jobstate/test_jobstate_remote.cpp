// The remote routes of the lock helpers and the folder size, against our
// stand-in remote I/O client (its remote side is a local directory).
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disk_usage.h"
#include "standin_fixture.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zeljobstate.h"
#include "zellock.h"
#include "zelsvc.h"

namespace test_jobstate_remote {

using trovtest::Peer;
using trovtest::RunInChild;
using trovtest::WriteFile;

namespace {

// Whether another process can write-lock the file right now.
char OtherCanLock(const std::string& path) {
    Peer other([&] {
        int fd = open(path.c_str(), O_RDWR);
        return fd >= 0 && write_lock(fd, 0, 0) == 0 ? 'y' : 'n';
    });
    return other.result();
}

}  // namespace

TEST(RemoteLocks, TakenAndReleasedOnTheRemoteSide) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(ZELSVC_AT, "/session.lock", O_RDWR | O_CREAT, 0644);
        CHILD_EXPECT(fd >= 0);
        std::string real = s.Remote("/session.lock");
        CHILD_EXPECT(write_lock(fd, 0, 1) == 0);
        CHILD_EXPECT(OtherCanLock(real) == 'n');
        CHILD_EXPECT(un_lockfile(fd, 1) == 0);
        CHILD_EXPECT(OtherCanLock(real) == 'y');
        CHILD_EXPECT(read_lock(fd, 1, 1) == 0);
        CHILD_EXPECT(OtherCanLock(real) == 'n');
        CHILD_EXPECT(lockfile(fd, 0, 1) == 0);
        return 0;
    }));
    std::string journal = s.Journal();
    EXPECT_EQ(4, CountOf(journal, "fcntl fd=")) << journal;
}

TEST(RemoteLocks, RemoteErrorNumberAndNoConnection) {
    Standin s;
    s.Configure("fail_errno=13\nfail_ops=fcntl");
    std::string local = s.Dir() / "local.lock";
    WriteFile(local, "");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        int fd = _cswrap_open(ZELSVC_AT, "/session.lock", O_RDWR | O_CREAT, 0644);
        errno = 0;
        CHILD_EXPECT(write_lock(fd, 0, 1) == -1 && errno == EACCES);
        return 0;
    }));
    s.Configure("refuse_connect=1");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(zelsvc_enabled());
        int fd = open(local.c_str(), O_RDWR);
        // Routed and failing: nothing is locked here instead.
        CHILD_EXPECT(write_lock(fd, 0, 1) == -1);
        CHILD_EXPECT(OtherCanLock(local) == 'y');
        CHILD_EXPECT(write_lock(fd, 0, 0) == 0);  // rpc 0 stays local
        CHILD_EXPECT(OtherCanLock(local) == 'n');
        return 0;
    }));
}

TEST(RemoteFolderSize, AskedOfTheRemoteSide) {
    Standin s;
    std::string data = s.Remote("/session/S0000000001");
    ASSERT_EQ(0, trovtest::Sh("mkdir -p '" + data + "'"));
    WriteFile(data + "/img", std::string(300000, 'i'));
    long long expected = DiskUsage(data);
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        CHILD_EXPECT(GetFolderSize("/session/S0000000001", 1) == expected);
        CHILD_EXPECT(GetFolderSize("/session/missing", 1) == 0);
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Journal(), "ExecuteCmd DU_SB /session/S0000000001"));
    EXPECT_TRUE(Contains(s.Log(), "GetFolderSize: failed to execute du")) << s.Log();
}

TEST(RemoteFolderSize, WithoutAConnectionIsZero) {
    Standin s;
    s.Configure("refuse_connect=1");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare(0);
        CHILD_EXPECT(GetFolderSize(s.Dir().path().c_str(), 1) == 0);  // switched off: no remote side
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(GetFolderSize(s.Dir().path().c_str(), 1) == 0);
        CHILD_EXPECT(GetFolderSize(s.Dir().path().c_str(), 0) > 0);  // rpc 0 stays local
        return 0;
    }));
    EXPECT_EQ(2, CountOf(s.Log(), "GetFolderSize: failed to execute du"));
}

}  // namespace test_jobstate_remote
