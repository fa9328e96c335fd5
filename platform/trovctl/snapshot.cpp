// Taking, keeping and releasing the point-in-time copies, and the unit
// bitmaps over them.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "copyhelper.h"
#include "devstate.h"
#include "loopdev.h"
#include "requests.h"
#include "snapcopy.h"
#include "trovcpp/unique_fd.h"
#include "unitmaps.h"

namespace trovemu {

namespace {

// The major number reported to the caller for the snapshot device, since the snapshot is exposed
// through a loop device.
constexpr uint32_t kLoopMajor = 7;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Removes the files of one take, ignoring any that are missing. The base clone and base hashes are
// not among them, so a base survives a failed take.
void RemoveCopies(const StateDir& dir, dev_t dev) {
    for (const std::string& path : {SnapshotCopy(dir, dev), PristineClone(dir, dev), PristineHashes(dir, dev),
                                    NeededBitmap(dir, dev), PoisonedBitmap(dir, dev)})
        unlink(path.c_str());
}

// A bitmap is accepted only at exactly the expected length. A short or missing file gives false,
// and callers then fall back to an empty map.
bool ReadBitmap(const std::string& path, size_t size, Bitmap* out) {
    auto data = ReadWholeFile(path);
    if (!data || data->size() != size) return false;
    out->assign(data->begin(), data->end());
    return true;
}

bool WriteBitmap(const std::string& path, const Bitmap& map) {
    return WriteWholeFile(path, std::string(map.begin(), map.end()));
}

// Checks a bitmap request against the held snapshot: 0, or its errno.
int CheckBuffer(const DeviceState& state, const BufferArg& arg, std::string* detail) {
    if (!state.held) return ENOENT;
    *detail = "start_pos=" + std::to_string(arg.start_pos) + " buflen=" + std::to_string(arg.buflen);
    if (arg.start_pos != 0 || arg.buflen != state.held->bitmap_len) return EINVAL;
    if (!arg.buf) return EFAULT;
    return 0;
}

// The pristine side of the held snapshot: its clone, else its hashes.
CopySide Pristine(const StateDir& dir, dev_t dev, Hashes* hashes) {
    if (Exists(PristineClone(dir, dev))) return CopySide{PristineClone(dir, dev), nullptr};
    ReadHashes(PristineHashes(dir, dev), hashes);
    return CopySide{"", hashes};
}

// Same choice, for the base left by the last successful release.
CopySide Base(const StateDir& dir, dev_t dev, Hashes* hashes) {
    if (Exists(BaseClone(dir, dev))) return CopySide{BaseClone(dir, dev), nullptr};
    ReadHashes(BaseHashes(dir, dev), hashes);
    return CopySide{"", hashes};
}

std::string Stats(const CompareStats& stats) {
    return " shared=" + std::to_string(stats.proven_shared) + " read=" + std::to_string(stats.read);
}

}  // namespace

// Checks run in this order: a take_errno fault forces its errno; an existing held snapshot gives
// EEXIST; a state directory on the source device gives EDEADLK; a bad setting gives EINVAL; an
// unopenable source gives ENODEV; a size other than volume_len gives EINVAL. Only then are the
// copies made, the loop device attached and the bitmaps and state saved. Each later failure
// removes what this take made.
int HandleTake(const StateDir& dir, dev_t dev, bool freeze, volinfo* record, std::string* detail) {
    *detail = "volume_len=" + std::to_string(record->volume_len);
    if (int forced = ParseErrno(dir.Fault("take_errno", dev))) {
        *detail += " fault=take_errno";
        return forced;
    }
    DeviceState state = LoadDevice(dir, dev);
    if (state.held) {
        *detail += " already held";
        return EEXIST;
    }
    struct stat st;
    if (stat(dir.path().c_str(), &st) == 0 && st.st_dev == dev) {
        *detail += " the state directory lies on this device";
        return EDEADLK;  // freezing it would stop the emulation itself
    }
    Settings settings = dir.ReadSettings();
    if (!settings.problem.empty()) {
        *detail += " bad setting " + settings.problem;
        return EINVAL;
    }
    std::string devdir = dir.DeviceDir(dev);
    // The result is not needed: the directory may already exist, and it is where OpenBlockDevice
    // may make its temporary node.
    mkdir(devdir.c_str(), 0700);
    trov::UniqueFd source(OpenBlockDevice(dev, O_RDONLY, devdir));
    if (!source) {
        *detail += std::string(" source cannot be opened: ") + strerror(errno);
        return ENODEV;
    }
    int64_t length = BlockDeviceSize(source.get());
    if (length <= 0 || record->volume_len != length) {
        *detail += " device has " + std::to_string(length);
        return EINVAL;
    }
    RemoveCopies(dir, dev);  // whatever a crashed take left
    CopyResult copy = TakeCopy(CopyHelperPath(), source.get(), dev, length, freeze, PristineClone(dir, dev),
                               PristineHashes(dir, dev), SnapshotCopy(dir, dev));
    *detail += " " + copy.note;
    // The copy's note is already in detail when a failure returns, so the trace shows why.
    if (copy.error) {
        RemoveCopies(dir, dev);
        return copy.error;
    }
    HeldSnapshot held;
    held.length = length;
    held.size4bit = settings.size4bit;
    // Units round up, and so do bitmap bytes. For example, 100000 bytes at size4bit 4096 give 25
    // units and a 4-byte bitmap; 10 MiB at 65536 gives 160 units and 20 bytes.
    uint64_t units = (static_cast<uint64_t>(length) + settings.size4bit - 1) / settings.size4bit;
    held.bitmap_len = static_cast<uint32_t>((units + 7) / 8);
    held.copy = copy.method;
    // Incremental mode (-2) needs a base of the same length, as a clone or as hashes, and no
    // no_incremental fault set to 1. Otherwise the mode is 0.
    bool base = state.base_length == length && (Exists(BaseClone(dir, dev)) || Exists(BaseHashes(dir, dev)));
    held.mode = base && dir.Fault("no_incremental", dev) != "1" ? -2 : 0;
    // The take_minor0 fault skips attaching, so no snapshot device is made; later handlers treat a
    // loop_minor of 0 as no device.
    if (dir.Fault("take_minor0", dev) != "1") {
        // The snapshot device has the logical block size of its source, as a
        // real driver's has: its file system mounts from it as from the source.
        int block_size = 0;
        // A failed query, or a size below 512, falls back to 512.
        if (ioctl(source.get(), BLKSSZGET, &block_size) != 0 || block_size < 512) block_size = 512;
        *detail += " block_size=" + std::to_string(block_size);
        bool direct_io = false;
        held.loop_minor = AttachLoop(SnapshotCopy(dir, dev), static_cast<uint32_t>(block_size), &direct_io);
        // A minor of 0 means AttachLoop failed. Its errno, or EIO when errno is 0, is returned
        // after the copies are removed.
        if (held.loop_minor == 0) {
            int error = errno ? errno : EIO;
            *detail += std::string(" no loop device: ") + strerror(error);
            RemoveCopies(dir, dev);
            return error;
        }
        *detail += direct_io ? " direct_io=1" : " direct_io=0";
    } else {
        *detail += " fault=take_minor0";
    }
    // Every unit starts as needed and none as poisoned; SetExpBitmap narrows this later.
    Bitmap all(held.bitmap_len, 0xFF), none(held.bitmap_len, 0);
    state.held = held;
    // The state is saved last, so a take is recorded only once both bitmaps exist. On failure, the
    // loop device is detached before the copies are removed.
    if (!WriteBitmap(NeededBitmap(dir, dev), all) || !WriteBitmap(PoisonedBitmap(dir, dev), none) ||
        !SaveDevice(dir, dev, state)) {
        int error = errno ? errno : EIO;
        if (held.loop_minor) DetachLoop(held.loop_minor, SnapshotCopy(dir, dev));
        RemoveCopies(dir, dev);
        return error;
    }
    // The caller's record is filled only on success.
    record->mode = held.mode;
    record->start_pos = 0;
    record->trovssbd_major = kLoopMajor;
    record->trovssbd_minor = held.loop_minor;
    record->size4bit = held.size4bit;
    record->bitmap_len = held.bitmap_len;
    *detail += " copy=" + held.copy + " mode=" + std::to_string(held.mode) + " minor=" +
               std::to_string(held.loop_minor) + " size4bit=" + std::to_string(held.size4bit) +
               " bitmap_len=" + std::to_string(held.bitmap_len);
    return 0;
}

// Stores the caller's needed-unit bitmap. With keep_pushes it also keeps a numbered copy. In
// strict mode, every unit newly left out is poisoned through PoisonUnits and added to the poisoned
// bitmap.
int HandleSetExpBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    DeviceState state = LoadDevice(dir, dev);
    if (int bad = CheckBuffer(state, arg, detail)) return bad;
    const HeldSnapshot& held = *state.held;
    Bitmap needed(arg.buf, arg.buf + arg.buflen);
    Settings settings = dir.ReadSettings();
    uint64_t units = (static_cast<uint64_t>(held.length) + held.size4bit - 1) / held.size4bit;
    *detail += " needed=" + std::to_string(CountBits(needed)) + "/" + std::to_string(units);
    // The file name takes the first free sequence number, e.g. /000001-8-1.bitmap for device 8:1
    // on the first push. The result of that write does not change the answer.
    if (settings.keep_pushes) {
        std::string pushes = dir.File("pushes");
        mkdir(pushes.c_str(), 0700);
        int seq = 1;
        std::string name;
        do {
            char text[96];
            snprintf(text, sizeof(text), "/%06d-%u-%u.bitmap", seq++, major(dev), minor(dev));
            name = pushes + text;
        } while (Exists(name));
        WriteBitmap(name, needed);
        *detail += " kept=" + name.substr(pushes.size() + 1);
    }
    Bitmap poisoned;
    // A missing or wrong-sized poisoned map counts as nothing poisoned.
    if (!ReadBitmap(PoisonedBitmap(dir, dev), held.bitmap_len, &poisoned)) poisoned.assign(held.bitmap_len, 0);
    // Strict mode follows the settings file as it is at this push, not as it was at the take.
    if (settings.strict) {
        std::vector<uint64_t> fresh;
        uint64_t restored = 0;
        // A unit is fresh when it is neither needed nor already poisoned, so each unit is poisoned
        // at most once. Needed units that were poisoned before are only counted.
        for (uint64_t u = 0; u < units; ++u) {
            if (!TestBit(needed, u) && !TestBit(poisoned, u)) fresh.push_back(u);
            if (TestBit(needed, u) && TestBit(poisoned, u)) ++restored;
        }
        if (int error = PoisonUnits(held.loop_minor, SnapshotCopy(dir, dev), fresh, held.length, held.size4bit)) {
            *detail += std::string(" poisoning failed: ") + strerror(error);
            return error;
        }
        for (uint64_t u : fresh) SetBit(poisoned, u);
        *detail += " strict poisoned=" + std::to_string(fresh.size());
        // A unit given up once is not kept again, as with a real driver.
        if (restored) *detail += " needed_again_after_poison=" + std::to_string(restored);
    }
    // Both maps are written even without strict mode; the poisoned one is then rewritten as it was
    // read.
    if (!WriteBitmap(NeededBitmap(dir, dev), needed) || !WriteBitmap(PoisonedBitmap(dir, dev), poisoned)) return EIO;
    return 0;
}

