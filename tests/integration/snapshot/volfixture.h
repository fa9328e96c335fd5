// Volumes for the snapshot client's tests on real devices: file systems made
// into sparse files on loop devices and filled, what independent tools say
// is used on them, the driver emulation (strict, every push kept) and the
// agent daemon stand-in in namespaces of the test's own.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "snapshot.h"
#include "trovimage.h"
#include "trovtest.h"

namespace voltest {

enum class Fs { Ext, Xfs, Btrfs, Reiser };

// One kind of volume.
struct VolumeCase {
    const char* name;
    Fs fs;
    const char* fstype;  // the type name as mounted
    const char* mkfs;    // mkfs command; the member devices are appended
    uint64_t bytes;      // per member
    int members;
    bool cowOnVolume;    // the copy-on-write directory lies on the volume
    bool pushPerGroup;   // TROV_INTERNAL_SET_EXCEPTION_BITMAP_TIMES = the group count
};

inline void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

// Which blocks of a member are used: bit b stands for block b from the
// device's start.
struct UsedMap {
    uint64_t blockSize = 0;
    uint64_t blocks = 0;
    std::vector<uint8_t> bits;

    bool Used(uint64_t b) const { return b < blocks && ((bits[b / 8] >> (b % 8)) & 1); }
    void Set(uint64_t b, bool used);
    uint64_t Count() const;
};

// The used blocks of member `member` of the volume on devices, from dumpe2fs,
// xfs_db (free-space tree and free list), btrfs inspect-internal (dump-super,
// dump-tree and the chunk map) or debugreiserfs.
UsedMap IndependentUsed(const VolumeCase& c, const std::vector<std::string>& devices, size_t member);

// The record's used-block bitmap as a map of the same kind.
UsedMap RecordUsed(const snapshot_ctl* ssctl, uint64_t blocks);

// A fresh reader's bitmap of the record's snapshot device (the cache file's
// blocks cleared as the sync clears them); empty for a kind not read here
// (ext and xfs are).
std::vector<uint8_t> FreshBitmap(const snapshot_ctl* ssctl);

// The test's volume: images, loop devices (detached at the end) and a mount
// point; made and filled by Make.
class Volume {
public:
    Volume(const VolumeCase& c, const std::string& dir);
    const std::vector<std::string>& devices() const { return devices_; }
    const std::string& mnt() const { return mnt_; }
    const VolumeCase& kind() const { return case_; }
    // mkfs over the devices; false on failure.
    bool Make();
    // Mounts the volume (read-only when asked) / unmounts it; true on success.
    bool Mount(bool readOnly = false);
    bool Unmount();
    // Fills the mounted volume until only `leave` of it is free, with files
    // of mixed sizes, every twelfth deleted again so that free space lies in
    // every group (about 90% used by default).
    bool Fill(unsigned seed, double leave = 0.06);
    // "path digest" lines of every file under dir but the cache files
    // (.ss<number>) and the copy-on-write directory.
    static std::string Manifest(const std::string& dir);
    // Detaches the source loops (btrfs copies cannot be checked beside them).
    void Detach();
    uint64_t DeviceBytes() const { return case_.bytes; }

private:
    VolumeCase case_;
    std::string mnt_;
    std::vector<std::string> images_;
    std::vector<std::string> devices_;
    std::vector<std::unique_ptr<trovtest::LoopDevice>> loops_;
};

// Runs body in new mount, IPC and PID namespaces with the agent daemon
// stand-in running, the driver emulation in strict mode keeping every push
// under dir/emu, and the debug log at dir/debug.log (level 4); in a process
// other than the namespace's first. /dev is overlaid with a layer of the
// sandbox's own, so the snapshot nodes the body makes stay private and go
// with it; held snapshots are reset at the end. 0 when the
// body returned 0.
struct Sandbox {
    std::string dir;
    std::string emu;
    std::string DebugLog() const;
    std::string Trace() const;
    // The kept pushes of the source device, in order.
    std::vector<std::vector<uint8_t>> Pushes(dev_t source) const;
};
int InSandbox(const std::string& dir, const std::function<int(Sandbox&)>& body);

// Reads length bytes at offset of a device, bypassing the page cache.
std::vector<uint8_t> ReadAt(const std::string& device, uint64_t offset, size_t length);
// True when every 512-byte sector of data holds the emulation's poison.
bool IsPoison(const uint8_t* data, size_t length);

// The read-only checker of a copy: e2fsck -fn, xfs_repair -n, btrfs check
// --readonly (all members' copies given for btrfs); its status and output.
trovtest::ShResult CheckCopy(Fs fs, const std::vector<std::string>& devices);

}  // namespace voltest
