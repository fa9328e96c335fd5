// S3 destination flags through user extended attributes on a tmpfs of the
// test's own (in a private mount namespace). The test plays the S3-backed
// file system: it sets the attributes the functions read, and changes the
// status between two reads through the poll's pause.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "s3common.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelsvc.h"

namespace test_s3common {

using trovtest::ReadFile;
using trovtest::RunInNamespaces;
using trovtest::TempDir;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// What the pause hook does: count the pauses and set the next scripted
// value of an attribute.
struct PauseScript {
    std::string path;
    const char* attr = nullptr;
    std::vector<std::string> values;  // set one per pause; the last repeats
    int pauses = 0;
    unsigned seconds = 0;
} gScript;

void ScriptedPause(unsigned seconds) {
    gScript.seconds = seconds;
    if (!gScript.values.empty()) {
        size_t i = (size_t)gScript.pauses < gScript.values.size() ? gScript.pauses : gScript.values.size() - 1;
        const std::string& v = gScript.values[i];
        setxattr(gScript.path.c_str(), gScript.attr, v.data(), v.size(), 0);
    }
    ++gScript.pauses;
}

bool SetAttr(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Runs body with a fresh tmpfs at dir/fs (user attributes work there).
int OnTestFs(const TempDir& dir, const std::function<int(const std::string& fs)>& body) {
    return RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        std::string fs = dir / "fs";
        mkdir(fs.c_str(), 0755);
        CHILD_EXPECT(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") == 0);
        ZELInitLogger((dir / "s3.log").c_str(), 5);
        umask(022);
        SetS3PollPause(ScriptedPause);
        return body(fs);
    });
}

}  // namespace

TEST(S3Flags, OtherFileSystemsAreLeftAlone) {
    for (const char* backend : {(const char*)nullptr, "zov.nfs", "zov.s3x", ""}) {
        TempDir dir;
        EXPECT_EQ(0, OnTestFs(dir, [&](const std::string& fs) -> int {
            if (backend) CHILD_EXPECT(SetAttr(fs, "user.zov_get_fs_backend", backend));
            std::string file = fs + "/session.dat";
            trovtest::WriteFile(file, "x");
            if (backend) CHILD_EXPECT(SetAttr(file, "user.zov_get_fs_backend", backend));
            CHILD_EXPECT(SetAttr(file, "user.zov_check_file_status", "-16"));
            CHILD_EXPECT(IsS3Destination(fs.c_str()) == 0);
            CHILD_EXPECT(CreateS3ErrorFile(fs.c_str()) == 0);
            CHILD_EXPECT(!trovtest::Exists(fs + "/.err_flag"));
            CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == 0);
            CHILD_EXPECT(DeleteS3ErrorFile(fs.c_str()) == 0);
            CHILD_EXPECT(CheckS3FileStatus(file.c_str(), 5) == 0);
            CHILD_EXPECT(gScript.pauses == 0);
            return 0;
        })) << (backend ? backend : "no attribute");
    }
    EXPECT_EQ(0, IsS3Destination(nullptr));
}

TEST(S3Flags, ErrorFlagFileLifeCycle) {
    TempDir dir;
    EXPECT_EQ(0, OnTestFs(dir, [&](const std::string& fs) -> int {
        CHILD_EXPECT(SetAttr(fs, "user.zov_get_fs_backend", "ZOV.S3"));  // any letter case
        CHILD_EXPECT(IsS3Destination(fs.c_str()) == 1);
        std::string flag = fs + "/.err_flag";
        // No flag file yet: the read fails with its error number.
        CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == ENOENT);
        CHILD_EXPECT(CreateS3ErrorFile(fs.c_str()) == 0);
        struct stat st;
        CHILD_EXPECT(stat(flag.c_str(), &st) == 0);
        CHILD_EXPECT((st.st_mode & 0777) == 0644);
        CHILD_EXPECT(st.st_size == 0);
        char value[8];
        CHILD_EXPECT(getxattr(flag.c_str(), "user.zov_error_flag_file", value, sizeof value) == 1);
        CHILD_EXPECT(value[0] == 0);
        // The attribute exists already: a second creation fails, the file stays.
        CHILD_EXPECT(CreateS3ErrorFile(fs.c_str()) == -1);
        CHILD_EXPECT(trovtest::Exists(flag));
        // The file system fills in a status.
        CHILD_EXPECT(SetAttr(flag, "user.zov_error_flag_file", "0"));
        CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == 0);
        CHILD_EXPECT(SetAttr(flag, "user.zov_error_flag_file", "-5"));
        CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == -5);
        CHILD_EXPECT(DeleteS3ErrorFile(fs.c_str()) == 0);
        CHILD_EXPECT(!trovtest::Exists(flag));
        CHILD_EXPECT(DeleteS3ErrorFile(fs.c_str()) == ENOENT);
        return 0;
    }));
    std::string log = ReadFile(dir / "s3.log");
    EXPECT_NE(std::string::npos, log.find("CreateS3ErrorFile: Failed to set extended attribute for file "));
    EXPECT_NE(std::string::npos, log.find("DeleteS3ErrorFile: Failed to delete S3 error file "));
}