// Answers only in incremental mode. The changed units come from ChangedUnits over the pristine
// side and the base, each either a file or a hash list. They are copied into the caller's buffer,
// whose length CheckBuffer has already matched to bitmap_len.
int HandleGetIncrBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    DeviceState state = LoadDevice(dir, dev);
    if (int bad = CheckBuffer(state, arg, detail)) return bad;
    const HeldSnapshot& held = *state.held;
    if (held.mode != -2) {
        *detail += " no base (mode " + std::to_string(held.mode) + ")";
        return EINVAL;
    }
    Hashes pristine_hashes, base_hashes;
    Bitmap changed(held.bitmap_len, 0);
    CompareStats stats;
    if (!ChangedUnits(Pristine(dir, dev, &pristine_hashes), Base(dir, dev, &base_hashes), held.length,
                      held.size4bit, &changed, &stats))
        return EIO;
    memcpy(arg.buf, changed.data(), changed.size());
    *detail += " changed=" + std::to_string(CountBits(changed)) + Stats(stats);
    return 0;
}

// Reports which units differ between the snapshot copy and its pristine side, passing the poisoned
// map to WrittenUnits along with the comparison.
int HandleGetSnapBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    DeviceState state = LoadDevice(dir, dev);
    if (int bad = CheckBuffer(state, arg, detail)) return bad;
    const HeldSnapshot& held = *state.held;
    if (held.loop_minor) {
        // What was written through the device's cache reaches the copy first.
        trov::UniqueFd loop(open(("/dev/loop" + std::to_string(held.loop_minor)).c_str(), O_RDONLY | O_CLOEXEC));
        // Best effort: a loop device that cannot be opened is skipped.
        if (loop) fsync(loop.get());
    }
    Bitmap poisoned;
    if (!ReadBitmap(PoisonedBitmap(dir, dev), held.bitmap_len, &poisoned)) poisoned.assign(held.bitmap_len, 0);
    Hashes pristine_hashes;
    Bitmap written(held.bitmap_len, 0);
    CompareStats stats;
    if (!WrittenUnits(SnapshotCopy(dir, dev), Pristine(dir, dev, &pristine_hashes), poisoned, held.length,
                      held.size4bit, &written, &stats))
        return EIO;
    memcpy(arg.buf, written.data(), written.size());
    *detail += " written=" + std::to_string(CountBits(written)) + Stats(stats);
    return 0;
}

