// File exclusion inside a snapshot, on loop volumes: a live volume with
// files, links out of it and names a shell would run, and a device holding
// a point-in-time copy of it that stands for the snapshot. The copy loses
// the excluded files and stays sound for its checker; the live volume, the
// files outside both and the program's surroundings stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../mount/loopvolume.h"
#include "backupvol_env.h"
#include "excludefiles.h"
#include "trovbackupvol.h"
#include "trovtest.h"
#include "zeldirs.h"

namespace test_exclude_snapshot {

namespace {

using trovtest::Exists;
using trovtest::Sh;
using trovtest::ShOutput;

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b' and reaches the command as one word with no expansion,
// even for names such as $(touch canary1).
std::string Q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Everything below dir: path -> "d", "l:<target>" or "f:<sha256>" (and
// the mode).
std::map<std::string, std::string> Manifest(const std::string& dir) {
    // Maps each path relative to dir to its type letter and octal mode, plus the link target for
    // links and the content digest for regular files, so two trees compare equal only if names,
    // kinds, modes, targets and contents all match.
    std::map<std::string, std::string> tree;
    // Each entry prints as "<type> <mode> <path>", a NUL, the link target (empty for non-links)
    // and another NUL; NUL is the only byte a path cannot hold, so names with spaces, quotes or
    // newlines still split correctly; lost+found is left out of the comparison.
    const std::string out = ShOutput("cd " + Q(dir) + " && find . -mindepth 1 ! -path './lost+found*' -printf '%y %m %P\\0%l\\0'");
    size_t pos = 0;
    while (pos < out.size()) {
        // a ends the head and b ends the link target; for a non-link %l prints nothing, so b is a
        // + 1.
        const size_t a = out.find('\0', pos), b = out.find('\0', a + 1);
        const std::string head = out.substr(pos, a - pos), link = out.substr(a + 1, b - a - 1);
        // The search starts at 2 to skip the type letter and its space, so sp is the space after
        // the mode and the path may itself hold spaces: "f 644 bl ank" gives kind f, mode 644 and
        // path "bl ank".
        const size_t sp = head.find(' ', 2);
        const std::string kind = head.substr(0, 1), mode = head.substr(2, sp - 2), path = head.substr(sp + 1);
        std::string what = kind + " " + mode;
        if (kind == "l") what += " " + link;
        // Only the 64 hex digits of sha256sum are kept, dropping the " -" it prints for standard
        // input.
        if (kind == "f") what += " " + ShOutput("sha256sum < " + Q(dir + "/" + path)).substr(0, 64);
        tree[path] = what;
        // Moves past the second NUL to the next record.
        pos = b + 1;
    }
    return tree;
}

// A loop device over a sparse file that holds no file system yet.
class RawLoop {
public:
    // On a truncate failure device_ stays empty and ok() reports false; the sparse image takes no
    // disk space until written.
    RawLoop(const std::string& image, int sizeMiB) : image_(image) {
        if (Sh("truncate -s " + std::to_string(sizeMiB) + "M " + Q(image)) != 0) return;
        // losetup -f --show attaches the first free loop device and prints its name; the trailing
        // newline is trimmed before the name is stored.
        std::string out = ShOutput("losetup -f --show " + Q(image));
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        device_ = out;
    }
    // Detaches only a device that was attached; the image file is left for TempDir to remove.
    ~RawLoop() {
        if (!device_.empty()) Sh("losetup -d " + device_);
    }
    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    const std::string& image() const { return image_; }

private:
    std::string image_, device_;
};

// Builds the mounted-device record the exclusion code takes: a fixed device name, the given mount
// point and type, and fd -1 for no open descriptor.
_MountedDevices Volume(const std::string& mountPoint, const std::string& fsType) {
    _MountedDevices dev{};
    snprintf(dev.deviceName, sizeof dev.deviceName, "/dev/live");
    snprintf(dev.mountPoint, sizeof dev.mountPoint, "%s", mountPoint.c_str());
    snprintf(dev.fsType, sizeof dev.fsType, "%s", fsType.c_str());
    dev.fd = -1;
    return dev;
}

// The mount-table lines below the work area.
std::vector<std::string> WorkAreaMounts() {
    std::vector<std::string> mounts;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile("/proc/self/mounts"))) {
        if (line.find(TROVBACKUPVOL_HIDDEN_MOUNT_DIR) != std::string::npos) mounts.push_back(line);
    }
    return mounts;
}

// Empty if the path cannot be had; tests compare it with Cwd() to check the working directory ends
// at the program's directory after a run.
std::string ProgramDir() {
    char buf[4096] = {};
    return GetProcessModulePath(buf, sizeof buf) ? buf : "";
}

std::string Cwd() {
    char buf[4096] = {};
    return getcwd(buf, sizeof buf) ? buf : "";
}

// One file system kind: the type given to mount, the mkfs command, the image size in MiB and the
// checker.
struct FsKind {
    const char* type;
    const char* mkfs;
    int sizeMiB;
    const char* check;  // the checker, run on the snapshot device
};

// Both checkers run in no-modify mode, so a check never changes the snapshot and a nonzero status
// means it found problems.
const FsKind kExt4 = {"ext4", "mkfs.ext4 -q -F -b 4096", 32, "e2fsck -fn"};
const FsKind kExt4Small = {"ext4", "mkfs.ext4 -q -F -b 1024", 32, "e2fsck -fn"};
const FsKind kXfs = {"xfs", "mkfs.xfs -q -f", 300, "xfs_repair -n"};

class ExcludeInSnapshot : public ::testing::Test {
protected:
    // Runs the exclusion only as root; the files outside the volume, one of them named like a .tmp
    // pattern, give a baseline that shows any deletion that escaped the volume.
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
        backupvoltest::WorkDir();
        outside_ = dir_ / "outside";
        liveMnt_ = dir_ / "live";
        ASSERT_EQ(0, Sh("mkdir -p " + Q(outside_ + "/dir") + " " + Q(liveMnt_) + " " + Q(dir_ / "snapro")));
        trovtest::WriteFile(outside_ + "/file", "outside");
        trovtest::WriteFile(outside_ + "/dir/inner", "outside");
        trovtest::WriteFile(outside_ + "/x.tmp", "outside");
    }

