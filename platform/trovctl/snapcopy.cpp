/*
 * Makes the point-in-time copy of a block device, and the per-block content hashes used to compare
 * copies later. OpenBlockDevice and MountPointOf find the device's node and its mounted file
 * system. MakeCopy holds a Freeze on that mount while it does one of two things: it reflinks a
 * loop device's backing file (LoopBackingFile, CloneInto), or it reads the whole device into the
 * snapshot file (CopyDevice), hashing each 4096-byte block through AppendHashes. On the clone
 * path, a second clone made after the thaw becomes the writable snapshot. HashFile, ReadHashes and
 * WriteHashes build and store the same per-block hash lists for later comparison.
 */
#include "snapcopy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "trovcpp/unique_fd.h"

namespace trovemu {

namespace {

// 4 MiB is a multiple of kHashBlock (1024 blocks), so each chunk handed to AppendHashes starts on
// a block boundary. Only the device's final chunk can end in a partial block.
constexpr size_t kChunk = 4u << 20;  // bytes per read of the copy

// Memory from posix_memalign must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Returns a 4096-aligned buffer, as O_DIRECT reads need, or an empty one when posix_memalign
// fails; CopyDevice turns that into ENOMEM.
AlignedBuffer Allocate(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, n) != 0) return AlignedBuffer();
    return AlignedBuffer(static_cast<uint8_t*>(p));
}

// Opens path only after stat shows it is a block node for exactly dev, so a stale or reused name
// is never opened. Returns -1 otherwise.
int OpenIfDevice(const std::string& path, dev_t dev, int flags) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) return -1;
    return open(path.c_str(), flags | O_CLOEXEC);
}

// Scans a single directory level for a block node of dev. Every DT_BLK or DT_UNKNOWN entry is
// confirmed with lstat, so symbolic links are not followed. Returns the first match, or an empty
// string.
std::string FindInDirectory(const std::string& dir, dev_t dev) {
    trov::UniqueDir d(opendir(dir.c_str()));
    if (!d) return {};
    while (dirent* entry = readdir(d.get())) {
        if (entry->d_type != DT_BLK && entry->d_type != DT_UNKNOWN) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return path;
    }
    return {};
}

