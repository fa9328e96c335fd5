// The remote I/O back-end against the stand-in client: the switch, enabling
// from ZEL_ENABLE_RPC_BACKUP-style host and port, reconnecting, refusals,
// the cache settings, the process-wide lock and routed mkpath. The back-end
// is process-wide state: every case runs in a child of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libzelsvc.h"
#include "standin_fixture.h"
#include "trovtest.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_zelsvc {

using trovtest::RunInChild;

namespace {

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(ZelsvcControl, EnableConnectsAndReturnsTheCookie) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(!zelsvc_enabled());
        CHILD_EXPECT(zelsvc_clientobj() == nullptr);
        const char* token = zelsvc_enable("remotehost", 7000, "node-uuid", "job-uuid", "srv-uuid",
                                          nullptr);
        CHILD_EXPECT(token != nullptr);
        CHILD_EXPECT(std::string(token) == "standin-node-uuid-1");
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(zelsvc_connected());
        CHILD_EXPECT(zelsvc_clientobj() != nullptr);
        return 0;
    }));
    std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "create remote=remotehost port=7000 node=node-uuid job=job-uuid "
                                  "server=srv-uuid token=(null)\nstart remotehost:7000 connected\n"))
        << journal;
    EXPECT_TRUE(Contains(s.Log(), "[RPC] Connecting to remotehost:7000."));
    EXPECT_FALSE(Contains(s.Log(), "[RPC] Reconnecting."));
}

TEST(ZelsvcControl, ReEnablingReplacesTheClientAndPassesTheTokenUnchanged) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        const char* first = zelsvc_enable("remotehost", 7000, "node", "job", "server", nullptr);
        CHILD_EXPECT(first && std::string(first) == "standin-node-1");
        std::string cookie = first;
        const void* oldClient = zelsvc_clientobj();
        const char* second = zelsvc_enable("remotehost", 7001, "node", "job", "server", cookie.c_str());
        CHILD_EXPECT(second == first);  // the same process-wide buffer
        CHILD_EXPECT(std::string(second) == "standin-node-2");
        CHILD_EXPECT(zelsvc_clientobj() != nullptr);
        CHILD_EXPECT(zelsvc_enabled() && zelsvc_connected());
        (void)oldClient;
        return 0;
    }));
    std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "destroy\ncreate remote=remotehost port=7001 node=node job=job "
                                  "server=server token=standin-node-1\n"))
        << journal;
    std::string log = s.Log();
    EXPECT_TRUE(Contains(log, "[RPC] Reconnecting."));
    EXPECT_TRUE(Contains(log, "[RPC] Re-enabling?"));
}

TEST(ZelsvcControl, LongCookieIsCutToTheTokenBuffer) {
    Standin s;
    std::string cookie(60, 'c');
    s.Configure("cookie=" + cookie);
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        const char* token = zelsvc_enable("remotehost", 7000, "node", "job", "server", nullptr);
        CHILD_EXPECT(token && std::string(token) == cookie.substr(0, 47));
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Log(), "[RPC] Cookie of 60 characters cut to 47."));
}

TEST(ZelsvcControl, FactoryRefusalLeavesTheSwitchOnWithoutClient) {
    Standin s;
    s.Configure("refuse_create=1");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(zelsvc_clientobj() == nullptr);
        struct stat st;
        CHILD_EXPECT(_cswrap_stat(ZELSVC_AT, "/", &st) == -1);
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Log(), "[RPC] Failed to allocate client!"));
    EXPECT_TRUE(Contains(s.Log(), "while invoking stat!"));
    EXPECT_FALSE(Contains(s.Journal(), "\nstat "));
}

TEST(ZelsvcControl, UnconnectedClientStaysInPlaceUntilDisabled) {
    Standin s;
    s.Configure("refuse_connect=1");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(zelsvc_clientobj() != nullptr);
        CHILD_EXPECT(!zelsvc_connected());
        CHILD_EXPECT(_cswrap_mkdir(ZELSVC_AT, "/x", 0755) == -1);
        CHILD_EXPECT(zelsvc_clientobj() != nullptr);  // no call was made, nothing dropped
        zelsvc_disable();
        CHILD_EXPECT(!zelsvc_enabled());
        CHILD_EXPECT(zelsvc_clientobj() == nullptr);
        zelsvc_disable();  // again, with no client: only the switch
        CHILD_EXPECT(!zelsvc_enabled());
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Journal(), "start remotehost:7000 refused\n"));
    EXPECT_TRUE(Contains(s.Journal(), "destroy"));
    EXPECT_FALSE(trovtest::Exists(s.Remote("/x")));
}

