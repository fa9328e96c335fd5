// The job monitor: layout across the builds, a fresh segment for every job,
// read-only for everybody but its writer. Each test runs in an IPC namespace
// of its own (root).
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <list>
#include <string>

#include "jobmonitor.h"
#include "logsandbox.h"
#include "monitor_layout.h"
#include "trovbackupvol.h"
#include "trovtest.h"
#include "zelshm.h"

namespace test_jobmonitor {

using namespace monitortest;

// Initialising this namespace-scope constant runs the registration during static initialisation,
// so the log sandbox is in place before any test of the file starts.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// The tests create and look up segments under this key directly. They rely on init_share_memory
// using the same key: a leftover made here is what it must replace, and the unprivileged reader
// finds the job's segment by it.
const key_t kKey = static_cast<key_t>(0xED90F76B);

// With otherBuild false this is this build's own peer. Otherwise it points at the build of the
// other word size, under the source directory: a 32-bit test (pointer size 4) looks in /build, and
// a 64-bit one looks in /build-i386.
std::string Peer(bool otherBuild) {
    const std::string own = MONITOR_PEER;
    if (!otherBuild) return own;
    const bool i386 = sizeof(void*) == 4;
    return trovtest::SourceDir() + (i386 ? "/build" : "/build-i386") + "/tests/monitor_peer";
}

// Runs body (a CHILD_EXPECT style function) in a new IPC namespace.
int InIpcNamespace(const std::function<int()>& body) { return trovtest::RunInNamespaces(CLONE_NEWIPC, body); }

// Builds n value-initialised mount entries numbered from 0: /mnt/v<i>, /dev/sd<i>, ext4. For
// example, Volumes(257) ends with /mnt/v256, which lets a test see whether that 257th entry was
// dropped.
std::list<_MountedDevices> Volumes(int n) {
    std::list<_MountedDevices> list;
    for (int i = 0; i < n; ++i) {
        _MountedDevices dev{};
        snprintf(dev.mountPoint, sizeof dev.mountPoint, "/mnt/v%d", i);
        snprintf(dev.fsType, sizeof dev.fsType, "ext4");
        snprintf(dev.deviceName, sizeof dev.deviceName, "/dev/sd%d", i);
        list.push_back(dev);
    }
    return list;
}

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Returns true when no byte is set; with n of 0 it returns true.
bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i]) return false;
    }
    return true;
}

}  // namespace

class JobMonitorTest : public ::testing::Test {
protected:
    // Skipping here covers every test of the fixture, since each one needs to create an IPC
    // namespace.
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for an IPC namespace";
    }
};

// The writer of one build fills every field, the reader of a build reads
// every field by its offset; with the other build's peer when it is built.
TEST_F(JobMonitorTest, EveryFieldReadsTheSameInBothBuilds) {
    // The reference text is the dump of the image the layout header expects for kMaxVolumes
    // entries, and every writer/reader pair must reproduce it line for line.
    const std::string expected = Dump(ExpectedImage(kMaxVolumes).data(), kMaxVolumes);
    // The same-build pair always runs. Cross pairs run only when the other build's peer is
    // executable, and they run in both directions so each build's writer is read by the other's
    // reader.
    std::vector<std::pair<std::string, std::string>> pairs = {{Peer(false), Peer(false)}};
    if (access(Peer(true).c_str(), X_OK) == 0) {
        pairs.push_back({Peer(false), Peer(true)});
        pairs.push_back({Peer(true), Peer(false)});
    } else {
        fprintf(stderr, "no other build's peer at %s: this build only\n", Peer(true).c_str());
    }
    for (const auto& [writer, reader] : pairs) {
        SCOPED_TRACE(writer + " -> " + reader);
        std::string dump;
        const int rc = InIpcNamespace([&] {
            // Writer and reader run one after the other inside the same namespace, so the filled
            // segment outlives the writer process until the dump reads it. The single quotes keep
            // a source path with spaces intact for the shell.
            if (trovtest::Sh("'" + writer + "' fill 256 >/dev/null") != 0) return 1;
            const std::string out = trovtest::ShOutput("'" + reader + "' dump 256");
            if (out != expected) {
                // The first lines that differ.
                const auto got = trovtest::SplitLines(out), want = trovtest::SplitLines(expected);
                int shown = 0;
                for (size_t i = 0; i < std::max(got.size(), want.size()) && shown < 10; ++i) {
                    const std::string g = i < got.size() ? got[i] : "<none>", w = i < want.size() ? want[i] : "<none>";
                    if (g != w) fprintf(stderr, "got  %s\nwant %s\n", g.c_str(), w.c_str()), ++shown;
                }
                // Return code 1 means the writer failed and 2 means the dump differed, so the
                // EXPECT_EQ below shows which step broke.
                return 2;
            }
            return 0;
        });
        EXPECT_EQ(0, rc);
    }
}

