// The single-instance pid file, the cancel request and the volume locks,
// between real processes, on private /var/run and /tmp.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "isolated.h"
#include "trovcpp/unique_fd.h"
#include "trovtest.h"
#include "zelcmd.h"
#include "zellock.h"

namespace test_instance {

using trovtest::Exists;
using trovtest::ReadFile;

namespace {

constexpr const char* kName = "QMtrovbackupvol";
constexpr const char* kPidFile = "/var/run/QMtrovbackupvol.pid";

bool DirEmpty(const char* path) {
    DIR* d = opendir(path);
    if (!d) return false;
    int entries = 0;
    while (struct dirent* e = readdir(d)) entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
    return entries == 0;
}

}  // namespace

TEST(SingleInstance, SecondProcessGetsTheFirstOnesPid) {
    EXPECT_EQ(0, RunIsolated([] {
        Peer first([] { return IsProcessAlreadyRunning(kName) == 0 ? 'y' : 'n'; });
        CHILD_EXPECT(first.result() == 'y');
        CHILD_EXPECT(ReadFile(kPidFile) == std::to_string(first.pid()));
        CHILD_EXPECT(IsProcessAlreadyRunning(kName) == first.pid());
        CHILD_EXPECT(CheckRunningProcessAndCreateLock(kName, 0) == first.pid());
        CHILD_EXPECT(first.Finish() == 0);
        CHILD_EXPECT(IsProcessAlreadyRunning(kName) == 0);
        // Our own lock stays ours when asked again.
        CHILD_EXPECT(IsProcessAlreadyRunning(kName) == 0);
        CHILD_EXPECT(SendCancelRequest(kName) == 0);
        // A child of ours does not hold our lock (we are pid 1 here).
        Peer other([] { return IsProcessAlreadyRunning(kName) == 1 ? 'y' : 'n'; });
        CHILD_EXPECT(other.result() == 'y');
        // (Last: closing a descriptor of the file would end our lock.)
        CHILD_EXPECT(ReadFile(kPidFile) == "1");
        return 0;
    }));
}

TEST(SingleInstance, BadIdentifiersTouchNoFile) {
    EXPECT_EQ(0, RunIsolated([] {
        std::string longName(64, 'a');
        CHILD_EXPECT(CheckRunningProcessAndCreateLock("QM-trov", 1) == -3);
        CHILD_EXPECT(CheckRunningProcessAndCreateLock("../../etc/x", 1) == -3);
        CHILD_EXPECT(CheckRunningProcessAndCreateLock(longName.c_str(), 1) == -2);
        CHILD_EXPECT(CheckRunningProcessAndCreateLock(longName.substr(1).c_str(), 0) == 0);
        CHILD_EXPECT(CheckRunningProcessAndCreateLock("", 1) == -1);
        CHILD_EXPECT(CheckRunningProcessAndCreateLock(nullptr, 1) == -1);
        CHILD_EXPECT(SendCancelRequest("a b") == -3);
        CHILD_EXPECT(unlink(("/var/run/" + longName.substr(1) + ".pid").c_str()) == 0);
        CHILD_EXPECT(DirEmpty("/var/run"));
        return 0;
    }));
}

TEST(SingleInstance, LockedPidFileWithoutPidYetCountsAsRunning) {
    EXPECT_EQ(0, RunIsolated([] {
        // A first instance that has taken the lock and not yet written.
        Peer starting([] {
            int fd = open(kPidFile, O_RDWR | O_CREAT, 0644);
            return fd >= 0 && write_lock(fd, 0, 0) == 0 ? 'y' : 'n';
        });
        CHILD_EXPECT(starting.result() == 'y');
        CHILD_EXPECT(ReadFile(kPidFile).empty());
        CHILD_EXPECT(IsProcessAlreadyRunning(kName) == starting.pid());
        CHILD_EXPECT(ReadFile(kPidFile).empty());
        return 0;
    }));
}

TEST(SingleInstance, StalePidOfAnEarlierRunIsNotTakenForTheHolder) {
    EXPECT_EQ(0, RunIsolated([] {
        // The pid file still names a process of an earlier run (here a live
        // bystander) while a new instance holds the lock before its write.
        Peer bystander([] { return 'y'; }, [] {
            pause();
            return 0;
        });
        CHILD_EXPECT(bystander.result() == 'y');
        trovtest::WriteFile(kPidFile, std::to_string(bystander.pid()));
        Peer starting([] {
            int fd = open(kPidFile, O_RDWR);
            return fd >= 0 && write_lock(fd, 0, 0) == 0 ? 'y' : 'n';
        }, [] {
            pause();
            return 0;
        });
        // Neither peer outlives a failed check.
        trov::ScopeExit stopPeers([pids = std::vector<pid_t>{bystander.pid(), starting.pid()}] {
            for (pid_t pid : pids) {
                if (pid > 1) kill(pid, SIGKILL);
            }
        });
        CHILD_EXPECT(starting.result() == 'y');
        CHILD_EXPECT(IsProcessAlreadyRunning(kName) == starting.pid());
        CHILD_EXPECT(SendCancelRequest(kName) == starting.pid());
        CHILD_EXPECT(starting.Finish() == 128 + SIGUSR2);
        // The bystander got nothing.
        CHILD_EXPECT(kill(bystander.pid(), SIGTERM) == 0);
        CHILD_EXPECT(bystander.Finish() == 128 + SIGTERM);
        return 0;
    }));
}

TEST(CancelRequest, ReachesTheRunningProgramAndItsChildren) {
    EXPECT_EQ(0, RunIsolated([] {
        CHILD_EXPECT(SendCancelRequest(kName) == 0);  // nobody to cancel
        // The backup program's road: pid file, handler, then a long command.
        Peer job([] { return IsProcessAlreadyRunning(kName) == 0 && InstallSignalTCP4SIGUSR2() == 0 ? 'y' : 'n'; },
                 [] {
                     int rc = ExecuteCmdSilently("sleep 60 >/dev/null 2>&1");
                     return (rc == SIGKILL ? 1 : 0) + (IsSignalReceived() == 1 ? 2 : 0);
                 });
        CHILD_EXPECT(job.result() == 'y');
        pid_t pid = job.pid();
        job.Go();
        std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        while (ReadFile(children).empty()) usleep(1000);
        CHILD_EXPECT(SendCancelRequest(kName) == pid);
        CHILD_EXPECT(job.Finish() == 3);  // the command was killed, the flag is set
        return 0;
    }));
}

TEST(VolumeLock, HeldForTheJobAgainstOtherProcesses) {
    EXPECT_EQ(0, RunIsolated([] {
        struct stat dev;
        CHILD_EXPECT(stat("/dev/null", &dev) == 0);
        std::string lockFile = "/tmp/." + std::to_string(static_cast<long long>(dev.st_rdev));
        Peer job([] { return lock_volume("/dev/null") >= 0 ? 'y' : 'n'; });
        CHILD_EXPECT(job.result() == 'y');
        struct stat st;
        CHILD_EXPECT(lstat(lockFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0644);
        CHILD_EXPECT(lock_volume("/dev/null") == -2);
        Peer again([] { return lock_volume("/dev/null") == -2 ? 'y' : 'n'; });
        CHILD_EXPECT(again.result() == 'y');  // the first lock is still in place
        CHILD_EXPECT(job.Finish() == 0);
        int fd = lock_volume("/dev/null");
        CHILD_EXPECT(fd >= 0);
        unlock_volume(fd);
        unlock_volume(-1);
        CHILD_EXPECT(lock_volume("/dev/no-such-device") == -1);
        CHILD_EXPECT(lock_volume(nullptr) == -1);
        return 0;
    }));
}

}  // namespace test_instance
