// Shared session mounts: encoded locations, two holders, a holder that is
// killed, a set removed while a holder waits, a set of another user, and
// local locations shared as links; each case in private mount and IPC
// namespaces with its own server directory and stand-in mount programs.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "mountstandins.h"
#include "trovpeer.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelsharedmount.h"

namespace test_sharedmount {

namespace {

using trovtest::Peer;
using trovtest::TempDir;

// Every NFS case mounts this location; kNfsEncoded is the exact text get_session_fake_location
// must return for it, and it also names the shared mount point under the server directory.
constexpr char kNfs[] = "10.0.0.5:/exp";
constexpr char kNfsEncoded[] = "102e02e02e53a2fexp";

// Runs body in new mount and IPC namespaces with DUDEVOR_HOME at
// dir/server, the stand-in mount programs first on PATH and the debug log
// at dir/debug.log.
int Isolated(const TempDir& dir, const std::function<int(const trovtest::MountStandins&)>& body) {
    // Fresh mount and IPC namespaces give each test its own mount table and its own System V
    // semaphore sets, so the mounts and counts of one test are not seen by another.
    return trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWIPC, [&]() -> int {
        std::string server = dir / "server";
        // If the server directory already exists, the body is not run; 90 comes back and fails the
        // caller's EXPECT_EQ(0, ...).
        if (mkdir(server.c_str(), 0755) != 0) return 90;
        setenv("DUDEVOR_HOME", server.c_str(), 1);
        trovtest::MountStandins standins(dir.path());
        standins.Activate();
        CloseLogFile();
        // CloseLogFile comes first, so that after ZELInitLogger the lines of this child land in
        // dir/debug.log at level 4.
        ZELInitLogger((dir / "debug.log").c_str(), 4);
        return body(standins);
    });
}

// The double slash is kept: dir/server followed by "/tmp/" gives server//tmp/<fake>, which is the
// path get_session_location_path is expected to return; only IsMountPoint removes it.
std::string SharedPoint(const TempDir& dir, const std::string& fake) { return dir / "server//tmp/" + fake; }

// The reference count of a mount point's set; -1 when there is no set.
int References(const std::string& point) {
    // The key is ftok of the point's .key file. Without that file, ftok fails and the result is
    // -1, the same as when no set has that key. Semaphore 1 holds the reference count.
    key_t key = ftok((point + ".key").c_str(), 0xAC);
    int id = key == -1 ? -1 : semget(key, 0, 0);
    return id == -1 ? -1 : semctl(id, 1, GETVAL);
}

// Gives the permission bits of the point's set, 0600 after a mount in TwoHolders, or -1 when the
// set cannot be found or stat fails.
int SetMode(const std::string& point) {
    int id = semget(ftok((point + ".key").c_str(), 0xAC), 0, 0);
    struct semid_ds ds = {};
    if (id == -1 || semctl(id, 0, IPC_STAT, &ds) != 0) return -1;
    return ds.sem_perm.mode & 0777;
}

// The mount table names the directory without the double slash.
bool IsMountPoint(std::string dir) {
    // One slash is erased per match until none are left, so "server//tmp/x" becomes
    // "server/tmp/x". The spaces around dir keep a longer path with the same prefix from matching
    // a mounts line.
    for (size_t at; (at = dir.find("//")) != std::string::npos;) dir.erase(at, 1);
    return trovtest::ReadFile("/proc/self/mounts").find(" " + dir + " ") != std::string::npos;
}

// point receives the shared mount point, which callers compare with SharedPoint.
int MountNfs(char* point) { return MountSessionLocationEx(kNfs, "", "", "", point, false, 1); }

std::string Log(const TempDir& dir) { return trovtest::ReadFile(dir / "debug.log"); }

}  // namespace

TEST(SharedMount, EncodedLocationsAndTheirPaths) {
    TempDir dir;
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins&) {
        char fake[4096] = "";
        CHILD_EXPECT(get_session_fake_location(kNfs, fake) == fake);
        CHILD_EXPECT(std::string(fake) == kNfsEncoded);
        fake[0] = '\0';
        // fake is not cleared before the next call, and that call's result starts with this call's
        // text, so the encoding is appended to what the buffer already holds; resetting fake[0]
        // earlier is what keeps kNfs's text out of this result.
        CHILD_EXPECT(std::string(get_session_fake_location("//host//share/", fake)) == "2f2fhost2fshare");
        CHILD_EXPECT(std::string(get_session_fake_location("\xe9", fake)) == "2f2fhost2fshareffffffe9");
        char path[4096];
        CHILD_EXPECT(get_session_location_path(kNfsEncoded, path) == path);
        CHILD_EXPECT(path == SharedPoint(dir, kNfsEncoded));
        // Nothing but letters and digits names a shared mount point.
        CHILD_EXPECT(get_session_location_path("../../etc", path) == nullptr);
        CHILD_EXPECT(get_session_location("..") == -1);
        CHILD_EXPECT(put_session_location("a/b") == -1);
        CHILD_EXPECT(get_session_fake_location(nullptr, fake) == nullptr);
        // What does not fit is refused, not cut.
        std::string longest(2100, '.');
        fake[0] = '\0';
        CHILD_EXPECT(get_session_fake_location(longest.c_str(), fake) == nullptr);
        char point[4096] = "";
        CHILD_EXPECT(MountSessionLocationEx(longest.c_str(), "", "", "", point, false, 1) == -1);
        CHILD_EXPECT(MountSessionLocationEx(nullptr, "", "", "", point, false, 1) == -1);
        CHILD_EXPECT(UmountSessionLocationEx(nullptr) == -1);
        return 0;
    }));
}

