// Parts of the backup program: activity messages, the clean-up order, the
// engine's last error, directory sizes.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "activity.h"
#include "cleanup.h"
#include "engine_error.h"
#include "hostops.h"
#include "logsandbox.h"
#include "trovbackupvol.h"
#include "trovtest.h"
#include "zeljobstate.h"

namespace test_backupvol_parts {

using ::testing::ElementsAre;
using trovtest::TempDir;

const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// The work directory of these tests, set before the first of them runs (the
// library keeps the first one it sees for the whole process).
class WorkDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        setenv("TARGET_WORK_DIR", dir_->path().c_str(), 1);
        mkdir((dir_->path() + "/logs").c_str(), 0755);
    }
    void TearDown() override { dir_.reset(); }
    static const TempDir& Dir() { return *dir_; }

private:
    static inline std::unique_ptr<TempDir> dir_;
};

const bool kWorkDir = trovtest::AddFileEnvironment(__FILE__, new WorkDirEnvironment);

const TempDir& WorkDir() { return WorkDirEnvironment::Dir(); }

}  // namespace

TEST(ActivityText, ValuesAreCheckedAgainstTheConversions) {
    struct Row {
        const char* text;
        std::vector<ActivityArg> values;
        const char* out;  // null: refused
    };
    const std::string node = "node1";
    const std::vector<Row> rows = {
        {"plain", {}, "plain"},
        {"%s on %s", {"/data", node}, "/data on node1"},
        {"%d%% of %u, %5.1f MB", {42, 7u, 2.25}, "42% of 7,   2.2 MB"},
        {"pid %ld, size %llu, %x", {123L, 5000000000ULL, 255}, "pid 123, size 5000000000, ff"},
        {"%-4s|%c", {"ab", 'z'}, "ab  |z"},
        {"more values than used: %s", {"a", "b", 3}, "more values than used: a"},
        {"%s", {}, nullptr},              // too few values
        {"%s", {42}, nullptr},            // an integer for a text
        {"%d", {"42"}, nullptr},          // a text for an integer
        {"%f", {1}, nullptr},             // an integer for a double
        {"%n", {1}, nullptr},             // no value can meet it
        {"%*d", {3, 4}, nullptr},         // no '*' widths
        {"%ls", {"wide"}, nullptr},
        {"%s at the end %", {"x"}, nullptr},
    };
    for (const Row& row : rows) {
        std::string out = "untouched";
        const bool ok = FormatActivityText(row.text, row.values, out);
        EXPECT_EQ(row.out != nullptr, ok) << row.text;
        EXPECT_EQ(row.out ? row.out : "untouched", out) << row.text;
    }
    std::string out;
    const std::string longText(3000, 'x');
    ASSERT_TRUE(FormatActivityText("%s!", std::vector<ActivityArg>{longText}, out));
    EXPECT_EQ(1022u, out.size());
}

TEST(ActivityMessage, WrittenByKeyOnlyWhenTheKeyAndItsValuesFit) {
    const std::string log = WorkDir().path() + "/logs/linuxtrovactivity.log";
    EXPECT_EQ(log.substr(log.rfind("/logs/")), ActivityLogPath().substr(ActivityLogPath().rfind("/logs/")));
    g_contentmap = {{"VOLUME_TXT", "Volume %s: %d files."}, {"PLAIN_TXT", "Done."}};
    EXPECT_TRUE(WriteActivityMessage(LOG_TYPE_INFO, 12019, "VOLUME_TXT", "/data", 3));
    EXPECT_TRUE(WriteActivityMessage(LOG_TYPE_WARNING, 3008, "PLAIN_TXT"));
    EXPECT_FALSE(WriteActivityMessage(LOG_TYPE_ERROR, 2003, "MISSING_TXT", "x"));
    EXPECT_FALSE(WriteActivityMessage(LOG_TYPE_ERROR, 2004, "VOLUME_TXT", 3, "/data"));
    EXPECT_EQ("1 12019 Volume /data: 3 files.\n3 3008 Done.\n", trovtest::ReadFile(ActivityLogPath()));
    g_contentmap.clear();
    EXPECT_FALSE(WriteActivityMessage(LOG_TYPE_INFO, 12019, "VOLUME_TXT", "/data", 3));
    unlink(ActivityLogPath().c_str());
}