// Unescapes the octal escapes of /proc/self/mountinfo fields.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash followed by a digit starts a three-digit octal escape, as mountinfo writes a
        // space as backslash 040. The escape becomes one byte, and the loop skips its digits.
        if (field[i] == '\\' && i + 3 < field.size() + 0 && isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Freezes the file system mounted at a mount point for a scope.
class Freeze {
public:
    // On failure, error_ keeps the errno and fd_ stays empty, so the destructor thaws only a file
    // system this object actually froze.
    explicit Freeze(const std::string& mount_point) {
        fd_.reset(open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_) {
            error_ = errno;
            return;
        }
        if (ioctl(fd_.get(), FIFREEZE, 0) != 0) {
            error_ = errno;
            fd_.reset();
        }
    }
    ~Freeze() {
        if (fd_) ioctl(fd_.get(), FITHAW, 0);
    }
    // Not copyable, because a copy would thaw the same file system a second time.
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;
    int error() const { return error_; }

private:
    trov::UniqueFd fd_;
    int error_ = 0;
};

// The backing file of a loop device, opened read-only, when the whole device
// is that file from its start. -1 otherwise (why in *why).
int LoopBackingFile(int source_fd, dev_t dev, int64_t length, std::string* why) {
    // Major 7 is the loop driver; any other device falls back to the copy path.
    if (major(dev) != 7) {
        *why = "not a loop device";
        return -1;
    }
    struct loop_info64 info;
    if (ioctl(source_fd, LOOP_GET_STATUS64, &info) != 0) {
        *why = "loop status unreadable";
        return -1;
    }
    // The clone is used only when the device shows its file from byte 0 and no size limit is
    // smaller than length. A nonzero offset, or a limit below the device length, rules it out.
    if (info.lo_offset != 0 || (info.lo_sizelimit != 0 && static_cast<int64_t>(info.lo_sizelimit) < length)) {
        *why = "loop device covers part of its file";
        return -1;
    }
    // sysfs gives the backing file's path. The path is reopened and checked against the device and
    // inode the loop driver reports, so a different file now at that path is refused.
    std::ifstream in("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                     "/loop/backing_file");
    std::string path;
    if (!std::getline(in, path) || path.empty()) {
        *why = "backing file unknown";
        return -1;
    }
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != info.lo_device || st.st_ino != info.lo_inode) {
        *why = "backing file not reachable from here";
        return -1;
    }
    // Ownership of the descriptor passes to the caller.
    return fd.release();
}

// Creates path fresh (O_EXCL, no symlink followed), shares the extents of from_fd with FICLONE,
// then sets the size to exactly length, which trims any tail of the backing file past the device.
// Any failure removes the half-made file, so a later attempt can create it again.
bool CloneInto(int from_fd, const std::string& path, int64_t length, std::string* why) {
    trov::UniqueFd to(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!to) {
        *why = std::string("cannot create the copy: ") + strerror(errno);
        return false;
    }
    if (ioctl(to.get(), FICLONE, from_fd) != 0 || ftruncate(to.get(), length) != 0) {
        *why = std::string("no clone: ") + strerror(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

// Reads n bytes as 8-byte words, so n must be a multiple of 8. Callers pass a full 4096-byte block
// or a length already padded with zeros.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        if (v) return false;
    }
    return true;
}

// Appends the hashes of n bytes at data, one per block. Volumes are mostly
// unused: a block of zeros takes the hash worked out once.
void AppendHashes(const uint8_t* data, size_t n, Hashes* hashes) {
    // Worked out once per process, on the first call.
    static const Hash kZeroBlock = [] {
        const std::vector<uint8_t> zeros(kHashBlock);
        Hash h;
        HashBlock(zeros.data(), zeros.size(), &h);
        return h;
    }();
    for (size_t block = 0; block < n; block += kHashBlock) {
        const size_t size = std::min<size_t>(kHashBlock, n - block);
        Hash h;
        // Only full blocks take the shortcut. A short final block, e.g. 1000 bytes, is hashed at
        // its own size, so it matches HashFile over the same length.
        if (size == kHashBlock && AllZero(data + block, size)) {
            h = kZeroBlock;
        } else {
            HashBlock(data + block, size, &h);
        }
        hashes->push_back(h);
    }
}

// Full copy with direct I/O in large chunks; zero chunks stay holes.
int CopyDevice(int source_fd, int64_t length, const std::string& snapshot, Hashes* hashes) {
    // Reads go through a duplicated descriptor with O_DIRECT set, using the aligned buffer below.
    trov::UniqueFd direct(fcntl(source_fd, F_DUPFD_CLOEXEC, 0));
    int flags = fcntl(direct.get(), F_GETFL);
    fcntl(direct.get(), F_SETFL, flags | O_DIRECT);
    // The snapshot must not exist yet. It is sized to length first, so chunks that are never
    // written read back as zeros.
    trov::UniqueFd out(open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return errno;
    if (ftruncate(out.get(), length) != 0) return errno;
    AlignedBuffer buffer = Allocate(kChunk);
    if (!buffer) return ENOMEM;
    hashes->clear();
    for (int64_t offset = 0; offset < length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, length - offset));
        ssize_t got = pread(direct.get(), buffer.get(), want, offset);
        // Interrupted reads are retried at the same offset. A read of 0 before length is reached
        // means the device ended early, and gives EIO.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        size_t n = static_cast<size_t>(got);
        // A read whose size is not a multiple of 8 is padded with zeros to the next multiple, so
        // AllZero's word reads see no stale bytes; e.g. 4100 bytes become 4104 checked.
        if (n % 8 != 0) memset(buffer.get() + n, 0, 8 - n % 8);
        if (!AllZero(buffer.get(), (n + 7) / 8 * 8)) {
            // Loops until the whole chunk is written, since pwrite may write less than asked.
            for (size_t done = 0; done < n;) {
                ssize_t w = pwrite(out.get(), buffer.get() + done, n - done, offset + static_cast<int64_t>(done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return w < 0 ? errno : EIO;
                done += static_cast<size_t>(w);
            }
        }
        // Every chunk is hashed, zero or not, so the list has one entry per block of the device.
        AppendHashes(buffer.get(), n, hashes);
        offset += static_cast<int64_t>(n);
    }
    // The copy must reach the disk before success is reported.
    if (fsync(out.get()) != 0) return errno;
    return 0;
}

}  // namespace

// Takes the SHA-256 of the data and keeps only as many leading bytes as a Hash holds (16).
void HashBlock(const uint8_t* data, size_t n, Hash* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr);
    memcpy(out->data(), digest, out->size());
}

// Tries, in order: the /dev/block/MAJ:MIN link, then a node found in /dev or /dev/mapper, and last
// a node of its own made in scratch_dir.
int OpenBlockDevice(dev_t dev, int flags, const std::string& scratch_dir) {
    std::string text = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    int fd = OpenIfDevice("/dev/block/" + text, dev, flags);
    if (fd >= 0) return fd;
    for (const char* dir : {"/dev", "/dev/mapper"}) {
        std::string found = FindInDirectory(dir, dev);
        if (!found.empty() && (fd = OpenIfDevice(found, dev, flags)) >= 0) return fd;
    }
    // The node name carries the pid, so concurrent processes do not collide. A leftover of this
    // pid is removed first, and the node is unlinked right after the open, keeping the open's
    // errno.
    std::string node = scratch_dir + "/source." + std::to_string(getpid()) + ".node";
    unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0600, dev) != 0) return -1;
    fd = OpenIfDevice(node, dev, flags);
    int saved = errno;
    unlink(node.c_str());
    errno = saved;
    return fd;
}