    // The two devices are the same size but only the live one is formatted; the snapshot device
    // gets its content from the copy in PrepareInNamespace.
    void MakeVolumes(const FsKind& fs) {
        fs_ = fs;
        live_ = std::make_unique<RawLoop>(dir_ / "live.img", fs.sizeMiB);
        snap_ = std::make_unique<RawLoop>(dir_ / "snap.img", fs.sizeMiB);
        ASSERT_TRUE(live_->ok() && snap_->ok());
        ASSERT_EQ(0, Sh(std::string(fs.mkfs) + " " + live_->device() + " >/dev/null 2>&1"));
    }

    // Inside the namespace: the work area private, the live volume mounted
    // and filled by fill (a shell script run in it), the snapshot device a
    // copy of it taken while it is mounted.
    bool PrepareInNamespace(const std::string& fill) {
        // The tmpfs exists only in this namespace, so whatever the exclusion makes under /var/lib
        // vanishes with it.
        if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return false;
        // The tests tell the exclusion the volume is at /srv, not here, so its item paths can only
        // resolve inside the snapshot it mounts.
        if (mount(live_->device().c_str(), liveMnt_.c_str(), fs_.type, 0, nullptr) != 0) return false;
        if (Sh("cd " + Q(liveMnt_) + " && " + fill) != 0) return false;
        // Baselines are taken before the copy, so the snapshot starts equal to liveBefore_.
        liveBefore_ = Manifest(liveMnt_);
        outsideBefore_ = Manifest(outside_);
        // A point-in-time copy of the mounted volume, as the driver would
        // give: frozen meanwhile, so that it is consistent, and read past
        // the block device's page cache, which may still hold what mkfs
        // wrote (xfs writes its metadata around that cache).
        return Sh("fsfreeze -f " + Q(liveMnt_) + " && dd if=" + live_->device() + " of=" + snap_->device() +
                  " bs=4M iflag=direct conv=sparse status=none; rc=$?; fsfreeze -u " + Q(liveMnt_) + "; exit $rc") == 0;
    }

