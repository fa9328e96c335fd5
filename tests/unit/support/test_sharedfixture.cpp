// Fixture files shared by the test processes of a program: made once, by
// one of several processes that ask at the same time; a make that fails
// leaves nothing behind, and the next caller makes them again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sharedfixture.h"
#include "trovtest.h"

namespace test_sharedfixture {

namespace {

// A name of this process's own, so that runs of the test do not share.
std::string Name(const char* what) { return std::string("selftest-") + what + "-" + std::to_string(getpid()); }

}  // namespace

TEST(SharedFixture, ProcessesAskingAtOnceGetTheOneMadeOnce) {
    trovtest::TempDir scratch;
    const std::string name = Name("once");
    const std::string log = scratch / "makes";
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string dir = trovtest::SharedFixture(name, [&](const std::string& made) {
                trovtest::WriteFile(log, trovtest::ReadFile(log) + "x");
                usleep(200 * 1000);  // the others ask meanwhile
                trovtest::WriteFile(made + "/data", "made");
            });
            _exit(trovtest::ReadFile(dir + "/data") == "made" ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ("x", trovtest::ReadFile(log));
    const std::string dir = trovtest::SharedFixture(name, [](const std::string&) { FAIL() << "made again"; });
    EXPECT_EQ("made", trovtest::ReadFile(dir + "/data"));
    trovtest::Sh("rm -rf " + trovtest::BuildDir() + "/tests/fixture-cache/" + name + ".*");
}

TEST(SharedFixture, AFailedMakeLeavesNothingAndIsTriedAgain) {
    const std::string name = Name("retry");
    EXPECT_THROW(trovtest::SharedFixture(name,
                                         [](const std::string& made) {
                                             trovtest::WriteFile(made + "/half", "");
                                             throw std::runtime_error("tool failed");
                                         }),
                 std::runtime_error);
    const std::string dir = trovtest::SharedFixture(name, [](const std::string& made) {
        EXPECT_FALSE(trovtest::Exists(made + "/half"));
        trovtest::WriteFile(made + "/data", "second");
    });
    EXPECT_EQ("second", trovtest::ReadFile(dir + "/data"));
    trovtest::Sh("rm -rf " + trovtest::BuildDir() + "/tests/fixture-cache/" + name + ".*");
}

}  // namespace test_sharedfixture