// Size in bytes from BLKGETSIZE64, or -1 when the ioctl fails.
int64_t BlockDeviceSize(int fd) {
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) return -1;
    return static_cast<int64_t>(size);
}

// Walks /proc/self/mountinfo. The third field is the mounted device as MAJ:MIN and the fifth is
// the mount point; after " - " come the file system type and the mount source. A line matches on
// MAJ:MIN, or when its source is an absolute path to a block node of dev. The first match's mount
// point is returned unescaped.
std::string MountPointOf(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devtext, root, mount_point;
        fields >> id >> parent >> devtext >> root >> mount_point;
        size_t dash = line.find(" - ");
        std::string source;
        if (dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            std::string type;
            tail >> type >> source;
        }
        bool match = devtext == want;
        if (!match && !source.empty() && source[0] == '/') {
            struct stat st;
            match = stat(Unescape(source).c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
        }
        if (match) return Unescape(mount_point);
    }
    return {};
}

CopyResult MakeCopy(int source_fd, dev_t dev, int64_t length, bool freeze, const std::string& pristine_clone,
                    const std::string& hashes_file, const std::string& snapshot) {
    CopyResult result;
    std::string why;
    // The loop check runs before any freeze. When it fails, why holds the reason, which is later
    // added to the note.
    trov::UniqueFd backing(LoopBackingFile(source_fd, dev, length, &why));
    {
        // The Freeze lives in this block, so the file system is thawed whenever the block ends,
        // including every return inside it.
        std::unique_ptr<Freeze> frozen;
        std::string mount_point = freeze ? MountPointOf(dev) : std::string();
        if (!mount_point.empty()) {
            frozen = std::make_unique<Freeze>(mount_point);
            // A refused freeze ends the take with that errno, instead of copying a file system
            // that may still change.
            if (int error = frozen->error()) {
                const char* name = strerrorname_np(error);
                result.error = error;
                result.note = "freeze of " + mount_point + " refused: FIFREEZE " + (name ? name : "E?") + "(" +
                              std::to_string(error) + ") " + strerror(error);
                return result;
            }
            result.note = "frozen=" + mount_point;
        } else {
            result.note = freeze ? "not mounted: no freeze" : "no freeze";
        }
        // Clone path: the pristine clone is made while frozen, so it shows the single frozen
        // moment.
        if (backing && CloneInto(backing.get(), pristine_clone, length, &why)) {
            result.method = "clone";
        } else {
            // The slow path copies the whole device while it is frozen.
            Hashes hashes;
            result.error = CopyDevice(source_fd, length, snapshot, &hashes);
            result.method = "copy";
            result.note += " (" + why + ")";
            // Hashes are written only after a good copy. On any error, the partial snapshot is
            // removed.
            if (result.error == 0 && !WriteHashes(hashes_file, hashes)) result.error = errno ? errno : EIO;
            if (result.error) unlink(snapshot.c_str());
            return result;  // thawed here
        }
    }
    // Clone path, thawed: the snapshot is a second clone that may be written.
    trov::UniqueFd pristine(open(pristine_clone.c_str(), O_RDONLY | O_CLOEXEC));
    if (!pristine || !CloneInto(pristine.get(), snapshot, length, &why)) {
        result.error = EIO;
        result.note += " (" + why + ")";
        unlink(pristine_clone.c_str());
    }
    return result;
}

// Reads through the page cache in kChunk pieces and hashes them exactly as CopyDevice does, so the
// two lists compare block by block. Returns false on open failure, a read error, or a file shorter
// than length.
bool HashFile(const std::string& path, int64_t length, Hashes* out) {
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::vector<uint8_t> buffer(kChunk);
    out->clear();
    for (int64_t offset = 0; offset < length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, length - offset));
        ssize_t got = pread(fd.get(), buffer.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        AppendHashes(buffer.data(), static_cast<size_t>(got), out);
        offset += got;
    }
    return true;
}

// Reads 16-byte records until one is incomplete; a trailing partial record is dropped. Returns
// true whenever the file opened, even if it is empty.
bool ReadHashes(const std::string& path, Hashes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->clear();
    Hash h;
    while (in.read(reinterpret_cast<char*>(h.data()), h.size())) out->push_back(h);
    return true;
}

// Writes to path.tmp and renames it over path, so readers see either the old list or the whole new
// one.
bool WriteHashes(const std::string& path, const Hashes& hashes) {
    std::string temp = path + ".tmp";
    {
        std::ofstream outf(temp, std::ios::binary | std::ios::trunc);
        for (const Hash& h : hashes) outf.write(reinterpret_cast<const char*>(h.data()), h.size());
        if (!outf) return false;
    }
    return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace trovemu