TEST(SharedMount, TwoHoldersAndOneThatIsKilled) {
    TempDir dir;
    // point depends only on dir, so it is worked out before the namespaces are entered and both
    // sides agree on it.
    std::string point = SharedPoint(dir, kNfsEncoded);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins& standins) {
        // The first holder is a separate process so that it can be killed while holding its
        // reference.
        Peer first([&] {
            char mp[4096] = "";
            return MountNfs(mp) == 0 && mp == point ? 'y' : 'n';
        });
        CHILD_EXPECT(first.result() == 'y');
        CHILD_EXPECT(IsMountPoint(point) && References(point) == 1);
        CHILD_EXPECT(SetMode(point) == 0600);
        char mp[4096] = "";
        CHILD_EXPECT(MountNfs(mp) == 0);
        CHILD_EXPECT(References(point) == 2 && IsMountPoint(point));
        // The kernel gives the killed holder's reference back.
        kill(first.pid(), SIGKILL);
        CHILD_EXPECT(first.Finish() == 128 + SIGKILL);
        CHILD_EXPECT(References(point) == 1);
        // Releasing the last reference unmounts the point, removes the set (References gives -1)
        // and calls the umount program.
        CHILD_EXPECT(UmountSessionLocationEx(point.c_str()) == 0);
        CHILD_EXPECT(!IsMountPoint(point));
        CHILD_EXPECT(References(point) == -1);
        CHILD_EXPECT(!standins.Calls("umount").empty());
        return 0;
    }));
}

TEST(SharedMount, ReferencesWithoutMountingAndReleaseInTurn) {
    TempDir dir;
    std::string point = SharedPoint(dir, kNfsEncoded);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins&) {
        char mp[4096] = "";
        CHILD_EXPECT(MountNfs(mp) == 0);
        // get_session_location adds a reference to an existing shared mount without mounting. The
        // counts then go 2, 1 (the mount is kept), 0 (the mount is gone and the set is removed).
        CHILD_EXPECT(get_session_location(kNfsEncoded) == 0);
        CHILD_EXPECT(References(point) == 2);
        CHILD_EXPECT(UmountSessionLocationEx(mp) == 0);
        CHILD_EXPECT(IsMountPoint(point) && References(point) == 1);
        CHILD_EXPECT(put_session_location(kNfsEncoded) == 0);
        CHILD_EXPECT(!IsMountPoint(point) && References(point) == -1);
        // A release without a reference still finds the count at 0.
        CHILD_EXPECT(UmountSessionLocationEx(point.c_str()) == 0);
        CHILD_EXPECT(References(point) == -1);
        return 0;
    }));
    std::string log = Log(dir);
    EXPECT_NE(std::string::npos, log.find("op sem ")) << log;
    EXPECT_NE(std::string::npos, log.find("Keyfile=" + point + ".key, key=")) << log;
}

TEST(SharedMount, AFailedMountTakesNoReference) {
    TempDir dir;
    std::string point = SharedPoint(dir, kNfsEncoded);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins& standins) {
        // The mount program answers 32. The set stays with a count of 0, unlike the -1 seen after
        // a last release.
        standins.SetResults("mount", {32});
        char mp[4096] = "";
        CHILD_EXPECT(MountNfs(mp) != 0);
        CHILD_EXPECT(References(point) == 0);
        CHILD_EXPECT(!IsMountPoint(point));
        return 0;
    }));
}