// A segment an earlier run left (filled with 0xAA) gives way to a zero-filled
// one of mode 0644: what initialisation does not write reads zero.
TEST_F(JobMonitorTest, EveryJobStartsFromAZeroFilledSegment) {
    EXPECT_EQ(0, InIpcNamespace([] {
        // Makes a stale segment under the same key and size, with mode 0666 and every byte set to
        // 0xAA. Any byte the job fails to write, or inherits, would then read nonzero.
        const int old = shmget(kKey, RECOVERYPOINT_MONITOR_SIZE, IPC_CREAT | 0666);
        CHILD_EXPECT(old >= 0);
        void* p = shmat(old, nullptr, 0);
        CHILD_EXPECT(p != reinterpret_cast<void*>(-1));
        memset(p, 0xAA, RECOVERYPOINT_MONITOR_SIZE);
        shmdt(p);

        const int id = init_share_memory();
        CHILD_EXPECT(id >= 0);
        struct shmid_ds ds = {};
        CHILD_EXPECT(shmctl(id, IPC_STAT, &ds) == 0);
        // The new segment must have mode 0644 instead of the leftover's 0666, so it cannot be the
        // old one reused.
        CHILD_EXPECT((ds.shm_perm.mode & 0777) == 0644);
        CHILD_EXPECT(ds.shm_segsz == RECOVERYPOINT_MONITOR_SIZE);
        ZELHandleStruct handle{};
        snprintf(handle.rootPath, sizeof handle.rootPath, "/dest");
        ZELRecoveryPointDef rp{};
        auto volumes = Volumes(1);
        // Sets up one volume, destination "/dest" and estimated size 77. The status 5 and phase 9
        // checked below are compared as the constants this call stores.
        CHILD_EXPECT(init_recovery_monitor(&handle, volumes, rp, 77) == 0);
        const RECOVERYPOINT_MONITOR* m = pRecoveryPointMonitor;
        CHILD_EXPECT(m != nullptr);
        CHILD_EXPECT(m->usJobStatus == 5 && m->vol_num == 1 && m->job_monitor.ulJobPhase == 9);
        CHILD_EXPECT(m->ullEstimatedSessionSize == 77);
        CHILD_EXPECT(strcmp(m->vol_image[0].volumeName, "/mnt/v0") == 0);
        CHILD_EXPECT(strcmp(m->destination, "/dest") == 0);
        const unsigned char* b = Bytes(m);
        // Had the 0xAA segment been reused, each of these ranges would still hold 0xAA bytes.
        CHILD_EXPECT(AllZero(b + 4245882, RECOVERYPOINT_MONITOR_SIZE - 4245882));  // written bytes, statistics
        CHILD_EXPECT(AllZero(b + 8822, 512));                                        // reserve
        CHILD_EXPECT(AllZero(b + kVolumeBase + kVolumeSize, kVolumeSize * 255));     // entries 1-255
        CHILD_EXPECT(AllZero(b + kVolumeBase + 8323, kVolumeSize - 8323));           // entry 0's rest
        CHILD_EXPECT(m->job_monitor.ulXferBytesDisk == 0 && m->ulRPProcessed_data == 0);
        DetachSHM(pRecoveryPointMonitor);
        // After the detach and destroy, attaching by key and size must fail, which shows the
        // segment was removed and not merely detached.
        destory_share_memory(id);
        CHILD_EXPECT(AttachSHM(RECOVERYPOINT_MONITOR_SIZE, 0) == nullptr);
        return 0;
    }));
}

