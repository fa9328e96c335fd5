// Shared-memory status segments on a private /dev/shm: object names and
// modes, updates, the start stamp of the first reader, refusals, objects of
// another user, and the same segment read and written by the other build.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "trovtest.h"
#include "volumehd.h"
#include "zellog.h"

namespace test_volumehd {

namespace {

using trovtest::TempDir;

// Runs body with a fresh tmpfs on /dev/shm (private mount namespace) and the
// debug log at dir/debug.log.
int OnPrivateShm(const TempDir& dir, const std::function<int()>& body) {
    // The mount happens in a new mount namespace, so the host's /dev/shm is untouched; a failed
    // mount returns 90, which fails the caller's EXPECT_EQ(0, ...) with that distinct code.
    return trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return 90;
        // The log is reopened at dir/debug.log so the parent can read it after the namespace child
        // exits.
        CloseLogFile();
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        return body();
    });
}

int ModeOf(const std::string& path) {
    struct stat st;
    // Returns only the permission bits, or -1 when stat fails.
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

std::string Log(const TempDir& dir) { return trovtest::ReadFile(dir / "debug.log"); }

}  // namespace

class StatusSegments : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounting the private tmpfs needs root, so without it each test is skipped rather than
        // failing.
        if (!trovtest::IsRoot()) GTEST_SKIP() << "a private /dev/shm needs root";
    }
    TempDir dir_;
};

TEST_F(StatusSegments, NamesModesAndTheCreatorsClose) {
    EXPECT_EQ(0, OnPrivateShm(dir_, [&] {
        pvolhd hd = volhd_open("abc", "/dev/sda1", 1, 1, 1);
        CHILD_EXPECT(hd != nullptr);
        // Both objects must be mode 0600; in the volume object's name, after "volume-abc-", each
        // '/' of the volume path appears as '-'.
        for (const char* name : {"volume-abc", "volume-abc--dev-sda1"}) {
            CHILD_EXPECT(ModeOf(std::string("/dev/shm/") + name) == 0600);
        }
        struct stat st;
        CHILD_EXPECT(stat("/dev/shm/volume-abc--dev-sda1", &st) == 0 && st.st_size == 36);
        CHILD_EXPECT(stat("/dev/shm/volume-abc", &st) == 0 && st.st_size == 16);
        // Closing the creator's handle removes both objects, leaving /dev/shm empty; closing a
        // null handle returns -1.
        CHILD_EXPECT(volhd_close(hd) == 0);
        CHILD_EXPECT(trovtest::ShOutput("ls -A /dev/shm").empty());
        CHILD_EXPECT(volhd_close(nullptr) == -1);
        return 0;
    }));
}

TEST_F(StatusSegments, UpdatesAndReaders) {
    EXPECT_EQ(0, OnPrivateShm(dir_, [&] {
        pvolhd owner = volhd_open("job1", "/data", 1, 1, 1);
        CHILD_EXPECT(owner != nullptr);
        vol_status v = {};
        // Right after creation the start time is still 0.
        CHILD_EXPECT(volhd_get_vol_status(owner, &v) == 0 && v.start_time == 0);

        // The first reader stamps the start time, a later one keeps it.
        time_t before = time(nullptr);
        pvolhd reader = volhd_open("job1", "/data", 0, 1, 0);
        CHILD_EXPECT(reader != nullptr);
        CHILD_EXPECT(volhd_get_vol_status(owner, &v) == 0);
        UINT32 stamped = v.start_time;
        CHILD_EXPECT(stamped >= (UINT32)before && stamped <= (UINT32)time(nullptr));
        // Sleeping one second makes any later restamp differ, so the equality below shows that the
        // second reader kept the first stamp.
        sleep(1);
        pvolhd second = volhd_open("job1", "/data", 0, 1, 0);
        CHILD_EXPECT(volhd_get_vol_status(second, &v) == 0 && v.start_time == stamped);
        volhd_close(second);

        // An errnm of 5 is stored here; the next update passes errnm 0 and the stored 5 remains.
        CHILD_EXPECT(volhd_update(owner, 0, 0, 0, 5, 0, 0, -1) == 0);
        common_status c = {};
        CHILD_EXPECT(volhd_get_common_status(owner, &c) == 0);
        CHILD_EXPECT(c.stage == 0 && c.status == 0 && c.recovery == 0 && c.errnm == 5);
        CHILD_EXPECT(volhd_update(owner, 2, 3, 4, 0, 0, 0, -1) == 0);
        CHILD_EXPECT(volhd_get_job_stage(owner) == 2 && volhd_get_job_status(owner) == 3);
        CHILD_EXPECT(volhd_get_autorecoery_status(owner) == 4);
        CHILD_EXPECT(volhd_get_common_status(owner, &c) == 0 && c.errnm == 5);

        CHILD_EXPECT(volhd_update(reader, 0, 0, 0, 0, 1000, 100, -1) == 0);
        // processed_size accumulates (100 + 100 = 200), while a data_size of 0 leaves the stored
        // 1000.
        CHILD_EXPECT(volhd_update(reader, 0, 0, 0, 0, 0, 100, 1) == 0);
        CHILD_EXPECT(volhd_get_vol_status(owner, &v) == 0);
        CHILD_EXPECT(v.data_size == 1000 && v.processed_size == 200 && v.vol_inactive == 1);
        CHILD_EXPECT(v.vol_size == 0 && v.current_time >= stamped);

        // The reader has no job segment.
        CHILD_EXPECT(volhd_update(reader, 0, 7, 0, 0, 0, 0, -1) == -1);
        CHILD_EXPECT(volhd_get_job_stage(reader) == 0);
        memset(&c, 0x5a, sizeof c);
        // Such a handle returns 0 from volhd_get_common_status but leaves the buffer as it was, so
        // the 0x5a fill survives.
        CHILD_EXPECT(volhd_get_common_status(reader, &c) == 0 && c.stage == 0x5a5a5a5a);
        pvolhd jobOnly = volhd_open("job1", nullptr, 1, 0, 0);
        // A job-only handle refuses a nonzero data_size and accepts an update that leaves the
        // volume fields at 0.
        CHILD_EXPECT(volhd_update(jobOnly, 0, 0, 0, 0, 10, 0, -1) == -1);
        CHILD_EXPECT(volhd_update(jobOnly, 0, 0, 0, 0, 0, 0, -1) == 0);
        volhd_close(jobOnly);

        // A null handle gives -1 from each call here.
        CHILD_EXPECT(volhd_get_job_stage(nullptr) == -1);
        CHILD_EXPECT(volhd_get_common_status(nullptr, &c) == -1);
        CHILD_EXPECT(volhd_get_vol_status(nullptr, &v) == -1);
        CHILD_EXPECT(volhd_update(nullptr, 1, 0, 0, 0, 0, 0, -1) == -1);
        volhd_close(reader);
        volhd_close(owner);
        return 0;
    }));
    std::string log = Log(dir_);
    EXPECT_NE(std::string::npos, log.find("Common shm handle is invalid.\n"));
    EXPECT_NE(std::string::npos, log.find("Volume shm handle is invalid.\n"));
}

