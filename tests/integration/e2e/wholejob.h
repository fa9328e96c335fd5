// Whole backup jobs of the real program for end-to-end tests: a volume on a
// loop device mounted through an alias node (the mount-table reader leaves
// /dev/loop* names out), the program from the client kit with the driver
// emulation in strict mode and the engine stand-in, a local destination,
// and what a job left: exit status, activity lines, the job-result record,
// recovery points restored through qemu-img, and what must not be left
// behind. Everything lives in a sandbox of the test's own
// (backupvol_sandbox.h: mount, PID with /proc, IPC, network and UTS
// namespaces) with a layer over /dev for the alias and snapshot nodes.
//
//     RunBackupvolSandbox([&](BackupvolSandbox& box) {
//         e2e::WholeJob job(box);
//         e2e::TestVolume vol(job, "vol", e2e::kExt4Row, 64);
//         vol.WriteFile("a/b.bin", 100000, 1);
//         const auto before = vol.Manifest();
//         e2e::JobOutcome full = job.Run(JOBTYPE_BACKUP_FULL, {&vol});
//         EXPECT_EQ(0, full.status);
//         EXPECT_EQ(before, job.RestoredFiles(vol, job.RecoveryPoints().back()));
//         EXPECT_EQ("", job.WhatIsLeft());
//     });
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backupvol_sandbox.h"
#include "job.h"
#include "jobbase.h"
#include "trovimage.h"
#include "volfixture.h"

namespace e2e {

// A kind of file system the suite covers: how to make one, check a restored
// copy and tell its used blocks.
struct FsRow {
    const char* name;         // row name, e.g. "ext4"
    const char* fstype;       // the type as mounted
    const char* mkfs;         // command line; the device is appended
    const char* check;        // read-only checker of a restored copy; the image is appended
    const char* readOptions;  // mount options of a restored copy
    voltest::Fs oracle;       // the independent used-block reader
    // When set, the files of a restored copy are taken out with this
    // command (the image and a directory appended) instead of a mount.
    const char* extract = nullptr;
};

inline void PrintTo(const FsRow& row, std::ostream* os) { *os << row.name; }

// The ext4 row, for tests that need one kind of volume.
inline const FsRow kExt4Row = {"ext4",       "ext4",      "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0",
                               "e2fsck -fn", "ro,noload", voltest::Fs::Ext};

// ext4 of 4 KiB blocks whatever its size (mkfs.ext4 makes a small one of
// 1 KiB blocks): its map starts at block 0, so a compressed job copies it
// through the engine's asynchronous writer.
inline const FsRow kExt4FourKiBRow = {"ext4_4k", "ext4",
                                      "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0",
                                      "e2fsck -fn", "ro,noload", voltest::Fs::Ext};

// Volumes of small blocks: ext4 of 1 KiB blocks and xfs of 512-byte
// sectors; their snapshot devices must take such blocks too.
inline const FsRow kExt4OneKiBRow = {"ext4_1k", "ext4",
                                     "mkfs.ext4 -q -F -b 1024 -E lazy_itable_init=0,lazy_journal_init=0",
                                     "e2fsck -fn", "ro,noload", voltest::Fs::Ext};
// A frozen xfs keeps its log dirty: a restored copy has its log replayed by
// a mount, as on any restore, before xfs_repair judges it.
inline constexpr const char* kXfsCheck =
    "sh -c 'm=$(mktemp -d) && mount -o loop,nouuid \"$0\" \"$m\" && umount \"$m\" && rmdir \"$m\" && "
    "exec xfs_repair -n -f \"$0\"'";
inline const FsRow kXfs512Row = {"xfs_512", "xfs", "mkfs.xfs -q -f -s size=512", kXfsCheck, "ro,nouuid",
                                 voltest::Fs::Xfs};
constexpr int kXfsMib = 320;  // mkfs.xfs makes nothing below 300 MB

class WholeJob;

// A volume of the test on a loop device, mounted through "/dev/trove2e-NAME"
// at <sandbox>/mnt/NAME (or mountPoint); unmounted, its node removed and its
// loop device detached when it goes.
class TestVolume {
public:
    TestVolume(WholeJob& job, const std::string& name, const FsRow& row, int mib, const std::string& mountPoint = "");
    ~TestVolume();
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    const FsRow& row() const { return row_; }
    const std::string& mountPoint() const { return mount_; }
    const std::string& device() const { return alias_; }  // the alias node
    const std::string& image() const { return image_; }
    const std::string& loop() const { return loop_->path(); }

    // Writes a file (relative path, parents made) of bytes generated from
    // seed; Remove deletes one. Settle flushes the volume to its device.
    void WriteFile(const std::string& path, size_t bytes, unsigned seed) const;
    void Remove(const std::string& path) const;
    void Settle() const;
    // "./path" -> SHA-256 of every regular file below the mount point.
    std::map<std::string, std::string> Manifest() const;

private:
    const FsRow& row_;
    std::string image_, alias_, mount_;
    std::unique_ptr<trovtest::LoopDevice> loop_;
};

// One activity line.
struct ActivityLine {
    int type = 0;
    int code = 0;
    std::string text;
};

// What one run of the program left.
struct JobOutcome {
    int status = -1;
    std::string out, err;
    std::vector<ActivityLine> activity;
    std::string jobResult;  // the job-result file's bytes
    std::string debugLog;