    // The snapshot's files afterwards (mounted read-only for the look).
    std::map<std::string, std::string> SnapshotManifest() {
        const std::string ro = dir_ / "snapro";
        // noload (ext4) and norecovery (xfs) skip journal replay so the look writes nothing to the
        // device; nouuid lets xfs mount a copy sharing the mounted live volume's UUID.
        const std::string options = std::string(fs_.type) == "xfs" ? "ro,nouuid,norecovery" : "ro,noload";
        // A failed mount returns a one-entry map that matches no real tree, so the comparison
        // fails visibly.
        if (Sh("mount -o " + options + " " + snap_->device() + " " + Q(ro)) != 0) return {{"mount", "failed"}};
        auto tree = Manifest(ro);
        Sh("umount " + Q(ro));
        return tree;
    }

    bool SnapshotChecksClean() {
        return Sh(std::string(fs_.check) + " " + snap_->device() + " >/dev/null 2>&1") == 0;
    }

    // Runs body in a mount namespace of its own; the live volume is filled
    // by fill first.
    void InNamespace(const std::string& fill, const std::function<void()>& body) {
        // Exit 90 marks a failed preparation; otherwise the gtest failure state becomes 1 or 0,
        // checked by the EXPECT below, after fflush writes out buffered output.
        const int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
            if (!PrepareInNamespace(fill)) return 90;
            body();
            fflush(nullptr);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(0, rc) << "the namespaced part failed (see above)";
    }

    void ExpectLiveAndOutsideUntouched() {
        EXPECT_EQ(liveBefore_, Manifest(liveMnt_)) << "the live volume changed";
        EXPECT_EQ(outsideBefore_, Manifest(outside_)) << "files outside the volume changed";
    }

    trovtest::TempDir dir_;
    std::string outside_, liveMnt_;
    FsKind fs_{};
    std::unique_ptr<RawLoop> live_, snap_;
    std::map<std::string, std::string> liveBefore_, outsideBefore_;
};

// A tree with files to exclude and files to keep.
const char kPlainTree[] =
    "mkdir -p home/alice/.cache home/bob/build/obj tmp/sub keep && "
    "echo a > home/alice/big.iso && echo b > home/alice/notes.txt && echo c > home/alice/.cache/x.tmp && "
    "echo d > home/bob/build/obj/m.o && echo e > home/bob/core && echo f > home/bob/keep.c && "
    "echo g > tmp/a.o && echo h > tmp/sub/b.o && echo i > tmp/keep.c && echo j > keep/file && "
    "head -c 3000000 /dev/urandom > home/alice/large.bin && "
    "mkdir -p data2 && echo k > data2/file";

// before is a copy, so each removed path and everything under it ("home/bob/build" also drops
// "home/bob/build/obj/m.o") is erased locally; the rest must equal after exactly, so nothing else
// may vanish or change.
void ExpectRemoved(std::map<std::string, std::string> before, const std::map<std::string, std::string>& after,
                   const std::vector<std::string>& removed) {
    for (const std::string& path : removed) {
        for (auto it = before.begin(); it != before.end();) {
            // erase returns the next iterator, so the loop never steps from an erased one.
            it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? before.erase(it) : std::next(it);
        }
    }
    EXPECT_EQ(before, after);
}