// The snapshot device must be unused and detached before the copy file goes. A busy device or a
// failed detach leaves the snapshot held.
int HandleRelease(const StateDir& dir, dev_t dev, const resultinfo& record, std::string* detail) {
    *detail = "result=" + std::to_string(record.result) + " uuid=" + HexBytes(record.uuid, 16);
    DeviceState state = LoadDevice(dir, dev);
    if (!state.held) return ENOENT;
    if (dir.Fault("release_busy", dev) == "1") {
        *detail += " fault=release_busy";
        return EBUSY;
    }
    // Copied, because state.held is reset before the state is saved.
    const HeldSnapshot held = *state.held;
    if (held.loop_minor) {
        if (LoopInUse(held.loop_minor)) {
            *detail += " in use";
            return EBUSY;
        }
        if (int error = DetachLoop(held.loop_minor, SnapshotCopy(dir, dev))) {
            *detail += std::string(" detach failed: ") + strerror(error);
            return error;
        }
    }
    unlink(SnapshotCopy(dir, dev).c_str());
    // Only a result of 0 keeps this take: its uuid is stored, the old base files are removed, and
    // the pristine clone (else the pristine hashes) is renamed into the base. Any other result
    // keeps the previous base and its length.
    if (record.result == 0) {
        // This snapshot becomes the base of the next changed-unit bitmap.
        Uuid uuid;
        memcpy(uuid.data(), record.uuid, 16);
        state.verify_uuid = uuid;
        unlink(BaseClone(dir, dev).c_str());
        unlink(BaseHashes(dir, dev).c_str());
        if (Exists(PristineClone(dir, dev))) rename(PristineClone(dir, dev).c_str(), BaseClone(dir, dev).c_str());
        else rename(PristineHashes(dir, dev).c_str(), BaseHashes(dir, dev).c_str());
        state.base_length = held.length;
        *detail += " new base";
    } else {
        *detail += " base kept";
    }
    // Pristine files that were renamed are already gone; this clears the bitmaps and whatever else
    // of the take remains.
    RemoveCopies(dir, dev);
    state.held.reset();
    return SaveDevice(dir, dev, state) ? 0 : EIO;
}

// Reset does not check whether the snapshot device is in use; only a failed detach stops it. The
// final rmdir succeeds only if the device directory is empty by then.
int ResetDevice(const StateDir& dir, dev_t dev, std::string* detail) {
    DeviceState state = LoadDevice(dir, dev);
    if (state.held && state.held->loop_minor) {
        if (int error = DetachLoop(state.held->loop_minor, SnapshotCopy(dir, dev))) {
            *detail = std::string("detach failed: ") + strerror(error);
            return error;
        }
    }
    RemoveCopies(dir, dev);
    for (const std::string& path : {BaseClone(dir, dev), BaseHashes(dir, dev), dir.DeviceDir(dev) + "/state"})
        unlink(path.c_str());
    rmdir(dir.DeviceDir(dev).c_str());
    *detail = state.held ? "snapshot dropped" : "nothing held";
    return 0;
}

}  // namespace trovemu