    // The codes of the information lines, in order.
    std::vector<int> InfoCodes() const;
    // Error lines (type 2).
    std::vector<ActivityLine> Errors() const;
    // The first record of the job-result file; false when there is none.
    bool Record(JOB_RESULT& out) const;
};

// Where the emulation's state directory and the volumes' images lie: on
// the sandbox's tmpfs, or on an xfs with reflinks and 4 KiB sectors (as the
// whole-job benchmark has them: the takes are clones of the images there).
enum class StateOn { kTmpfs, kXfs4k };

class WholeJob {
public:
    // A layer over /dev, the emulation in strict mode, the destination.
    explicit WholeJob(trovtest::BackupvolSandbox& box, StateOn state = StateOn::kTmpfs);
    ~WholeJob();
    WholeJob(const WholeJob&) = delete;
    WholeJob& operator=(const WholeJob&) = delete;

    trovtest::BackupvolSandbox& box() { return box_; }
    const trovtest::BackupvolSandbox& box() const { return box_; }
    // The sandbox directory the tests' files go to.
    std::string Dir() const;
    // Where the volumes' images go: Dir(), or the xfs of StateOn::kXfs4k.
    std::string ImageDir() const;
    std::string Destination() const;
    // <destination>/<node directory's name>: the node's name, on a server's
    // data store followed by the node UUID in brackets.
    std::string NodeDirectory() const;
    // Where the node's recovery points lie: the node directory, or its
    // "ZIzire" folder for the server formats and advanced sessions.
    std::string SessionDirectory() const;
    // The recovery points of later jobs lie in the layout of output format
    // 3 or 4 (node directory with the node UUID, recovery points in
    // "ZIzire"), 5 ("ZIzire" in the plain node directory) or 2.
    void UseFormatLayout(int format);
    static constexpr const char* kNode = "e2enode";
    static constexpr const char* kNodeUuid = "7d1c6a52-0f3e-4b8a-9c21-5e7f0a1b2c3d";
    static constexpr const char* kServerUuid = "c0ffee00-1234-4abc-8def-0123456789ab";

    // Runs one job of the type over the volumes, with the job script's
    // defaults (destination, node, server UUID, the volumes, job name)
    // replaced or completed by keys.
    JobOutcome Run(JOB_TYPE type, const std::vector<const TestVolume*>& volumes,
                   const std::map<std::string, std::string>& keys = {});

    // Writes the job script Run would run (and sets jobID) without running
    // it, e.g. for the agent to start; the job's number.
    int WriteJobScript(JOB_TYPE type, const std::vector<const TestVolume*>& volumes,
                       const std::map<std::string, std::string>& keys = {});

    // The node's recovery points, oldest first ("S0000000001", ...), in the
    // session directory.
    std::vector<std::string> RecoveryPoints() const;
    // The qcow2 images of a recovery point (full paths).
    std::vector<std::string> Images(const std::string& point) const;
    // The volume as a recovery point holds it: qemu-img convert of its
    // image through the backing chain into a raw file of the sandbox (after
    // qemu-img check); its path.
    std::string Restore(const std::string& point) const;
    // The files of a restored copy of vol's kind (mounted read-only, or
    // taken out with the row's extract command).
    std::map<std::string, std::string> RestoredFiles(const TestVolume& vol, const std::string& raw) const;

    // Empty when nothing of the job is left behind: no job-monitor segment,
    // the pid file and every volume lock file lockable, no snapshot held,
    // no loop device on the sandbox's files but the volumes' own, no mount
    // below the snapshot mount directory, no trovagent. Else what is left.
    std::string WhatIsLeft() const;

    void AddVolume(const TestVolume* vol) { volumes_.push_back(vol); }
    void DropVolume(const TestVolume* vol);

private:
    trovtest::BackupvolSandbox& box_;
    std::unique_ptr<trovtest::LoopDevice> stateLoop_;  // under the xfs of StateOn::kXfs4k
    std::vector<const TestVolume*> volumes_;
    int jobs_ = 0;
    int format_ = 2;
};

// The lines of an activity log's text ("TYPE CODE TEXT").
std::vector<ActivityLine> ParseActivity(const std::string& text);

// The blocks of a copy that the oracle of its kind counts as used.
voltest::UsedMap UsedBlocks(const FsRow& row, const std::string& image);
// The used blocks of the copy that hold the emulation's poison; empty when
// none does, else the first few.
std::string PoisonedUsedBlocks(const FsRow& row, const std::string& image);
// The byte ranges a qcow2 image holds itself (not its backing files):
// (offset, length) pairs from qemu-img map.
std::vector<std::pair<uint64_t, uint64_t>> OwnRanges(const std::string& qcow2);

}  // namespace e2e