TEST_F(ExcludeInSnapshot, ItemsAreDeletedInTheSnapshotOfEachFileSystemKind) {
    // The volumes are reset at the end of each pass so the old loop devices detach before the next
    // pass reuses the same image paths.
    for (const FsKind& fs : {kExt4, kExt4Small, kXfs}) {
        SCOPED_TRACE(std::string(fs.mkfs));
        MakeVolumes(fs);
        InNamespace(kPlainTree, [&] {
            // "/srv/data" names nothing (the tree has data2, which must stay) and the "/other"
            // entry belongs to another mount point, so keep/file stays too.
            excludeFilesMap = {{"/srv", "/srv/home/alice/big.iso"},   {"/srv", "/srv/home/*/(*.tmp|core)"},
                               {"/srv", "/srv/tmp/(*.o)"},            {"/srv", "/srv/home/bob/bu*"},
                               {"/srv", "/srv/data"},                 {"/srv", "/srv/home/alice/large.bin"},
                               {"/other", "/other/keep"}};
            gDevList = {Volume("/srv", fs_.type)};
            backupvoltest::ClearActivityLog();
            // The second argument is false here; the btrfs case below passes true and draws
            // warning 2040.
            EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, Volume("/srv", fs_.type)));
            // After a run the working directory is back at the program's directory, no activity is
            // logged and no work-area mount remains.
            EXPECT_EQ(ProgramDir(), Cwd());
            EXPECT_EQ(std::vector<std::string>{}, backupvoltest::ActivityCodes());
            EXPECT_EQ(std::vector<std::string>{}, WorkAreaMounts());
            EXPECT_TRUE(SnapshotChecksClean());
            ExpectRemoved(liveBefore_, SnapshotManifest(),
                          {"home/alice/big.iso", "home/alice/.cache/x.tmp", "home/bob/core", "tmp/a.o", "tmp/sub/b.o",
                           "home/bob/build", "home/alice/large.bin"});
            ExpectLiveAndOutsideUntouched();
        });
        live_.reset();
        snap_.reset();
    }
}

TEST_F(ExcludeInSnapshot, AHostileVolumeCannotReachAnythingOutsideTheSnapshot) {
    MakeVolumes(kExt4);
    // Links out of the volume (every target inside the test's own
    // directory, so that a failure could harm nothing else), absolute and
    // relative (climbing past its root), into the live mount, named like the patterns, a directory on
    // an item's path replaced by a link, and names a shell would run.
    std::string up;
    // Sixteen "../" climb past any root, so excl/rel reaches outside_ whatever root it is resolved
    // from.
    for (int i = 0; i < 16; ++i) up += "../";
    const std::string fill =
        "mkdir -p excl data cache/deep weird keep && echo k > keep/file && echo t > cache/real.tmp && "
        "ln -s " + Q(outside_) + " excl/abs && ln -s " + Q(up + outside_.substr(1)) + " excl/rel && "
        "ln -s " + Q(dir_.path()) + " excl/root && ln -s " + Q(liveMnt_ + "/keep") + " excl/live && "
        "ln -s " + Q(outside_) + " data/sub && "
        "ln -s " + Q(outside_ + "/x.tmp") + " cache/x.tmp && ln -s " + Q(outside_ + "/dir") + " cache/deep/d.tmp && "
        "ln -s " + Q(outside_) + " cache/out && "
        "for n in '$(touch canary1)' '`touch canary2`' 'x;touch canary3;' \"q'u\\\"ote\" 'bl ank' 'star*' "
        "\"$(printf 'new\\nline')\"; do echo w > \"weird/$n\"; done";
    // Items reach outside through links in the middle of their paths, name links as their last
    // part, or carry shell syntax; only links named last and the weird/ files may go.
    InNamespace(fill, [&] {
        const std::vector<std::string> items = {
            "/srv/excl/abs/file",          "/srv/excl/rel/dir",       "/srv/excl/root/outside",
            "/srv/excl/live/file",         "/srv/data/sub/dir/inner", "/srv/data/sub/*",
            "/srv/excl/*/x.tmp",           "/srv/cache/(*.tmp)",      "/srv/excl/live",
            "/srv/weird/$(touch canary1)", "/srv/weird/x;touch canary3;", "/srv/weird/(`touch canary2`|q'u\"ote)",
            "/srv/weird/bl ank",           "/srv/weird/star*",        "/srv/excl/abs/(*)",
            "/srv/weird/new\nline",
        };
        excludeFilesMap.clear();
        for (const std::string& item : items) excludeFilesMap.emplace("/srv", item);
        gDevList = {Volume("/srv", "ext4")};
        backupvoltest::ClearActivityLog();
        EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, Volume("/srv", "ext4")));
        EXPECT_EQ(std::vector<std::string>{}, backupvoltest::ActivityCodes());
        EXPECT_TRUE(SnapshotChecksClean());
        // The links themselves are removed, not their targets, which the outside manifest checks;
        // excl/live goes as a link while liveMnt_/keep stays.
        std::vector<std::string> removed = {"cache/real.tmp", "cache/x.tmp", "cache/deep/d.tmp", "excl/live"};
        // Every weird/ name is expected gone, the newline one included, so they are taken from the
        // baseline.
        for (const auto& [path, what] : liveBefore_) {
            if (path.rfind("weird/", 0) == 0) removed.push_back(path);
        }
        ExpectRemoved(liveBefore_, SnapshotManifest(), removed);
        ExpectLiveAndOutsideUntouched();
        // Looks for the canaries where a shell started by the exclusion could have run touch.
        for (const std::string& where : {ProgramDir(), dir_.path(), std::string("/"), Cwd()}) {
            for (const char* canary : {"canary1", "canary2", "canary3"}) {
                EXPECT_FALSE(Exists(where + "/" + canary)) << where << "/" << canary << ": a name ran as a command";
            }
        }

        // Items with ".." are refused (warning 2035), the others still done.
        excludeFilesMap = {{"/srv", "/srv/excl/../../" + outside_.substr(1) + "/file"}, {"/srv", "/srv/keep/file"}};
        // The snapshot is not copied again, so earlier removals persist; the ".." item gives one
        // warning line while keep/file is still removed.
        backupvoltest::ClearActivityLog();
        EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, Volume("/srv", "ext4")));
        EXPECT_EQ(std::vector<std::string>{"3 2035"}, backupvoltest::ActivityCodes());
        EXPECT_FALSE(SnapshotManifest().count("keep/file"));
        ExpectLiveAndOutsideUntouched();
    });
}

