// Preparing a device: the copy-on-write cache file (reserved on the device
// that holds the directory, empty elsewhere, never in a directory others
// control, whatever was planted at its name set aside), and the handshake
// with the agent daemon.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fakedriver.h"
#include "fsimpl.h"
#include "snapfixture.h"
#include "snapshot.h"
#include "zelshm.h"

namespace test_snapshot_prepare {

using fakedriver::Fake;
using snapfixture::Sandbox;

namespace {

class SnapshotPrepare : public snapfixture::SandboxTest {};

std::string CachePath(const std::string& dir, const std::string& dev) {
    struct stat st;
    stat(dev.c_str(), &st);
    return dir + "/.ss" + std::to_string(static_cast<unsigned long long>(st.st_rdev));
}

uint64_t Rdev(const std::string& dev) {
    struct stat st;
    return stat(dev.c_str(), &st) == 0 ? st.st_rdev : 0;
}

// snapshot_init with the sandbox's usual arguments: its result.
int Init(const std::string& dev, const std::string& cow, SnapshotCtlPtr* out = nullptr,
         const char* mnt = "/mnt/vol") {
    snapshot_ctl* raw = nullptr;
    int rc = snapshot_init(&raw, dev.c_str(), mnt, "ext4", cow.c_str());
    SnapshotCtlPtr owned(raw);
    if (out) *out = std::move(owned);
    return rc;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(SnapshotPrepare, CacheFileReservedOnTheCacheDeviceAndEmptyElsewhere) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string host = box.BlockNode("host", 8, 1), other = box.BlockNode("other", 8, 2);
        cow_cache_host_devno = Rdev(host);

        SnapshotCtlPtr ssctl;
        CHILD_EXPECT(Init(host, box.cow, &ssctl) == 0);
        const std::string cache = CachePath(box.cow, host);
        struct stat st;
        CHILD_EXPECT(lstat(cache.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600);
        CHILD_EXPECT(st.st_size == (128 << 20) && st.st_blocks * 512 >= (128 << 20));
        CHILD_EXPECT(ssctl->cow_flag == 1 && ssctl->cow_fibmap && !ssctl->cow_fiemap);
        CHILD_EXPECT(ssctl->cow_fibmap->blk_cnt == static_cast<uint64_t>((128 << 20) / st.st_blksize));
        CHILD_EXPECT(is_cow_host_device(ssctl.get()) == 1);
        // The daemon gets the file we opened, by a name no other user can
        // change: our descriptor under /proc, open while it is asked.
        CHILD_EXPECT(box.AgentTrace().find("dev=" + host + " cache=/proc/" + std::to_string(getpid()) + "/fd/") !=
                     std::string::npos);
        // Nothing of it stays open (the volume it lies on is not kept busy),
        // and a file put in its place is never taken for it.
        CHILD_EXPECT(trovtest::ShOutput("ls -l /proc/" + std::to_string(getpid()) + "/fd | grep -c '[.]ss'") == "0\n");
        trov::UniqueFd reopened = open_cache_file(host.c_str());
        CHILD_EXPECT(reopened && fstat(reopened.get(), &st) == 0 && st.st_size == (128 << 20));
        reopened.reset();
        CHILD_EXPECT(rename(cache.c_str(), (cache + ".moved").c_str()) == 0);
        trovtest::WriteFile(cache, "another file");
        CHILD_EXPECT(!open_cache_file(host.c_str()));
        SnapshotCtlPtr swapped;
        CHILD_EXPECT(Init(host, box.cow, &swapped) == -1);
        CHILD_EXPECT(rename((cache + ".moved").c_str(), cache.c_str()) == 0);

        SnapshotCtlPtr elsewhere;
        CHILD_EXPECT(Init(other, box.cow, &elsewhere) == 0);
        CHILD_EXPECT(stat(CachePath(box.cow, other).c_str(), &st) == 0 && st.st_size == 0);
        CHILD_EXPECT(elsewhere->cow_flag == 0 && is_cow_host_device(elsewhere.get()) == 0);

        // A second record of the device: no new cache file, and a message
        // without its path.
        unlink(cache.c_str());
        SnapshotCtlPtr again;
        CHILD_EXPECT(Init(other, box.cow, &again) == 0 && access(cache.c_str(), F_OK) != 0);
        CHILD_EXPECT(box.AgentTrace().find("dev=" + other + " cache= -> answered") != std::string::npos);

        std::string path;
        CHILD_EXPECT(init_cache_file4device(other.c_str(), "/mnt/o", box.cow.c_str(), path) == 1);
        CHILD_EXPECT(path == CachePath(box.cow, other));
        CHILD_EXPECT(init_cache_file4device("/dev/none", "/mnt/o", box.cow.c_str(), path) == -1);

        // The cache host from the directory; none when it cannot be told.
        CHILD_EXPECT(set_cow_cache_host_devno(box.cow.c_str()) == 0);
        CHILD_EXPECT(stat(box.cow.c_str(), &st) == 0 && cow_cache_host_devno == st.st_dev);
        CHILD_EXPECT(set_cow_cache_host_devno((box.dir + "/missing").c_str()) == 1 && cow_cache_host_devno == ~0ULL);
        return 0;
    }));
}

