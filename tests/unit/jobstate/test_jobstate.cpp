// Job-state helpers: session numbers, the running-job test over /proc,
// folder sizes from du, the last engine error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "trovtest.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelsvc.h"

using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

TEST(GetSessionNo, Table) {
    struct Case {
        const char* path;
        int number;
    } cases[] = {
        {"/data/ZIzire/S0000000003/", 3},
        {"/backup/node/ZIzire/S0000000012", 12},
        {"/data/Store", 0},
        {"/a/S12x/b", 12},
        {"/a/Sx/S7", 7},
        {"/a/S7/Sx", 7},
        {"/aS5b/c", 5},
        {"S0000000001", 1},
        {"/no/session", 0},
        {"", 0},
        {nullptr, 0},
        {"/a/S12345678901", 1234567890},  // ten digits at most
    };
    for (const Case& c : cases) EXPECT_EQ(c.number, GetSessionNo(c.path)) << (c.path ? c.path : "(null)");
}

TEST(ZELLastError, StoredAndReadBack) {
    EXPECT_EQ(0, RunInChild([] {
        CHILD_EXPECT(getZELLastError() == 0);
        setZELLastError(-1234);
        CHILD_EXPECT(getZELLastError() == -1234);
        return 0;
    }));
}

namespace {

// A process that stays until killed, with the given arguments on its
// command line (through sh, which keeps them).
class Sleeper {
public:
    explicit Sleeper(std::vector<std::string> args) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                       const_cast<char*>("sleep 60; true")};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/bin/sh", argv.data());
            _exit(127);
        }
        // Wait until the new program shows its command line.
        std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        while (trovtest::ReadFile(cmdline).find("sleep 60") == std::string::npos) usleep(1000);
    }
    ~Sleeper() {
        kill(-pid_, SIGKILL);  // the shell and its sleep
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

std::string UniqueId() {
    return "job-" + std::to_string(getpid()) + "-" + std::to_string(rand()) + "-c0ffee";
}

int Running(const std::string& id) {
    int run = -1;
    EXPECT_EQ(0, check_process_running(id.c_str(), &run));
    return run;
}

}  // namespace

TEST(CheckProcessRunning, JobScriptAndUuidOnACommandLine) {
    std::string id = UniqueId();
    EXPECT_EQ(0, Running(id));
    {
        Sleeper job({"prog", "--jobscript", "/opt/w/" + id + ".js"});
        EXPECT_EQ(1, Running(id));
        EXPECT_EQ(0, Running(id + "-other"));
    }
    EXPECT_EQ(0, Running(id));
    {
        // The uuid before the job script, or the backup program itself.
        Sleeper before({"prog", id, "--jobscript", "/x.js"});
        Sleeper backup({"trovbackupvol", "--jobscript", "/opt/w/" + id + ".js"});
        EXPECT_EQ(0, Running(id));
    }
    {
        // Text that a shell would run stays text.
        std::string odd = id + "$(touch /tmp/trov-must-not-exist)";
        Sleeper job({"prog", "--jobscript=" + odd});
        EXPECT_EQ(1, Running(odd));
        EXPECT_FALSE(trovtest::Exists("/tmp/trov-must-not-exist"));
    }
    EXPECT_EQ(0, check_process_running(id.c_str(), nullptr));
}

namespace {

std::set<std::pair<dev_t, ino_t>> gSeen;
long long gBytes = 0;
int AddUsage(const char*, const struct stat* st, int, struct FTW*) {
    if (gSeen.insert({st->st_dev, st->st_ino}).second) gBytes += static_cast<long long>(st->st_blocks) * 512;
    return 0;
}

// Disk usage below path, summed from the allocated blocks of its entries.
long long DiskUsage(const std::string& path) {
    gSeen.clear();
    gBytes = 0;
    nftw(path.c_str(), AddUsage, 16, FTW_PHYS);
    return gBytes;
}

}  // namespace

TEST(GetFolderSize, LocalPathsOfAnyName) {
    TempDir dir;
    for (const std::string name : {"plain", "with space", "-starts-with-dash", "q\"uote$(touch x)"}) {
        std::string folder = dir / name;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << name;
        WriteFile(folder + "/data", std::string(100000, 'd'));
        WriteFile(folder + "/small", "x");
        long long expected = DiskUsage(folder);
        EXPECT_GT(expected, 100000);
        EXPECT_EQ(expected, GetFolderSize(folder.c_str(), 0)) << name;
    }
    EXPECT_FALSE(trovtest::Exists(dir / "x"));
    EXPECT_EQ(0, GetFolderSize((dir / "missing").c_str(), 0));
    EXPECT_EQ(0, GetFolderSize("", 0));
    EXPECT_EQ(0, GetFolderSize(nullptr, 0));
}

TEST(GetFolderSize, RemoteWithoutAConnectionIsZero) {
    TempDir dir;
    std::string log = dir / "rpc.log";
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger(log.c_str(), 0);
        CHILD_EXPECT(GetFolderSize(dir.path().c_str(), 1) == 0);  // switched off: no remote side
        zelsvc_enable("host", 7000, "node", "job", "server", nullptr);
        CHILD_EXPECT(zelsvc_enabled());
        CHILD_EXPECT(GetFolderSize(dir.path().c_str(), 1) == 0);
        CHILD_EXPECT(GetFolderSize(dir.path().c_str(), 0) > 0);  // rpc 0 stays local
        return 0;
    }));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(log).find("GetFolderSize: failed to execute du"));
}