TEST(ZelsvcControl, MissingRootMeansNoConnection) {
    Standin s;
    trovtest::WriteFile(s.Dir() / "standin.conf", "journal=" + (s.Dir() / "journal") + "\n");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(!s.Enable());
        CHILD_EXPECT(!zelsvc_connected());
        return 0;
    }));
}

TEST(ZelsvcControl, EnableFromTheEnvironmentValue) {
    // What the backup job driver does with ZEL_ENABLE_RPC_BACKUP=host:port.
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        setenv("ZEL_ENABLE_RPC_BACKUP", "backup.example:8014", 1);
        std::string value = getenv("ZEL_ENABLE_RPC_BACKUP");
        std::string host = value.substr(0, value.find(':'));
        int port = atoi(value.substr(value.find(':') + 1).c_str());
        CHILD_EXPECT(zelsvc_enable(host.c_str(), port, "n", "j", "s", nullptr) != nullptr);
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Journal(), "create remote=backup.example port=8014 "));
    EXPECT_TRUE(Contains(s.Log(), "[RPC] Connecting to backup.example:8014."));
}

TEST(ZelsvcControl, CacheSettingsReachTheClientOnlyWhenConnected) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        zelsvc_readahead(0);  // back-end off: only the log line
        CHILD_EXPECT(s.Enable());
        zelsvc_readahead(4194304);
        zelsvc_readahead(0);
        zelsvc_writeback(65536);
        zelsvc_disable();
        zelsvc_writeback(1);
        return 0;
    }));
    std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "setopt kind=1 value=4194304\nsetopt kind=1 value=0\n"
                                  "setopt kind=2 value=65536\n"))
        << journal;
    EXPECT_EQ(3, CountOf(journal, "setopt"));
    std::string log = s.Log();
    EXPECT_EQ(1, CountOf(log, "[RPC] Cannot enable readahead, connection not ready yet!"));
    EXPECT_EQ(1, CountOf(log, "[RPC] Cannot enable writeback, connection not ready yet!"));
    EXPECT_TRUE(Contains(log, "[INF] Setting readahead cache size to 4194304."));
    EXPECT_TRUE(Contains(log, "[INF] Setting writeback cache size to 65536."));
}

TEST(ZelsvcControl, EveryCallIsTracedAndTakesTheLock) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare(6);
        CHILD_EXPECT(s.Enable());
        CHILD_EXPECT(_cswrap_mkdir(42, "caller.cpp", "CallerFn", "/d", 0755) == 0);
        return 0;
    }));
    std::string log = s.Log();
    size_t trace = log.find("[RPC   42:caller.cpp CallerFn] INFO: invoking rpc mkdir.");
    size_t wait = log.find("[RPC] Waiting for lock", trace);
    size_t got = log.find("[RPC] Aquired lock", wait);
    size_t released = log.find("[RPC] Released lock", got);
    EXPECT_NE(std::string::npos, trace) << log;
    EXPECT_NE(std::string::npos, released) << log;
    EXPECT_LT(log.find("[RPC] Connected? yes"), trace);
    EXPECT_TRUE(IsDir(s.Remote("/d")));
}

TEST(ZelsvcControl, ConcurrentCallsReachTheClientOneAtATime) {
    Standin s;
    s.Configure("delay_us=300");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                std::string path = "/t" + std::to_string(t);
                for (int i = 0; i < 30; ++i) {
                    struct stat st;
                    if (_cswrap_mkdir(ZELSVC_AT, path.c_str(), 0755) != 0 && i == 0) ++failures;
                    if (_cswrap_stat(ZELSVC_AT, path.c_str(), &st) != 0) ++failures;
                }
            });
        }
        for (auto& th : threads) th.join();
        CHILD_EXPECT(failures == 0);
        return 0;
    }));
    std::string journal = s.Journal();
    EXPECT_EQ(0, CountOf(journal, "OVERLAP")) << "calls overlapped in the client";
    EXPECT_EQ(180, CountOf(journal, "\nstat /t"));
}

