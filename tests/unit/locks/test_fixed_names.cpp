// Volume lock files in /tmp: whatever another user planted at a lock file's
// name is set aside (never followed, opened or written into, and never a
// reason for the job to fail), the lock is made anew and still keeps a
// second process out. The same for the directory "logs" in /tmp (the work
// directory when none is configured), where root makes the job's activity
// log and job result. On a private /tmp and /run of the test's own, also
// where renames take no flags (as on NFS).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "hostilenodes.h"
#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zellock.h"
#include "zellog.h"

namespace test_fixed_names {

namespace {

using trovtest::Peer;
using trovtest::ReadFile;

constexpr uid_t kOther = 4321;

// Runs body in new mount and pid namespaces over a fresh /tmp (sticky,
// writable by all) and /run.
int OnPrivateTmp(const std::function<int()>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWPID, [&]() -> int {
        trovtest::MountTmpfsKeepingTrees("/tmp", "mode=1777");
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 90;
        ZELInitLogger("/tmp/debug.log", 3);
        return body();
    });
}

std::string LockFileOf(const char* device) {
    struct stat st;
    stat(device, &st);
    return "/tmp/." + std::to_string(static_cast<long long>(st.st_rdev));
}

struct Row {
    const char* name;
    std::function<void(const std::string& lockFile)> plant;
    bool renameWithoutFlags = false;
};

// What must never change: the file a planted link or second name leads to.
constexpr char kVictim[] = "/tmp/victim";
constexpr char kVictimText[] = "precious\n";

const Row kRows[] = {
    {"LinkToAFile", [](const std::string& f) { symlink(kVictim, f.c_str()); }},
    {"LinkToANameNotYetThere", [](const std::string& f) { symlink("/tmp/not-yet", f.c_str()); }},
    {"Fifo",
     [](const std::string& f) {
         mkfifo(f.c_str(), 0666);
         chown(f.c_str(), kOther, kOther);
     }},
    {"EmptyFileOfAnotherUser",
     [](const std::string& f) {
         trovtest::WriteFile(f, "");
         chown(f.c_str(), kOther, kOther);
     }},
    {"SecondNameOfARootFile", [](const std::string& f) { link(kVictim, f.c_str()); }},
    {"DirectoryOfAnotherUser",
     [](const std::string& f) {
         mkdir(f.c_str(), 0755);
         trovtest::WriteFile(f + "/inside", "theirs");
         chown(f.c_str(), kOther, kOther);
     }},
    {"DirectoryOfAnotherUserWhereRenameTakesNoFlags",
     [](const std::string& f) {
         mkdir(f.c_str(), 0755);
         trovtest::WriteFile(f + "/inside", "theirs");
         chown(f.c_str(), kOther, kOther);
     },
     true},
    {"DeviceNode", [](const std::string& f) { trovtest::MakeCharDevice(f); }},
};

class PlantedLockFile : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for its namespaces";
    }
};