TEST(CleanupStack, ReleasesOnceInTheJobsOrderAndLaterTakenFirstWithinAStep) {
    std::vector<std::string> order;
    int result = 0;
    {
        CleanupStack stack;
        stack.Push(CleanupStep::ParameterRecord, [&](int&) { order.push_back("param"); });
        stack.Push(CleanupStep::JobMonitor, [&](int&) { order.push_back("monitor"); });
        stack.Push(CleanupStep::VolumeLocks, [&](int&) { order.push_back("lock a"); });
        stack.Push(CleanupStep::PostJobScripts, [&](int& r) {
            order.push_back("scripts");
            r = -1;
        });
        stack.Push(CleanupStep::VolumeLocks, [&](int&) { order.push_back("lock b"); });
        stack.Push(CleanupStep::AgentDaemon, [&](int& r) { order.push_back("daemon " + std::to_string(r)); });
        EXPECT_TRUE(stack.Holds(CleanupStep::JobMonitor));
        EXPECT_FALSE(stack.Holds(CleanupStep::EngineConnection));
        result = stack.Finish(0);
        EXPECT_FALSE(stack.Holds(CleanupStep::JobMonitor));
        EXPECT_EQ(-1, stack.Finish(-1));  // nothing left: nothing runs twice
    }
    EXPECT_EQ(-1, result);
    EXPECT_THAT(order, ElementsAre("lock b", "lock a", "daemon 0", "scripts", "monitor", "param"));
}

TEST(CleanupStack, ALeftStackReleasesWhenItGoes) {
    int released = 0;
    int seen = 0;
    {
        CleanupStack stack;
        stack.Push(CleanupStep::JobMonitor, [&](int& r) {
            ++released;
            seen = r;
        });
    }
    EXPECT_EQ(1, released);
    EXPECT_EQ(-1, seen);
}

TEST(EngineError, NoStoredCodeCountsAsFailure) {
    setZELLastError(0);
    EXPECT_EQ(-1, ZelLastError());
    for (int code : {ZEL_RC_RECOVERY_SET_CHECK, ZEL_RC_LOCK_NOT_SUPPORT, ZEL_RC_IMAGE_LOCK_NOT_SUPPORT, ZEL_RC_NO_SPACE,
                     ZEL_RC_CONNECTION_LOST}) {
        setZELLastError(code);
        EXPECT_EQ(code, ZelLastError());
    }
    EXPECT_EQ(1001, ZEL_RC_RECOVERY_SET_CHECK);
    EXPECT_EQ(2019, ZEL_RC_LOCK_NOT_SUPPORT);
    EXPECT_EQ(static_cast<int>(0xF0000028u), ZEL_RC_IMAGE_LOCK_NOT_SUPPORT);
    EXPECT_EQ(28, ZEL_RC_NO_SPACE);
    EXPECT_EQ(112, ZEL_RC_CONNECTION_LOST);
    setZELLastError(0);
}

TEST(DirTotalSize, SumsFilesBelowWithoutFollowingLinks) {
    TempDir dir;
    trovtest::WriteFile(dir / "a", std::string(1000, 'a'));
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    trovtest::WriteFile(dir / "sub/b", std::string(234, 'b'));
    ASSERT_EQ(0, mkdir((dir / "sub/empty").c_str(), 0755));
    // A link back to the top (a loop when followed) and one to a big file
    // elsewhere: each counts its own size only.
    TempDir elsewhere;
    trovtest::WriteFile(elsewhere / "big", std::string(100000, 'x'));
    ASSERT_EQ(0, symlink(dir.path().c_str(), (dir / "sub/loop").c_str()));
    ASSERT_EQ(0, symlink((elsewhere / "big").c_str(), (dir / "big").c_str()));
    const uint64_t links = dir.path().size() + (elsewhere / "big").size();
    EXPECT_EQ(1000 + 234 + links, get_dir_total_size(dir.path().c_str()));
    EXPECT_EQ(1000 + 234 + links, get_dir_total_size((dir.path() + "/").c_str()));
    EXPECT_EQ(0u, get_dir_total_size((dir / "sub/empty").c_str()));
    EXPECT_EQ(0u, get_dir_total_size((dir / "missing").c_str()));
}

// An entry whose path is too long to examine (ENAMETOOLONG) ends the walk of
// its own directory only: every directory above it still counts all of its
// files, whatever order they are listed in.
TEST(DirTotalSize, AnEntryThatCannotBeExaminedEndsOnlyItsDirectory) {
    TempDir dir;
    // A chain of directories, each with a 7-byte file, down to a directory
    // whose path is 4,000 characters long; in it, one entry whose path is
    // longer than a path may be.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t length = dir.path().size();
    int files = 0;
    while (length < 4000) {
        const int file = openat(fd, "s", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(7, write(file, "sevenb\n", 7));
        close(file);
        ++files;
        const size_t left = 4000 - length;
        const std::string name(left > 256 ? 200 : left - 1, 'd');
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        length += name.size() + 1;
    }
    ASSERT_EQ(0, mkdirat(fd, std::string(200, 'x').c_str(), 0755));
    close(fd);
    EXPECT_EQ(7u * static_cast<uint64_t>(files), get_dir_total_size(dir.path().c_str()));
}

}  // namespace test_backupvol_parts
