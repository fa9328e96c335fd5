// The remote I/O back-end when libzelsvc.so cannot be loaded: the switch
// stays on and every routed call fails instead of going local. The build
// directory's libraries (the stand-in among them) are hidden under an empty
// file system in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "trovtest.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_zelsvc_nolib {

using trovtest::ReadFile;
using trovtest::TempDir;

TEST(ZelsvcWithoutLibrary, EnableFailsSwitchStaysOnAndCallsFail) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string log = dir / "debug.log";
    std::string target = dir / "made/by/mkpath";
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(mount("tmpfs", (trovtest::BuildDir() + "/lib").c_str(), "tmpfs", 0, "size=64k") == 0);
        ZELInitLogger(log.c_str(), 3);
        CHILD_EXPECT(!zelsvc_enabled());
        CHILD_EXPECT(zelsvc_enable("host", 7000, "node", "job", "server", nullptr) == nullptr);
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(!zelsvc_connected());
        CHILD_EXPECT(zelsvc_clientobj() == nullptr);
        struct stat st;
        memset(&st, 0x5a, sizeof st);
        struct stat untouched = st;
        CHILD_EXPECT(_cswrap_stat(7, "caller.cpp", "CallerFn", dir.path().c_str(), &st) == -1);
        CHILD_EXPECT(memcmp(&st, &untouched, sizeof st) == 0);
        CHILD_EXPECT(_cswrap__errno(ZELSVC_AT, -1) == -1);
        // Routed mkpath fails and creates nothing locally.
        CHILD_EXPECT(mkpath(target.c_str(), 1) != 0);
        CHILD_EXPECT(!trovtest::Exists(dir / "made"));
        // The loader is asked again at the next attempt.
        CHILD_EXPECT(!zelsvc_initlib());
        zelsvc_disable();
        CHILD_EXPECT(!zelsvc_enabled());
        CHILD_EXPECT(mkpath(target.c_str(), 1) == 0);
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("[RPC] Connecting to host:7000."));
    EXPECT_NE(std::string::npos, text.find("Failed to load the rpc library: libzelsvc.so: cannot open shared object file"));
    EXPECT_NE(std::string::npos,
              text.find("[RPC    7:caller.cpp CallerFn] RPC connection broken or not ready while invoking stat!"))
        << text;
    EXPECT_NE(std::string::npos, text.find("while invoking mkdir!"));
    EXPECT_NE(std::string::npos, text.find("while invoking _errno!"));
    EXPECT_TRUE(trovtest::Exists(target));
}

}  // namespace test_zelsvc_nolib