TEST_F(StatusSegments, Refusals) {
    EXPECT_EQ(0, OnPrivateShm(dir_, [&] {
        CHILD_EXPECT(volhd_open(nullptr, "/a", 1, 1, 1) == nullptr);
        CHILD_EXPECT(volhd_open("u", nullptr, 0, 1, 1) == nullptr);
        CHILD_EXPECT(volhd_open("u", "/a", 0, 0, 1) == nullptr);
        // A 5000-character uuid or volume name is refused, and the emptiness check below shows no
        // object was left behind.
        std::string huge(5000, 'u');
        CHILD_EXPECT(volhd_open(huge.c_str(), nullptr, 1, 0, 1) == nullptr);
        CHILD_EXPECT(volhd_open("u", huge.c_str(), 1, 1, 1) == nullptr);
        // Creation flag 0 opens only existing objects, so an unknown uuid fails with ENOENT.
        CHILD_EXPECT(volhd_open("nobody-made-it", "/a", 1, 1, 0) == nullptr);
        CHILD_EXPECT(trovtest::ShOutput("ls -A /dev/shm").empty());

        shmd* sd = shmd_open("plain", 64, 1);
        CHILD_EXPECT(sd != nullptr);
        char buf[64] = "0123456789";
        // Writing 4 bytes at offset 60 ends exactly at 64 and succeeds; at offset 61 it would end
        // at 65 and fails.
        CHILD_EXPECT(shmd_set(sd, 60, buf, 4) == 0);
        CHILD_EXPECT(shmd_set(sd, 61, buf, 4) == -1);
        // 0xFFFFFFF0 + 0x20 exceeds 32 bits and wraps to 0x10; the call must still fail.
        CHILD_EXPECT(shmd_get(sd, 0xFFFFFFF0u, buf, 0x20) == -1);
        CHILD_EXPECT(shmd_get(sd, 60, buf + 20, 4) == 0 && memcmp(buf + 20, "0123", 4) == 0);
        CHILD_EXPECT(shmd_set(nullptr, 0, buf, 1) == -1);
        // Unlike volhd_close, closing a null shmd returns 0.
        CHILD_EXPECT(shmd_close(sd) == 0 && shmd_close(nullptr) == 0);

        // An object another user made is not used.
        CHILD_EXPECT(trovtest::Sh("touch /dev/shm/volume-planted && chown 65534 /dev/shm/volume-planted") == 0);
        CHILD_EXPECT(volhd_open("planted", nullptr, 1, 0, 0) == nullptr);
        // The planted object is refused whether the open creates or not.
        CHILD_EXPECT(volhd_open("planted", nullptr, 1, 0, 1) == nullptr);
        return 0;
    }));
    std::string log = Log(dir_);
    EXPECT_NE(std::string::npos, log.find("Invlid input parameter.\n"));
    EXPECT_NE(std::string::npos, log.find("shm_open failed:No such file or directory(2)\n"));
    EXPECT_NE(std::string::npos, log.find("Sem fd is invalid.\n"));
    EXPECT_NE(std::string::npos, log.find("belongs to another user, not used"));
}