TEST_P(PlantedLockFile, IsSetAsideAndTheLockStillKeepsASecondProcessOut) {
    const Row& row = GetParam();
    EXPECT_EQ(0, OnPrivateTmp([&] {
        const std::string lockFile = LockFileOf("/dev/null");
        trovtest::WriteFile(kVictim, kVictimText);
        trov::PlayRenameWithoutFlags(row.renameWithoutFlags);
        row.plant(lockFile);
        struct stat planted;
        CHILD_EXPECT(lstat(lockFile.c_str(), &planted) == 0);
        trovtest::WriteOpenWatch watch(lockFile);
        CHILD_EXPECT(watch.ok());

        Peer job([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
        CHILD_EXPECT(job.result() == 'y');
        struct stat st;
        CHILD_EXPECT(lstat(lockFile.c_str(), &st) == 0);
        CHILD_EXPECT(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 0777) == 0644);
        CHILD_EXPECT(st.st_ino != planted.st_ino);
        CHILD_EXPECT(ReadFile(kVictim) == kVictimText);
        CHILD_EXPECT(!trovtest::Exists("/tmp/not-yet"));
        CHILD_EXPECT(ReadFile("/tmp/debug.log").find("not a file of ours: set aside") != std::string::npos);
        CHILD_EXPECT(!watch.OpenedForWriting());
        if (S_ISDIR(planted.st_mode)) CHILD_EXPECT(trovtest::ShOutput("cat " + lockFile + ".aside.*/inside") == "theirs");
        // A second root process of the product is still kept out.
        Peer second([] { return lock_volume("/dev/null") == -2 ? 'y' : 'n'; });
        CHILD_EXPECT(second.result() == 'y');
        CHILD_EXPECT(job.Finish() == 0);
        Peer after([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
        CHILD_EXPECT(after.result() == 'y');
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedLockFile, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Two processes that find the same planted file at once: one of them holds
// the lock, the other is told it is held, and neither removes the other's
// new file.
TEST(PlantedLockFileRace, OneLockHolderOnly) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for its namespaces";
    EXPECT_EQ(0, OnPrivateTmp([] {
        const std::string lockFile = LockFileOf("/dev/null");
        for (int round = 0; round < 20; ++round) {
            unlink(lockFile.c_str());
            trovtest::WriteFile(lockFile, "");
            CHILD_EXPECT(chown(lockFile.c_str(), kOther, kOther) == 0);
            Peer a([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
            Peer b([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
            CHILD_EXPECT((a.result() == 'y') + (b.result() == 'y') == 1);
            Peer third([] { return lock_volume("/dev/null") == -2 ? 'y' : 'n'; });
            CHILD_EXPECT(third.result() == 'y');
        }
        return 0;
    }));
}

// The helper on its own: a file of ours is used as it is; a read-write
// open of a planted entry never blocks or follows.
TEST(OwnFileAt, UsesOwnFilesAndNeverFollows) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for its namespaces";
    EXPECT_EQ(0, OnPrivateTmp([] {
        trovtest::WriteFile("/tmp/mine", "kept");
        struct stat before, after;
        CHILD_EXPECT(stat("/tmp/mine", &before) == 0);
        int fd = trov::OpenOwnFileAt(AT_FDCWD, "/tmp/mine", O_RDWR, 0600);
        CHILD_EXPECT(fd >= 0 && fstat(fd, &after) == 0 && after.st_ino == before.st_ino);
        close(fd);
        CHILD_EXPECT(ReadFile("/tmp/mine") == "kept");
        CHILD_EXPECT(mkfifo("/tmp/pipe", 0666) == 0);
        fd = trov::OpenOwnFileAt(AT_FDCWD, "/tmp/pipe", O_RDWR, 0600);
        CHILD_EXPECT(fd >= 0 && fstat(fd, &after) == 0 && S_ISREG(after.st_mode) && (after.st_mode & 0777) == 0600);
        close(fd);
        return 0;
    }));
}

// The directory "logs" in /tmp, planted before root's job makes its files
// there: never followed, another user's or one that others can write to set
// aside (with what it holds), and made anew as root's own that only root
// can write to; a directory of ours is used as it is.
struct LogsRow {
    const char* name;
    std::function<void()> plant;
    const char* said;  // what the set-aside says; null: nothing set aside
    bool renameWithoutFlags = false;
};

const LogsRow kLogsRows[] = {
    {"LinkToADirectoryElsewhere", [] { symlink("/tmp/elsewhere", "/tmp/logs"); }, "/tmp/logs was a symbolic link"},
    {"DirectoryOfAnotherUser",
     [] {
         mkdir("/tmp/logs", 0755);
         trovtest::WriteFile("/tmp/logs/linuxtrovjobres", "forged");
         chown("/tmp/logs", kOther, kOther);
     },
     "/tmp/logs was a directory of user 4321"},
    {"DirectoryOfAnotherUserWhereRenameTakesNoFlags",
     [] {
         mkdir("/tmp/logs", 0755);
         trovtest::WriteFile("/tmp/logs/linuxtrovjobres", "forged");
         chown("/tmp/logs", kOther, kOther);
     },
     "/tmp/logs was a directory of user 4321", true},
    {"RootDirectoryOthersCanWriteTo",
     [] {
         mkdir("/tmp/logs", 0777);
         chmod("/tmp/logs", 0777);
         trovtest::WriteFile("/tmp/logs/linuxtrovjobres", "forged");
     },
     "/tmp/logs was a directory others can write to"},
    {"Fifo", [] { mkfifo("/tmp/logs", 0666); }, "/tmp/logs was a FIFO"},
    {"OwnDirectory",
     [] {
         mkdir("/tmp/logs", 0755);
         trovtest::WriteFile("/tmp/logs/kept", "ours");
     },
     nullptr},
};

class PlantedWorkLogs : public ::testing::TestWithParam<LogsRow> {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for its namespaces";
    }
};

TEST_P(PlantedWorkLogs, AreNeverUsedAndRootsOwnDirectoryIsMade) {
    const LogsRow& row = GetParam();
    EXPECT_EQ(0, OnPrivateTmp([&] {
        CHILD_EXPECT(mkdir("/tmp/elsewhere", 0755) == 0);
        trov::PlayRenameWithoutFlags(row.renameWithoutFlags);
        row.plant();
        struct stat planted;
        CHILD_EXPECT(lstat("/tmp/logs", &planted) == 0);
        trov::UniqueFd tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string said;
        trov::UniqueFd logs(trov::OpenOwnDirectoryAt(tmp.get(), "logs", 0755, &said));
        CHILD_EXPECT(logs);
        struct stat st, opened;
        CHILD_EXPECT(lstat("/tmp/logs", &st) == 0 && fstat(logs.get(), &opened) == 0);
        CHILD_EXPECT(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
        CHILD_EXPECT(st.st_ino == opened.st_ino);
        CHILD_EXPECT(said == (row.said ? row.said : ""));
        CHILD_EXPECT(trovtest::ShOutput("ls -A /tmp/elsewhere") == "");
        if (!row.said) {
            CHILD_EXPECT(st.st_ino == planted.st_ino && ReadFile("/tmp/logs/kept") == "ours");
        } else {
            CHILD_EXPECT(st.st_ino != planted.st_ino && trovtest::ShOutput("ls -A /tmp/logs") == "");
        }
        // Another user's directory is kept aside with what it holds.
        if (S_ISDIR(planted.st_mode) && row.said) {
            CHILD_EXPECT(trovtest::ShOutput("cat /tmp/logs.aside.*/linuxtrovjobres") == "forged");
        }
        return 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedWorkLogs, ::testing::ValuesIn(kLogsRows),
                         [](const ::testing::TestParamInfo<LogsRow>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_fixed_names
