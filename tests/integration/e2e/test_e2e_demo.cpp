// make demo's backup (tools/demo-backup.sh) as the README describes its end:
// after a good run its recovery points stay, in dest/ of its directory in
// /tmp, and everything else it made is gone: the volume, its loop device,
// the node, and what the program leaves on a node (the pid file in
// /var/run, the volume lock files "/tmp/.<device number>",
// /var/lib/trov_cache). The demo runs in a mount namespace of the test's
// own whose /tmp, /run and /var are empty tmpfs, with /var/run a directory
// there (as on systems where it is no link to /run), so that all it leaves
// is seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trovimage.h"
#include "trovtest.h"

namespace test_e2e_demo {

using ::testing::HasSubstr;
using trovtest::Quote;

namespace {

// The paths below dir down to depth, sorted, one a line.
std::vector<std::string> Tree(const std::string& dir, int depth) {
    std::vector<std::string> paths = trovtest::SplitLines(
        trovtest::ShOutput("find " + Quote(dir) + " -mindepth 1 -maxdepth " + std::to_string(depth)));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Whatever the outcome, no loop device of the test outlives it.
struct LoopReaper {
    ~LoopReaper() {
        for (const std::string& loop : trovtest::LoopsOverTmp()) trovtest::Sh("losetup -d " + loop);
    }
};

}  // namespace

TEST(E2eDemo, AGoodRunLeavesOnlyItsRecoveryPoints) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    const int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        trovtest::MountTmpfsKeepingTrees("/tmp", "mode=1777");
        trovtest::MountTmpfsKeepingTrees("/run", "mode=0755");
        trovtest::MountTmpfsKeepingTrees("/var", "mode=0755");
        trovtest::MustSh("mkdir /var/run /var/lib");
        LoopReaper reaper;
        // A checkout may lie below /tmp or /var/tmp: /tmp and /var are
        // looked at to their first level, /run, /var/run and /var/lib whole.
        const std::vector<std::string> tmpBefore = Tree("/tmp", 1);
        const std::vector<std::string> runBefore = Tree("/run", 8);
        const std::vector<std::string> varBefore = Tree("/var", 1);

        const trovtest::ShResult demo = trovtest::ShCapture(
            Quote(trovtest::SourceDir() + "/tools/demo-backup.sh") + " " + Quote(trovtest::BuildDir()) + " 2>&1");
        EXPECT_EQ(0, demo.status) << demo.output;
        EXPECT_THAT(demo.output, HasSubstr("checks passed:"));

        // In /tmp only the demo's directory, holding only the recovery
        // points of its three jobs.
        const std::vector<std::string> work = trovtest::SplitLines(trovtest::ShOutput("ls -d /tmp/trovdemo-backup.*"));
        EXPECT_EQ(1u, work.size());
        const std::string dir = work.empty() ? "/tmp/trovdemo-backup.none" : work.front();
        std::vector<std::string> tmpAfter = tmpBefore;
        tmpAfter.push_back(dir);
        std::sort(tmpAfter.begin(), tmpAfter.end());
        EXPECT_EQ(tmpAfter, Tree("/tmp", 1));
        EXPECT_EQ(std::vector<std::string>{dir + "/dest"}, Tree(dir, 1));
        EXPECT_THAT(Tree(dir + "/dest/demonode", 1),
                    ::testing::IsSupersetOf({dir + "/dest/demonode/S0000000001", dir + "/dest/demonode/S0000000002",
                                             dir + "/dest/demonode/S0000000003"}));
        // Nothing new in /run, nothing in /var/run or /var/lib.
        EXPECT_EQ(runBefore, Tree("/run", 8));
        EXPECT_EQ(varBefore, Tree("/var", 1));
        EXPECT_EQ(std::vector<std::string>{}, Tree("/var/run", 8));
        EXPECT_EQ(std::vector<std::string>{}, Tree("/var/lib", 8));
        EXPECT_THAT(trovtest::LoopsOverTmp(), ::testing::IsEmpty());
        trovtest::Sh("rm -rf " + Quote(dir));
        fflush(nullptr);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, rc) << "the namespaced part failed (see above)";
}

}  // namespace test_e2e_demo
