// Volumes on loop devices and jobs of the test driver bvjob over them, in a
// sandbox of the test's own (backupvol_sandbox.h): ext4 volumes and a
// two-device btrfs raid1 volume mounted under /tmp/trovbv/mnt, job
// scripts, the traces of the driver emulation, the engine and the user's
// scripts merged by their monotonic stamps, and the restore of a recovery
// point through trovimage and qemu-img.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backupvol_sandbox.h"
#include "trovimage.h"

namespace volumejobs {

// A mounted test volume.
class TestVolume {
public:
    // kind: "ext4" (one device of mib MiB, 4 KiB blocks), "ext4-1k" (1 KiB
    // blocks) or "btrfs-raid1" (two devices of mib MiB each, data and
    // metadata mirrored). Throws on failure.
    TestVolume(const std::string& name, const std::string& kind, int mib);
    ~TestVolume();
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    const std::string& mountPoint() const { return mount_; }
    const std::string& fsType() const { return fsType_; }
    // The member devices in the order btrfs lists them (one for ext4).
    std::vector<std::string> devices() const;
    // The member images (sparse files).
    const std::vector<std::string>& images() const { return images_; }
    // Grows every member image and its loop device by mib MiB (the file
    // system stays as it is).
    void Grow(int mib);

    // Writes a file of the volume (relative path, parents made) with bytes
    // generated from seed; syncs.
    void WriteData(const std::string& path, size_t bytes, unsigned seed) const;
    void Remove(const std::string& path) const;
    // Path -> SHA-256 of every regular file below the mount point (or below
    // root, a copy of the volume mounted elsewhere).
    std::map<std::string, std::string> Files() const;
    static std::map<std::string, std::string> FilesBelow(const std::string& root);

    void Unmount();
    // Unmounts, makes btrfs forget the members and detaches them: the
    // volume is gone (its images stay).
    void Detach();

private:
    std::string name_, mount_, fsType_;
    std::vector<std::string> images_;
    std::vector<std::unique_ptr<trovtest::LoopDevice>> loops_;
    bool mounted_ = false;
};

// What the driver printed about one volume it backed up.
struct VolumeOutcome {
    unsigned long long protectedSize = 0, processSize = 0, replicateSize = 0;
    unsigned long long totalSize = 0;
    std::string fsUuid, raidInfo;  // hex; raidInfo "-" when not written
    long long snapshotTime = 0;
    unsigned phase = 0, status = 0;
    unsigned long long xfer = 0, est = 0;
    std::string progressPhases;  // "4", or "-" when no progress was reported
    bool cached = false;         // the engine handle cached while copying, cleared after
};

// One run of the driver.
struct JobRun {
    int status = -1;
    std::string out, err;
    int jobType = -1;                      // jobtype=
    std::map<std::string, int> types;      // volume -> type
    std::map<std::string, int> results;    // volume -> result
    int release = -99;                     // release=
    int ret = -99;                         // ret=
    std::map<std::string, VolumeOutcome> volumes;
    // -99 for a volume the output does not name.
    int type(const std::string& volume) const { return types.count(volume) ? types.at(volume) : -99; }
    int result(const std::string& volume) const { return results.count(volume) ? results.at(volume) : -99; }
};

// One line of the merged traces.
struct TraceEvent {
    double stamp = 0;
    std::string source;  // "emu", "engine", "script"
    std::string text;    // the line without its stamp
};

class VolumeJobs {
public:
    explicit VolumeJobs(trovtest::BackupvolSandbox& box);
    ~VolumeJobs();

    trovtest::BackupvolSandbox& box() { return box_; }
    // The destination of the jobs (a directory of the sandbox).
    std::string Destination(const std::string& name = "dest") const;
    std::string NodeDir(const std::string& dest = "dest") const;

    // The job script: the defaults (destination, target host = this host,
    // the volumes, job type 1) with keys replaced or added.
    void Script(const std::vector<const TestVolume*>& volumes, const std::map<std::string, std::string>& keys = {});
    // A user script of the prepost directory: records its name, stage and a
    // monotonic stamp into the scripts' trace, may leave line in the result
    // file, ends with status.
    void UserScript(const std::string& name, int status = 0, const std::string& line = "") const;
    // Engine fault switches of the next runs (the trace switches are always
    // added).
    void EngineFaults(const std::string& faults);
    // Driver emulation faults ("KEY=VALUE ..."), cleared with "".
    void EmulationFaults(const std::string& faults) const;

    JobRun Run(const std::vector<std::string>& extra = {}, int timeoutMs = 300000);

    // The traces so far, merged in time order.
    std::vector<TraceEvent> Trace() const;
    // Forgets the traces so far.
    void ClearTraces() const;
    // What trovctlemu status says about held snapshots: the number held.
    int HeldSnapshots() const;

    // The recovery points of the node, oldest first ("S0000000001", ...;
    // "ZIzire/S..." on a server or data store).
    std::vector<std::string> RecoveryPoints(const std::string& dest = "dest") const;
    // The images of a recovery point ("<name>.qcow2" file names).
    std::vector<std::string> Images(const std::string& point, const std::string& dest = "dest") const;
    // Restores an image with trovimage into out and with qemu-img convert of
    // the chain into out + ".qemu"; checks qemu-img check, that both agree.
    void Restore(const std::string& point, const std::string& image, const std::string& out,
                 const std::string& dest = "dest") const;

private:
    trovtest::BackupvolSandbox& box_;
    std::string bvjob_;
    std::string engineFaults_;
};

// "MAJOR:MINOR" of a device node, as the driver emulation's trace names it;
// "?" when it cannot be read.
std::string DevText(const std::string& device);
// The hexadecimal digits of a UUID's text, in lower case.
std::string HexDigits(const std::string& uuidText);

// The ext4 checker's verdict on an image file: empty when clean, else its
// output.
std::string CheckExt4(const std::string& image);
// The files of an ext4 image (mounted read-only through a loop device).
std::map<std::string, std::string> Ext4Files(const std::string& image);

}  // namespace volumejobs
