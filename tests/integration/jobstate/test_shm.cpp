// The job-monitor segment under the fixed IPC key, in a private IPC
// namespace: created, attached from another process, reused, replaced,
// refused, removed.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "isolated.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelshm.h"

namespace test_shm {

namespace {

// Size used for the monitor segment throughout. It is larger than the 4096-byte segments made here
// and larger than the 1 MiB limit set in PersistentSizeErrorEnds, so it exercises both the replace
// path and the refuse path.
constexpr int kMonitorSize = 4245946;

// The shmctl result is ignored, so for an id that no longer exists the caller gets back an
// all-zero record rather than an error.
struct shmid_ds Stat(int id) {
    struct shmid_ds ds = {};
    shmctl(id, IPC_STAT, &ds);
    return ds;
}

}  // namespace

// GetIPCKey always yields the same key. CreateIPCKey must agree with ftok using project id 202 on
// an existing file, and must give -1, as ftok does, when the file is missing.
TEST(JobMonitorSegment, FixedKey) {
    EXPECT_EQ(static_cast<key_t>(0xED90F76BU), GetIPCKey());
    trovtest::TempDir dir;
    std::string file = dir / "keyfile";
    trovtest::WriteFile(file, "");
    EXPECT_EQ(ftok(file.c_str(), 202), CreateIPCKey(file.c_str()));
    EXPECT_EQ(-1, CreateIPCKey((dir / "missing").c_str()));
}

TEST(JobMonitorSegment, CreatedAttachedElsewhereAndRemoved) {
    EXPECT_EQ(0, RunIsolated([&] {
        const std::string log = "/run/shm.log";
        ZELInitLogger(log.c_str(), 3);
        // Id 0 means "look the segment up by the fixed key". Before any creation that lookup
        // fails, which also writes the shmget line checked at the end.
        CHILD_EXPECT(AttachSHM(kMonitorSize, 0) == nullptr);
        int id = CreateSHM(kMonitorSize);
        CHILD_EXPECT(id >= 0);
        struct shmid_ds ds = Stat(id);
        CHILD_EXPECT(ds.shm_perm.__key == GetIPCKey());
        CHILD_EXPECT(ds.shm_segsz == static_cast<size_t>(kMonitorSize));
        // Only the permission bits are compared. Mode 0666 lets processes of any user attach the
        // segment, not just its creator.
        CHILD_EXPECT((ds.shm_perm.mode & 0777) == 0666);
        // The id from CreateSHM is passed when it is positive, otherwise 0 for the key lookup.
        char* mine = static_cast<char*>(AttachSHM(kMonitorSize, id > 0 ? id : 0));
        CHILD_EXPECT(mine != nullptr);
        // The marker goes 16 bytes before the end; its 12 characters plus the NUL fit there. A
        // peer that reads it back proves the whole requested size is mapped.
        strcpy(mine + kMonitorSize - 16, "from creator");
        // Another process finds it by the key, reads and answers.
        Peer reader([] {
            // The peer has no id, so passing 0 forces it to find the segment through the key
            // alone.
            char* seg = static_cast<char*>(AttachSHM(kMonitorSize, 0));
            if (!seg || strcmp(seg + kMonitorSize - 16, "from creator") != 0) return 'n';
            strcpy(seg, "from reader");
            return DetachSHM(seg) == 0 ? 'y' : 'n';
        });
        // result() yields the character the peer returned. 'y' means the peer read the marker,
        // wrote its answer at offset 0 and detached without error.
        CHILD_EXPECT(reader.result() == 'y');
        // The peer's answer appears in the creator's mapping, so both processes share one piece of
        // memory rather than copies.
        CHILD_EXPECT(strcmp(mine, "from reader") == 0);
        CHILD_EXPECT(DetachSHM(mine) == 0);
        // Detaching an address that is no longer mapped gives -1.
        CHILD_EXPECT(DetachSHM(mine) == -1);
        // Removal takes effect at once here because no process is attached any more, so the key
        // lookup on the next line fails.
        CHILD_EXPECT(DelSHM(id) == 0);
        CHILD_EXPECT(AttachSHM(kMonitorSize, 0) == nullptr);
        // A second DelSHM on the already removed id is still expected to report 0.
        CHILD_EXPECT(DelSHM(id) == 0);
        // An id that names no segment makes shmat fail with EINVAL, which produces the second log
        // line checked below.
        CHILD_EXPECT(AttachSHM(kMonitorSize, 987654) == nullptr);
        CHILD_EXPECT(AttachSHMByKey(kMonitorSize, -1) == nullptr);
        std::string text = trovtest::ReadFile(log);
        // The ENOENT line comes from the key lookups at the start and after removal, when no
        // segment existed under the key.
        CHILD_EXPECT(text.find("AttachSHM: shmget failed: No such file or directory(2). shmid=-1") != std::string::npos);
        CHILD_EXPECT(text.find("AttachSHM: shmat failed: Invalid argument(22).") != std::string::npos);
        return 0;
    }));
}

TEST(JobMonitorSegment, ReusedWhenLargeEnoughReplacedWhenSmaller) {
    EXPECT_EQ(0, RunIsolated([] {
        key_t key = GetIPCKey();
        // A 4096-byte segment under the fixed key, made before anything else so the later
        // CreateSHM calls meet it.
        int small = CreateSHMByKey(key, 4096);
        CHILD_EXPECT(small >= 0);
        char* seg = static_cast<char*>(AttachSHMByKey(4096, key));
        CHILD_EXPECT(seg != nullptr);
        strcpy(seg, "old contents");
        CHILD_EXPECT(DetachSHM(seg) == 0);
        // Same or smaller size: the same segment, contents included.
        CHILD_EXPECT(CreateSHMByKey(key, 4096) == small);
        CHILD_EXPECT(CreateSHMByKey(key, 100) == small);
        seg = static_cast<char*>(AttachSHMByKey(100, key));
        CHILD_EXPECT(seg && strcmp(seg, "old contents") == 0);
        CHILD_EXPECT(DetachSHM(seg) == 0);
        // Larger: the old one goes, a new one comes.
        int large = CreateSHM(kMonitorSize);
        CHILD_EXPECT(large >= 0 && large != small);
        CHILD_EXPECT(Stat(large).shm_segsz == static_cast<size_t>(kMonitorSize));
        struct shmid_ds gone;
        // IPC_STAT on the old id now fails, which shows the small segment was removed and not
        // merely detached.
        CHILD_EXPECT(shmctl(small, IPC_STAT, &gone) == -1);
        DelSHM(large);
        return 0;
    }));
}

TEST(JobMonitorSegment, AnotherUsersSegmentIsNotUsed) {
    EXPECT_EQ(0, RunIsolated([] {
        // One foreign segment smaller than the request and one exactly its size, so the refusal
        // cannot depend on size alone.
        for (int size : {4096, kMonitorSize}) {
            Peer other([size] {
                // The peer gives up root before shmget, so the segment's owner uid differs from
                // the test's.
                if (setuid(65534) != 0) return 'n';
                return shmget(GetIPCKey(), size, IPC_CREAT | 0666) >= 0 ? 'y' : 'n';
            });
            CHILD_EXPECT(other.result() == 'y');
            int theirs = shmget(GetIPCKey(), 0, 0);
            CHILD_EXPECT(theirs >= 0);
            // In both rounds the foreign segment is neither reused nor replaced; CreateSHM gives
            // -1.
            CHILD_EXPECT(CreateSHM(kMonitorSize) == -1);
            // Left alone: still there, still theirs, still its size.
            CHILD_EXPECT(shmget(GetIPCKey(), 0, 0) == theirs);
            CHILD_EXPECT(Stat(theirs).shm_perm.uid == 65534);
            CHILD_EXPECT(Stat(theirs).shm_segsz == static_cast<size_t>(size));
            // Removed directly so that the next round's peer can create its own segment under the
            // same key.
            CHILD_EXPECT(shmctl(theirs, IPC_RMID, nullptr) == 0);
        }
        return 0;
    }));
}

TEST(JobMonitorSegment, PersistentSizeErrorEnds) {
    EXPECT_EQ(0, RunIsolated([] {
        // Segments above 1 MiB are refused in this IPC namespace.
        trovtest::WriteFile("/proc/sys/kernel/shmmax", "1048576\n");
        CHILD_EXPECT(CreateSHM(kMonitorSize) == -1);
        int small = CreateSHM(4096);
        CHILD_EXPECT(small >= 0);
        // Even with a small segment present that could be replaced, the oversized request still
        // ends, returning -1.
        CHILD_EXPECT(CreateSHM(kMonitorSize) == -1);
        // Size 0 under a key with no segment gives -1.
        CHILD_EXPECT(CreateSHMByKey(GetIPCKey() + 1, 0) == -1);
        return 0;
    }));
}

}  // namespace test_shm