TEST_F(JobMonitorTest, ASmallerLeftoverIsReplaced) {
    EXPECT_EQ(0, InIpcNamespace([] {
        // A 4096-byte leftover is too small for the monitor, so a shmget asking for the full size
        // on it would fail. init_share_memory must end up with a full-size segment that reads all
        // zero.
        CHILD_EXPECT(shmget(kKey, 4096, IPC_CREAT | 0666) >= 0);
        const int id = init_share_memory();
        CHILD_EXPECT(id >= 0);
        struct shmid_ds ds = {};
        CHILD_EXPECT(shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz == RECOVERYPOINT_MONITOR_SIZE);
        void* p = AttachSHM(RECOVERYPOINT_MONITOR_SIZE, 0);
        CHILD_EXPECT(p != nullptr && AllZero(Bytes(p), RECOVERYPOINT_MONITOR_SIZE));
        DetachSHM(p);
        destory_share_memory(id);
        return 0;
    }));
}

// Only the first 256 volumes are listed; nothing is written past the table.
TEST_F(JobMonitorTest, MoreThan256VolumesListTheFirst256) {
    EXPECT_EQ(0, InIpcNamespace([] {
        const int id = init_share_memory();
        CHILD_EXPECT(id >= 0);
        ZELHandleStruct handle{};
        ZELRecoveryPointDef rp{};
        auto volumes = Volumes(257);
        // With 257 volumes, vol_num stops at 256 and entry 255 holds /mnt/v255 and /dev/sd255. The
        // tail check shows the 257th entry landed nowhere past the table.
        CHILD_EXPECT(init_recovery_monitor(&handle, volumes, rp, 0) == 0);
        const RECOVERYPOINT_MONITOR* m = pRecoveryPointMonitor;
        CHILD_EXPECT(m->vol_num == 256);
        CHILD_EXPECT(strcmp(m->vol_image[255].volumeName, "/mnt/v255") == 0);
        CHILD_EXPECT(strcmp(m->vol_image[255].volumeDevice, "/dev/sd255") == 0);
        CHILD_EXPECT(AllZero(Bytes(m) + 4245882, RECOVERYPOINT_MONITOR_SIZE - 4245882));
        DetachSHM(pRecoveryPointMonitor);
        destory_share_memory(id);
        return 0;
    }));
}

// Another user reads the segment but can neither ask for write access nor
// attach it for writing.
TEST_F(JobMonitorTest, OtherUsersAttachItReadOnly) {
    EXPECT_EQ(0, InIpcNamespace([] {
        const int id = init_share_memory();
        CHILD_EXPECT(id >= 0);
        ZELHandleStruct handle{};
        ZELRecoveryPointDef rp{};
        auto volumes = Volumes(1);
        CHILD_EXPECT(init_recovery_monitor(&handle, volumes, rp, 0) == 0);
        const int reader = trovtest::RunInChild([] {
            // The group is dropped before the user, because after setuid the process could no
            // longer change its group. The code 90 tells a failed drop apart from a failed
            // expectation.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
            errno = 0;
            // Asking shmget for 0666, which includes write, is refused because the segment grants
            // others read only. A zero flag just looks the segment up.
            CHILD_EXPECT(shmget(kKey, RECOVERYPOINT_MONITOR_SIZE, 0666) < 0 && errno == EACCES);
            const int found = shmget(kKey, RECOVERYPOINT_MONITOR_SIZE, 0);
            CHILD_EXPECT(found >= 0);
            // An attach without SHM_RDONLY asks for write access and fails with EACCES. A
            // read-only attach succeeds and sees the status the writer stored.
            CHILD_EXPECT(shmat(found, nullptr, 0) == reinterpret_cast<void*>(-1) && errno == EACCES);
            void* p = shmat(found, nullptr, SHM_RDONLY);
            CHILD_EXPECT(p != reinterpret_cast<void*>(-1));
            CHILD_EXPECT(static_cast<const RECOVERYPOINT_MONITOR*>(p)->usJobStatus == 5);
            shmdt(p);
            return 0;
        });
        CHILD_EXPECT(reader == 0);
        DetachSHM(pRecoveryPointMonitor);
        destory_share_memory(id);
        return 0;
    }));
}

}  // namespace test_jobmonitor