TEST_F(ExcludeInSnapshot, MountPointsOfNestedVolumesArePutBack) {
    MakeVolumes(kExt4);
    InNamespace("mkdir -p home var/lib/docker x tmp/sub && echo h > x/home && echo o > tmp/a.o && "
                "echo o > tmp/sub/b.o && echo c > tmp/keep.c",
                [&] {
                    // "/" has its own entries and "/home" has one under another key; the other
                    // volumes in gDevList give the nested mount points.
                    excludeFilesMap = {{"/", "/(home|var)"}, {"/", "/tmp/(*.o)"}, {"/home", "/(home|var)"}};
                    gDevList = {Volume("/", "ext4"), Volume("/home", "ext4"), Volume("/var/lib/docker", "ext4"),
                                Volume("/srv", "ext4")};
                    EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, Volume("/", "ext4")));
                    EXPECT_TRUE(SnapshotChecksClean());
                    // Only x/home and the .o files are expected gone; the mount points home and
                    // var/lib/docker stay, and srv, absent before, is expected as a new 755
                    // directory.
                    std::map<std::string, std::string> expected = liveBefore_;
                    for (const char* gone : {"x/home", "tmp/a.o", "tmp/sub/b.o"}) expected.erase(gone);
                    expected["srv"] = "d 755";
                    EXPECT_EQ(expected, SnapshotManifest());
                    ExpectLiveAndOutsideUntouched();
                });
}

