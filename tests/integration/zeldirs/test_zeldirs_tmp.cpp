// The default client temporary directory lies under /tmp: these cases run
// with a private, empty /tmp so the host's is never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "trovtest.h"
#include "zeldirs.h"

namespace test_zeldirs_tmp {

namespace {

bool IsDir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs body in a private mount namespace over a fresh 1 MiB tmpfs at /tmp, with TROV_CLN_HOME
// removed so gettmpdir takes its default; returns 90 if the mount fails, else what body returns.
int WithPrivateTmp(const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0) return 90;
        unsetenv("TROV_CLN_HOME");
        return body();
    });
}

}  // namespace

// The call itself creates the default: /tmp/trov is absent from the empty tmpfs before gettmpdir
// and is a directory after it.
TEST(TemporaryDirectory, DefaultWhenUnsetIsCreated) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(0, WithPrivateTmp([] {
        CHILD_EXPECT(!IsDir("/tmp/trov"));
        CHILD_EXPECT(std::string(gettmpdir()) == "/tmp/trov");
        CHILD_EXPECT(IsDir("/tmp/trov"));
        return 0;
    }));
}

TEST(TemporaryDirectory, EmptyClientHomeFallsBackToTheDefault) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(0, WithPrivateTmp([] {
        setenv("TROV_CLN_HOME", "/tmp/first", 1);
        CHILD_EXPECT(std::string(gettmpdir()) == "/tmp/first");
        // An empty TROV_CLN_HOME counts as unset, so the result goes back to /tmp/trov, which is
        // then created.
        setenv("TROV_CLN_HOME", "", 1);
        CHILD_EXPECT(std::string(gettmpdir()) == "/tmp/trov");
        CHILD_EXPECT(IsDir("/tmp/trov"));
        return 0;
    }));
}

}  // namespace test_zeldirs_tmp