TEST(SharedMount, ASetRemovedWhileWaitingIsOpenedAgain) {
    TempDir dir;
    std::string point = SharedPoint(dir, kNfsEncoded);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins&) {
        std::string parent = dir / "server/tmp";
        // The parent is made here because no mount has run yet in this namespace.
        CHILD_EXPECT(mkdir(parent.c_str(), 0755) == 0);
        // Another holder has the lock, and removes the set while we wait.
        Peer holder(
            [&] {
                // The first callback opens the set and takes semaphore 0, reporting 'y'. The
                // second removes the whole set while that lock is still held.
                int id = trov_get2sems(point.c_str());
                return id >= 0 && trov_op1sem(id, 0, -1) == 0 ? 'y' : 'n';
            },
            [&] {
                int id = trov_get2sems(point.c_str());
                return semctl(id, 0, IPC_RMID) == 0 ? 0 : 1;
            });
        CHILD_EXPECT(holder.result() == 'y');
        Peer mounter([] { return 'r'; },
                     [&] {
                         char mp[4096] = "";
                         return MountNfs(mp);
                     });
        mounter.Go();
        // The mounter must be asleep on the lock before the set is removed, or the path that
        // reopens the set would not run. A count of 0 shows it has no reference yet.
        trovtest::WaitUntilSleeping(mounter.pid());
        CHILD_EXPECT(References(point) == 0);  // still waiting
        CHILD_EXPECT(holder.Finish() == 0);
        CHILD_EXPECT(mounter.Finish() == 0);
        CHILD_EXPECT(IsMountPoint(point));
        // The mounter is gone: SEM_UNDO took its reference back.
        CHILD_EXPECT(References(point) == 0);
        return 0;
    }));
    EXPECT_NE(std::string::npos, Log(dir).find("went away, opening it again")) << Log(dir);
}

TEST(SharedMount, ASetOfAnotherUserIsNotUsed) {
    TempDir dir;
    std::string point = SharedPoint(dir, kNfsEncoded);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins& standins) {
        CHILD_EXPECT(mkdir((dir / "server/tmp").c_str(), 0755) == 0);
        // The empty .key file gives ftok a key before any mount. uid 65534 then creates a
        // two-semaphore set with mode 0666 under that key, and MountNfs must refuse it without
        // calling the mount program.
        trovtest::WriteFile(point + ".key", "");
        key_t key = ftok((point + ".key").c_str(), 0xAC);
        int planted = trovtest::RunInChild([&] {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 1;
            return semget(key, 2, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 2;
        });
        CHILD_EXPECT(planted == 0);
        char mp[4096] = "";
        CHILD_EXPECT(MountNfs(mp) == -1);
        CHILD_EXPECT(standins.Calls("mount").empty());
        return 0;
    }));
    EXPECT_NE(std::string::npos, Log(dir).find("belongs to uid 65534, not used")) << Log(dir);
}

TEST(SharedMount, LocalLocationsAreSharedAsLinks) {
    TempDir dir;
    std::string location = dir / "store/backups";
    char fakeText[4096] = "";
    get_session_fake_location(location.c_str(), fakeText);
    std::string point = SharedPoint(dir, fakeText);
    EXPECT_EQ(0, Isolated(dir, [&](const trovtest::MountStandins& standins) {
        char mp[4096] = "";
        // The parent must exist.
        CHILD_EXPECT(MountSessionLocationEx(location.c_str(), "", "", "", mp, false, 3) != 0);
        CHILD_EXPECT(!trovtest::Exists(point) && References(point) == 0);
        CHILD_EXPECT(mkdir((dir / "store").c_str(), 0755) == 0);
        CHILD_EXPECT(MountSessionLocationEx(location.c_str(), "", "", "", mp, false, 3) == 0);
        CHILD_EXPECT(mp == point);
        char target[PATH_MAX] = "";
        CHILD_EXPECT(readlink(point.c_str(), target, sizeof target - 1) > 0);
        CHILD_EXPECT(std::string(target) == location);
        // A trailing slash maps to the same point and adds a second reference.
        CHILD_EXPECT(MountSessionLocationEx((location + "/").c_str(), "", "", "", mp, false, 3) == 0);
        CHILD_EXPECT(References(point) == 2);
        trovtest::WriteFile(point + "/through-link", "x");
        CHILD_EXPECT(trovtest::Exists(location + "/through-link"));
        // Two releases bring the count to -1 but keep the link, and no umount program runs for a
        // link.
        CHILD_EXPECT(UmountSessionLocationEx(mp) == 0 && UmountSessionLocationEx(mp) == 0);
        CHILD_EXPECT(References(point) == -1);
        struct stat st;
        CHILD_EXPECT(lstat(point.c_str(), &st) == 0 && S_ISLNK(st.st_mode));  // the link stays
        CHILD_EXPECT(standins.Calls("umount").empty());
        // A link that leads elsewhere is not taken over.
        CHILD_EXPECT(unlink(point.c_str()) == 0 && symlink("/etc", point.c_str()) == 0);
        CHILD_EXPECT(MountSessionLocationEx(location.c_str(), "", "", "", mp, false, 3) == -1);
        CHILD_EXPECT(References(point) == 0);
        return 0;
    }));
    // The expected text is the exact line the mount code logs when making the link fails, spelling
    // included.
    EXPECT_NE(std::string::npos, Log(dir).find("MountSessionLocationEx:Creat link for " + point + " failed:"))
        << Log(dir);
}

}  // namespace test_sharedmount