TEST_F(ExcludeInSnapshot, FailuresLeaveNothingMountedAndSayWhatStayed) {
    MakeVolumes(kExt4);
    InNamespace("mkdir -p keep cache && echo a > keep/other && echo b > keep/immutable && echo c > cache/x.tmp && "
                "chattr +i keep/immutable",
                [&] {
                    const _MountedDevices srv = Volume("/srv", "ext4");
                    gDevList = {srv};

                    // Nothing recorded for the volume: nothing happens.
                    excludeFilesMap = {{"/other", "/other/x"}};
                    backupvoltest::ClearActivityLog();
                    EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, srv));
                    EXPECT_FALSE(Exists(TROVBACKUPVOL_HIDDEN_MOUNT_DIR));

                    // btrfs: warning 2040, nothing mounted.
                    excludeFilesMap = {{"/srv", "/srv/cache"}};
                    // The activity log is not cleared here, so the single 2040 line shows the
                    // empty earlier run logged nothing.
                    EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), true, srv));
                    EXPECT_EQ(std::vector<std::string>{"3 2040"}, backupvoltest::ActivityCodes());
                    EXPECT_FALSE(Exists(TROVBACKUPVOL_HIDDEN_MOUNT_DIR));

                    // A snapshot that cannot be mounted: warning 2035, 0, nothing left mounted.
                    backupvoltest::ClearActivityLog();
                    // An 8 MiB image with no file system, so the snapshot mount fails; the run
                    // still returns 0 with warning 2035.
                    RawLoop empty(dir_ / "empty.img", 8);
                    ASSERT_TRUE(empty.ok());
                    EXPECT_EQ(0, ExcludeFilesFromSnapshot(empty.device(), false, srv));
                    EXPECT_EQ(std::vector<std::string>{"3 2035"}, backupvoltest::ActivityCodes());
                    EXPECT_EQ(std::vector<std::string>{}, WorkAreaMounts());
                    EXPECT_EQ(ProgramDir(), Cwd());

                    // An immutable file: warning 2035, the other entries still done.
                    excludeFilesMap = {{"/srv", "/srv/keep"}, {"/srv", "/srv/cache/(*.tmp)"}};
                    backupvoltest::ClearActivityLog();
                    EXPECT_EQ(0, ExcludeFilesFromSnapshot(snap_->device(), false, srv));
                    EXPECT_EQ(std::vector<std::string>{"3 2035"}, backupvoltest::ActivityCodes());
                    const auto after = SnapshotManifest();
                    EXPECT_TRUE(after.count("keep/immutable"));
                    EXPECT_FALSE(after.count("keep/other"));
                    EXPECT_FALSE(after.count("cache/x.tmp"));
                    EXPECT_EQ(std::vector<std::string>{}, WorkAreaMounts());
                    ExpectLiveAndOutsideUntouched();
                });
}

// The seam lambdas capture nothing, so what they see is kept in these globals.
std::vector<std::string> g_unmounts;
std::vector<unsigned> g_sleeps;

TEST_F(ExcludeInSnapshot, AnUnmountThatKeepsFailingIsTriedThreeTimesAndFailsTheVolume) {
    MakeVolumes(kExt4);
    InNamespace("mkdir -p cache && echo c > cache/x.tmp", [&] {
        excludeFilesMap = {{"/srv", "/srv/cache"}};
        gDevList = {Volume("/srv", "ext4")};
        backupvoltest::ClearActivityLog();
        g_unmounts.clear();
        g_sleeps.clear();
        ExcludeFilesSeams seams;
        // Every unmount attempt reports EBUSY, and sleep records its seconds instead of waiting.
        seams.unmount = [](const char* target) {
            g_unmounts.push_back(target);
            return EBUSY;
        };
        seams.sleep = [](unsigned seconds) { g_sleeps.push_back(seconds); };
        SetExcludeFilesSeams(seams);
        // The unmount error is the run's result; the seams are reset at once so later code
        // unmounts for real.
        EXPECT_EQ(EBUSY, ExcludeFilesFromSnapshot(snap_->device(), false, Volume("/srv", "ext4")));
        SetExcludeFilesSeams({});
        // Three attempts on the path relative to the work area, with a 5 second wait between
        // attempts, two in all.
        EXPECT_EQ((std::vector<std::string>{"snapshot/srv", "snapshot/srv", "snapshot/srv"}), g_unmounts);
        EXPECT_EQ((std::vector<unsigned>{5, 5}), g_sleeps);
        const std::string full = std::string(TROVBACKUPVOL_HIDDEN_MOUNT_DIR) + "/snapshot/srv";
        // A single log line of level 2, code 2032, naming the full path left mounted.
        EXPECT_EQ(std::vector<std::string>{"2 2032 Failed to unmount the snapshot mounted at " + full + ". Unmount it by hand before the next backup."},
                  trovtest::SplitLines(trovtest::ReadFile(backupvoltest::ActivityLogFile())));
        EXPECT_EQ(1u, WorkAreaMounts().size()) << "the snapshot stays mounted, the tmpfs over the work area is gone";
        EXPECT_EQ(ProgramDir(), Cwd());
        // Unmounts the snapshot the run left behind, so the namespace ends with nothing mounted.
        EXPECT_EQ(0, umount(full.c_str()));
    });
}

}  // namespace

}  // namespace test_exclude_snapshot