TEST_F(SnapshotPrepare, HostileSetUpsAreRefusedOrSetAsideAndTheirTargetsUntouched) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string victim = box.dir + "/victim";
        unsigned minor_no = 10;
        // Each case: a fresh device (the cache file is made once per device),
        // a directory and what lies at the cache path beforehand.
        auto attempt = [&](const std::string& cow, const std::function<void(const std::string&)>& plant) {
            const std::string dev = box.BlockNode("dev" + std::to_string(minor_no), 8, minor_no);
            ++minor_no;
            cow_cache_host_devno = Rdev(dev);
            trovtest::WriteFile(victim, "precious", 0644);
            plant(CachePath(cow, dev));
            return Init(dev, cow);
        };
        auto nothing = [](const std::string&) {};
        const std::string untouched = "precious";

        // A directory of another user, or writable by all without the
        // sticky bit.
        const std::string foreign = box.dir + "/foreign", open_dir = box.dir + "/open", sticky = box.dir + "/sticky";
        CHILD_EXPECT(mkdir(foreign.c_str(), 0700) == 0 && chown(foreign.c_str(), 4321, 4321) == 0);
        CHILD_EXPECT(mkdir(open_dir.c_str(), 0777) == 0 && chmod(open_dir.c_str(), 0777) == 0);
        CHILD_EXPECT(mkdir(sticky.c_str(), 0777) == 0 && chmod(sticky.c_str(), 01777) == 0);
        CHILD_EXPECT(attempt(foreign, nothing) == -1);
        CHILD_EXPECT(attempt(open_dir, nothing) == -1);
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + foreign + "' '" + open_dir + "' | grep -c ss") == "0\n");
        CHILD_EXPECT(attempt(sticky, nothing) == 0);

        // The directory itself a link (to a directory of ours), and a link
        // to the sticky one: refused, nothing made behind them.
        const std::string linked = box.dir + "/linked", inner = box.dir + "/inner";
        CHILD_EXPECT(mkdir(inner.c_str(), 0700) == 0 && symlink(inner.c_str(), linked.c_str()) == 0);
        CHILD_EXPECT(attempt(linked, nothing) == -1);
        CHILD_EXPECT(trovtest::ShOutput("ls -A '" + inner + "' | grep -c ss") == "0\n");
        CHILD_EXPECT(box.DebugLog().find("refusing copy-on-write directory(" + linked + "): a symbolic link") !=
                     std::string::npos);

        // A link, a file of another user, a second name of a file, a FIFO at
        // the cache file's name (where others can put them: a sticky
        // directory open to all): set aside, and the file made anew.
        auto replaced = [&](const std::function<void(const std::string&)>& plant) {
            std::string at;
            const int rc = attempt(sticky, [&](const std::string& p) {
                plant(p);
                at = p;
            });
            struct stat st;
            return rc == 0 && lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   st.st_nlink == 1 && (st.st_mode & 0777) == 0600 && trovtest::ReadFile(victim) == untouched;
        };
        CHILD_EXPECT(replaced([&](const std::string& p) { symlink(victim.c_str(), p.c_str()); }));
        CHILD_EXPECT(replaced([&](const std::string& p) {
            trovtest::WriteFile(p, "theirs", 0644);
            chown(p.c_str(), 4321, 4321);
        }));
        CHILD_EXPECT(replaced([&](const std::string& p) { link(victim.c_str(), p.c_str()); }));
        CHILD_EXPECT(replaced([&](const std::string& p) { mkfifo(p.c_str(), 0600); }));
        CHILD_EXPECT(box.DebugLog().find("is a FIFO, not a file of ours: set aside") != std::string::npos);
        // An old cache file of ours, readable by all, is taken and closed to
        // others.
        std::string kept;
        CHILD_EXPECT(attempt(box.cow, [&](const std::string& p) {
                         trovtest::WriteFile(p, "old", 0644);
                         kept = p;
                     }) == 0);
        struct stat st;
        CHILD_EXPECT(stat(kept.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 && st.st_size == (128 << 20));
        return 0;
    }));
}