TEST(ZelsvcControl, OverlapDetectorSeesUnserialisedCalls) {
    // Calling the client directly, past the back-end's lock, is what the
    // lock prevents: the stand-in notices it.
    Standin s;
    s.Configure("delay_us=2000");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        auto* client = const_cast<ZelsvcClient*>(static_cast<const ZelsvcClient*>(zelsvc_clientobj()));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) client->access("/", F_OK);
            });
        }
        for (auto& th : threads) th.join();
        return 0;
    }));
    EXPECT_GT(CountOf(s.Journal(), "OVERLAP access"), 0);
}

TEST(ZelsvcControl, DisableAndReconnectWhileOtherThreadsCallNeverUseADeletedClient) {
    Standin s;
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                struct stat st;
                while (!stop) {
                    if (zelsvc_enabled()) _cswrap_stat(ZELSVC_AT, "/", &st);
                    zelsvc_connected();
                }
            });
        }
        for (int i = 0; i < 200; ++i) {
            zelsvc_disable();
            s.Enable(i % 2 ? "token" : nullptr);
        }
        stop = true;
        for (auto& th : threads) th.join();
        return 0;
    }));
}

TEST(ZelsvcControl, BrokenConnectionWhileOtherThreadsCallIsSafe) {
    // Each client breaks after a few calls; threads keep calling and
    // reconnecting. Every call either reaches a live client or fails cleanly.
    Standin s;
    s.Configure("drop_after=3");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                struct stat st;
                for (int i = 0; i < 300; ++i) {
                    if (_cswrap_stat(ZELSVC_AT, "/", &st) != 0 && i % 10 == 0) s.Enable("again");
                }
            });
        }
        for (auto& th : threads) th.join();
        CHILD_EXPECT(zelsvc_enabled());
        return 0;
    }));
    EXPECT_EQ(0, CountOf(s.Journal(), "OVERLAP"));
    EXPECT_GT(CountOf(s.Log(), "[ERR] RPC connection error 104!"), 0);
}

TEST(ZelsvcMkpath, RemoteCreatesOnTheRemoteSideOnly) {
    Standin s;
    trovtest::WriteFile(s.Remote("/file"), "x");
    std::string localTwin = s.Dir() / "local-twin";
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        CHILD_EXPECT(mkpath("/a/b/c", 1) == 0);
        CHILD_EXPECT(mkpath("/a/b/c", 1) == 0);      // exists
        CHILD_EXPECT(mkpath("/file", 1) == 0);       // a remote regular file of that name
        CHILD_EXPECT(mkpath("/x/y/", 1) == 0);       // trailing slash
        CHILD_EXPECT(mkpath("/file/sub", 1) == 1);   // ENOTDIR from the remote side
        // rpc 0: local, even with the back-end on.
        CHILD_EXPECT(mkpath((localTwin + "/p/q").c_str(), 0) == 0);
        return 0;
    }));
    EXPECT_TRUE(IsDir(s.Remote("/a/b/c")));
    EXPECT_TRUE(IsDir(s.Remote("/x/y")));
    EXPECT_FALSE(trovtest::Exists("/a/b/c"));  // not on this machine
    EXPECT_TRUE(IsDir(localTwin + "/p/q"));
    EXPECT_FALSE(trovtest::Exists(s.Remote(localTwin)));
    std::string journal = s.Journal();
    EXPECT_TRUE(Contains(journal, "mkdir /a/b/c mode=0755 = -1\n_errno -1 = 2\nmkdir /a/b mode=0755"))
        << journal;
    EXPECT_TRUE(Contains(s.Log(), "Create directory /file/sub failed: Not a directory(20)"));
}

TEST(ZelsvcMkpath, RemoteErrorsComeFromTheRemoteErrno) {
    Standin s;
    s.Configure("fail_errno=13\nfail_ops=mkdir");
    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        errno = 0;
        CHILD_EXPECT(mkpath("/denied", 1) == 1);
        return 0;
    }));
    EXPECT_TRUE(Contains(s.Log(), "Create directory /denied failed: Permission denied(13)"));
}

}  // namespace test_zelsvc