TEST_F(StatusSegments, TheLockExcludesOtherProcessesAndDiesWithItsHolder) {
    EXPECT_EQ(0, OnPrivateShm(dir_, [&] {
        pvolhd hd = volhd_open("locked", "/v", 1, 1, 1);
        CHILD_EXPECT(hd != nullptr);
        // Another process holds the volume segment's lock for a second.
        int fd = open("/dev/shm/volume-locked--v", O_RDWR);
        int ready[2];
        CHILD_EXPECT(fd >= 0 && pipe(ready) == 0);
        pid_t holder = fork();
        if (holder == 0) {
            // The holder takes an exclusive flock on the volume object and signals on the pipe, so
            // timing starts only once the lock is held.
            flock(fd, LOCK_EX);
            if (write(ready[1], "l", 1) != 1) _exit(1);
            sleep(1);
            _exit(0);  // the lock goes with the process
        }
        // The parent's copy of fd is closed; the lock stays with the holder's descriptor until it
        // exits.
        close(fd);
        char c;
        CHILD_EXPECT(read(ready[0], &c, 1) == 1);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        CHILD_EXPECT(volhd_update(hd, 0, 0, 0, 0, 0, 5, -1) == 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // The update must have waited at least 500 ms, which leaves slack below the holder's
        // one-second sleep.
        CHILD_EXPECT((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000 >= 500);
        vol_status v = {};
        CHILD_EXPECT(volhd_get_vol_status(hd, &v) == 0 && v.processed_size == 5);
        int status = 0;
        waitpid(holder, &status, 0);
        // A job segment is locked apart from the volume segment.
        CHILD_EXPECT(volhd_update(hd, 1, 0, 0, 0, 0, 0, -1) == 0);
        volhd_close(hd);
        return 0;
    }));
}

// The same segments between the i386 and the x86-64 build: this build
// creates and writes, the other build's peer reads and writes back.
TEST_F(StatusSegments, SharedWithTheOtherBuild) {
    // A 4-byte pointer means this is the i386 build, so the peer comes from the 64-bit build, and
    // the reverse.
    std::string other = trovtest::SourceDir() + (sizeof(void*) == 4 ? "/build" : "/build-i386") + "/tests/volhd_peer";
    if (access(other.c_str(), X_OK) != 0) GTEST_SKIP() << "no other build's peer at " << other;
    std::string seen = dir_ / "seen";
    EXPECT_EQ(0, OnPrivateShm(dir_, [&] {
        pvolhd hd = volhd_open("4f3c-job", "/mnt/vol", 1, 1, 1);
        CHILD_EXPECT(hd != nullptr);
        // data_size and processed_size exceed 32 bits, so matching values show that the 64-bit
        // fields line up in both builds.
        CHILD_EXPECT(volhd_update(hd, 1, 2, 3, 4, 6000000000ULL, 7000000000ULL, 0) == 0);
        vol_status before = {};
        volhd_get_vol_status(hd, &before);
        // The peer runs through the shell with a 30 s limit, and its printed line goes to seen.
        CHILD_EXPECT(trovtest::Sh("timeout 30 '" + other + "' 4f3c-job /mnt/vol > '" + seen + "'") == 0);
        common_status c = {};
        vol_status v = {};
        CHILD_EXPECT(volhd_get_common_status(hd, &c) == 0 && volhd_get_vol_status(hd, &v) == 0);
        CHILD_EXPECT(c.stage == 7 && c.status == 8 && c.recovery == 9 && c.errnm == 10);
        // processed_size is the 7000000000 written here plus the peer's 123.
        CHILD_EXPECT(v.data_size == 5000000000ULL && v.processed_size == 7000000123ULL && v.vol_inactive == 1);
        CHILD_EXPECT(v.start_time != 0 && v.current_time >= before.current_time);
        volhd_close(hd);
        return 0;
    }));
    // The peer's line is parsed only after the namespace child has ended.
    std::istringstream in(trovtest::ReadFile(seen));
    long long stage, status, recovery, errnm, volSize, data, processed, start, current, inactive;
    in >> stage >> status >> recovery >> errnm >> volSize >> data >> processed >> start >> current >> inactive;
    ASSERT_FALSE(in.fail()) << trovtest::ReadFile(seen);
    EXPECT_EQ(1, stage);
    EXPECT_EQ(4, errnm);
    // vol_size was never set by either side.
    EXPECT_EQ(0, volSize);
    EXPECT_EQ(6000000000LL, data);
    EXPECT_EQ(7000000000LL, processed);
    EXPECT_NE(0, start);  // stamped by the peer as the first reader
    EXPECT_NE(0, current);
    EXPECT_EQ(0, inactive);
}

}  // namespace test_volumehd
