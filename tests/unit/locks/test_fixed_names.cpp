// Volume lock files in /tmp: whatever another user planted at a lock file's
// name is set aside (never followed, opened or written into, and never a
// reason for the job to fail), the lock is made anew and still keeps a
// second process out. On a private /tmp and /run of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "trovcpp/own_file.h"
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
        row.plant(lockFile);
        struct stat planted;
        CHILD_EXPECT(lstat(lockFile.c_str(), &planted) == 0);

        Peer job([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
        CHILD_EXPECT(job.result() == 'y');
        struct stat st;
        CHILD_EXPECT(lstat(lockFile.c_str(), &st) == 0);
        CHILD_EXPECT(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 0777) == 0644);
        CHILD_EXPECT(st.st_ino != planted.st_ino);
        CHILD_EXPECT(ReadFile(kVictim) == kVictimText);
        CHILD_EXPECT(!trovtest::Exists("/tmp/not-yet"));
        CHILD_EXPECT(ReadFile("/tmp/debug.log").find("not a file of ours: set aside") != std::string::npos);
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

}  // namespace

}  // namespace test_fixed_names