TEST(S3Flags, FileStatusPollTable) {
    struct Case {
        const char* name;
        const char* first;                 // status before the first read (null: none)
        std::vector<std::string> later;    // set at each pause
        int retryTimes;
        int result;
        int pauses;
        bool timeoutLogged;
    } cases[] = {
        {"stored at once", "0", {}, 100, 0, 0, false},
        {"busy, then a short status", "-16", {"5"}, 100, 5, 1, false},
        {"busy twice, then stored", "-16", {"-16", "0"}, 100, 0, 2, false},
        {"never stored", "-16", {"-16"}, 100, -16, 100, true},
        {"0 allows 300 reads", "-16", {"-16"}, 0, -16, 300, true},
        {"negative allows 300 reads", "-16", {"-16"}, -5, -16, 300, true},
        {"stored on the last allowed read", "-16", {"-16", "-16", "7"}, 4, 7, 3, true},
        {"no status", nullptr, {}, 100, -1, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        EXPECT_EQ(0, OnTestFs(dir, [&](const std::string& fs) -> int {
            CHILD_EXPECT(SetAttr(fs, "user.zov_get_fs_backend", "zov.s3"));
            std::string file = fs + "/S0000000001/BackupVolumeList";
            mkdir((fs + "/S0000000001").c_str(), 0755);
            trovtest::WriteFile(file, "list");
            // The file system answers the back-end question on every path.
            CHILD_EXPECT(SetAttr(file, "user.zov_get_fs_backend", "zov.s3"));
            if (c.first) CHILD_EXPECT(SetAttr(file, "user.zov_check_file_status", c.first));
            gScript = {file, "user.zov_check_file_status", c.later, 0, 0};
            int rc = CheckS3FileStatus(file.c_str(), c.retryTimes);
            if (rc != c.result) fprintf(stderr, "%s: result %d\n", c.name, rc);
            CHILD_EXPECT(rc == c.result);
            CHILD_EXPECT(gScript.pauses == c.pauses);
            if (c.pauses) CHILD_EXPECT(gScript.seconds == 2);
            return 0;
        })) << c.name;
        std::string log = ReadFile(dir / "s3.log");
        EXPECT_EQ(c.timeoutLogged, log.find("CheckS3FileStatus: Failed due to time out(") != std::string::npos)
            << c.name;
        if (!c.first) {
            EXPECT_NE(std::string::npos, log.find("CheckS3FileStatus: Failed to get S3 file ")) << c.name;
        }
    }
}

TEST(S3Flags, ErrorFlagPollRunsOutAfter300Reads) {
    TempDir dir;
    EXPECT_EQ(0, OnTestFs(dir, [&](const std::string& fs) -> int {
        CHILD_EXPECT(SetAttr(fs, "user.zov_get_fs_backend", "zov.s3"));
        CHILD_EXPECT(CreateS3ErrorFile(fs.c_str()) == 0);
        std::string flag = fs + "/.err_flag";
        CHILD_EXPECT(SetAttr(flag, "user.zov_error_flag_file", "-16"));
        gScript = {flag, "user.zov_error_flag_file", {"-16"}, 0, 0};
        CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == -16);
        CHILD_EXPECT(gScript.pauses == 300);
        // Busy, then a one-digit status: the value read is 5, not a mix
        // of both texts.
        CHILD_EXPECT(SetAttr(flag, "user.zov_error_flag_file", "-16"));
        gScript = {flag, "user.zov_error_flag_file", {"5"}, 0, 0};
        CHILD_EXPECT(CheckS3ErrorFile(fs.c_str()) == 5);
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "s3.log").find("CheckS3ErrorFile: Failed due to 600sec time out.\n"));
}

TEST(S3Flags, RoutedThroughTheRemoteBackEnd) {
    // With the back-end switched on (and no connection), nothing is asked
    // of the local file system, even where it is S3-flagged.
    TempDir dir;
    EXPECT_EQ(0, OnTestFs(dir, [&](const std::string& fs) -> int {
        CHILD_EXPECT(SetAttr(fs, "user.zov_get_fs_backend", "zov.s3"));
        CHILD_EXPECT(zelsvc_enable("127.0.0.1", 1, "node", "job", "server", nullptr) == nullptr);
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(IsS3Destination(fs.c_str()) == 0);
        CHILD_EXPECT(CreateS3ErrorFile(fs.c_str()) == 0);
        CHILD_EXPECT(!trovtest::Exists(fs + "/.err_flag"));
        zelsvc_disable();
        CHILD_EXPECT(IsS3Destination(fs.c_str()) == 1);
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "s3.log").find("while invoking getxattr!"));
}

}  // namespace test_s3common
