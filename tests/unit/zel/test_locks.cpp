// The lock library: destination writing lock and node backup lock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QZLckWrapper.h"
#include "zeltest.h"

namespace {

WRITING_LCK_INFO Holder(uint32_t pid, const char* node) {
    WRITING_LCK_INFO info{};
    info.dwProcess = pid;
    for (size_t i = 0; node[i] && i < 259; ++i) info.szNode[i] = static_cast<UINT16>(node[i]);
    return info;
}

std::string NodeOf(const WRITING_LCK_INFO& info) {
    std::string out;
    for (size_t i = 0; i < 260 && info.szNode[i]; ++i) out += static_cast<char>(info.szNode[i]);
    return out;
}

TEST(Locks, WritingLockNamesItsHolderAndEndsWithItsHandle) {
    trovtest::TempDir dir;
    QZLCKHANDLE first = nullptr, second = nullptr;
    WRITING_LCK_INFO mine = Holder(static_cast<uint32_t>(getpid()), "alpha");
    ASSERT_EQ(0, QZWritingDestinationBegin(dir.path().c_str(), &first, &mine));
    ASSERT_NE(nullptr, first);
    // Another holder (another handle, even in this process) is refused and
    // learns who holds it.
    WRITING_LCK_INFO other = Holder(4242, "beta");
    EXPECT_EQ(QZ_LCK_HELD, QZWritingDestinationBegin(dir.path().c_str(), &second, &other));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), other.dwProcess);
    EXPECT_EQ("alpha", NodeOf(other));
    EXPECT_EQ(0, QZWritingDestinationEnd(&first));
    EXPECT_EQ(nullptr, first);
    other = Holder(4242, "beta");
    EXPECT_EQ(0, QZWritingDestinationBegin(dir.path().c_str(), &second, &other));
    EXPECT_EQ(0, QZWritingDestinationEnd(&second));
    EXPECT_EQ(0, QZWritingDestinationEnd(&second));  // nothing to release
    EXPECT_EQ(0, QZWritingDestinationEnd(nullptr));
    EXPECT_NE(0, QZWritingDestinationBegin((dir / "missing").c_str(), &second, &other));
}

TEST(Locks, ALockEndsWithItsProcess) {
    trovtest::TempDir dir;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QZLCKHANDLE h = nullptr;
        WRITING_LCK_INFO me = Holder(static_cast<uint32_t>(getpid()), "child");
        int rc = QZWritingDestinationBegin(dir.path().c_str(), &h, &me);
        (void)!write(ready[1], &rc, sizeof rc);
        pause();
        _exit(0);
    }
    int rc = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof rc), read(ready[0], &rc, sizeof rc));
    ASSERT_EQ(0, rc);
    QZLCKHANDLE h = nullptr;
    WRITING_LCK_INFO info = Holder(1, "parent");
    EXPECT_EQ(QZ_LCK_HELD, QZWritingDestinationBegin(dir.path().c_str(), &h, &info));
    EXPECT_EQ(static_cast<uint32_t>(child), info.dwProcess);
    EXPECT_EQ("child", NodeOf(info));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    info = Holder(1, "parent");
    EXPECT_EQ(0, QZWritingDestinationBegin(dir.path().c_str(), &h, &info));
    QZWritingDestinationEnd(&h);
    close(ready[0]);
    close(ready[1]);
}

TEST(Locks, BackupLockAndNodeDeletionExcludeEachOther) {
    trovtest::TempDir dir;
    QZLCKHANDLE deletion = nullptr, backup = nullptr, again = nullptr;
    ASSERT_EQ(0, KelvoNodeDeleteLock(dir.path().c_str(), &deletion));
    EXPECT_EQ(QZ_LCK_NODE_DELETING, KelvoBackupLock(dir.path().c_str(), 4, &backup));
    EXPECT_EQ(nullptr, backup);
    EXPECT_EQ(0, RestoreUnlock(deletion));
    ASSERT_EQ(0, KelvoBackupLock(dir.path().c_str(), 4, &backup));
    EXPECT_EQ(QZ_LCK_HELD, KelvoNodeDeleteLock(dir.path().c_str(), &deletion));
    ASSERT_EQ(0, KelvoBackupLock(dir.path().c_str(), 4, &again));  // backups share a session
    EXPECT_EQ(0, RestoreUnlock(backup));
    EXPECT_EQ(0, RestoreUnlock(again));
    EXPECT_EQ(0, RestoreUnlock(nullptr));
    EXPECT_EQ(0, KelvoNodeDeleteLock(dir.path().c_str(), &deletion));
    RestoreUnlock(deletion);
    EXPECT_NE(0, KelvoBackupLock(dir.path().c_str(), 0, &backup));
    EXPECT_NE(0, KelvoBackupLock((dir / "missing").c_str(), 2, &backup));
}

}  // namespace