TEST_F(SnapshotPrepare, NoSpaceForTheCacheFileRemovesItAndSaysWhere) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string small = box.dir + "/small";
        CHILD_EXPECT(mkdir(small.c_str(), 0700) == 0);
        CHILD_EXPECT(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=32m,mode=0700") == 0);
        const std::string dev = box.BlockNode("full", 8, 5);
        cow_cache_host_devno = Rdev(dev);
        CHILD_EXPECT(Init(dev, small, nullptr, "/mnt/full") == -1);
        CHILD_EXPECT(access(CachePath(small, dev).c_str(), F_OK) != 0);
        CHILD_EXPECT(box.ActivityLog().find("2 2020 ") == 0);
        CHILD_EXPECT(box.ActivityLog().find("/mnt/full") != std::string::npos);
        umount(small.c_str());
        return 0;
    }));
}

TEST_F(SnapshotPrepare, CachePathTooLongIsRefusedOnlyOnTheCacheDevice) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        std::string deep = box.cow;
        while (deep.size() < 130) deep += "/directory";
        CHILD_EXPECT(trovtest::Sh("mkdir -p -m 0700 '" + deep + "'") == 0);
        const std::string host = box.BlockNode("host", 8, 1), other = box.BlockNode("other", 8, 2);
        cow_cache_host_devno = Rdev(host);
        CHILD_EXPECT(Init(host, deep) == -1);
        CHILD_EXPECT(box.DebugLog().find("longer than 126 characters") != std::string::npos);
        SnapshotCtlPtr ssctl;
        CHILD_EXPECT(Init(other, deep, &ssctl) == 0);
        CHILD_EXPECT(strlen(ssctl->cow_filename) == 126);
        CHILD_EXPECT(CachePath(deep, other).compare(0, 126, ssctl->cow_filename) == 0);
        return 0;
    }));
}

TEST_F(SnapshotPrepare, DaemonAnswers) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("dev", 8, 3);
        // An answer without the device's name fails the preparation.
        box.AgentSwitches("empty_name=1\n");
        CHILD_EXPECT(Init(dev, box.cow) == -1);
        CHILD_EXPECT(box.DebugLog().find("didn't get the device name") != std::string::npos);
        box.AgentSwitches("");
        CHILD_EXPECT(Init(dev, box.cow) == 0);

        // An empty device name is refused before anything is sent: the
        // queue that every waiting process needs stays.
        trovmsgbuf msg{};
        const size_t requests = Count(box.AgentTrace(), "request from=");
        CHILD_EXPECT(send_msg("", &msg) == -1 && send_msg(nullptr, nullptr) == -1);
        CHILD_EXPECT(msgget(GetIPCKey(), 0) >= 0);
        usleep(200000);
        CHILD_EXPECT(Count(box.AgentTrace(), "request from=") == requests);
        CHILD_EXPECT(send_msg(dev.c_str(), nullptr) == 0);

        // No queue: no daemon to ask.
        CHILD_EXPECT(trovtest::Sh("'" + trovtest::BuildDir() + "/linux-trov-client/trovagent' stop >/dev/null") == 0);
        CHILD_EXPECT(send_msg(dev.c_str(), nullptr) == -1 && Init(dev, box.cow) == -1);
        return 0;
    }));
}

}  // namespace test_snapshot_prepare
