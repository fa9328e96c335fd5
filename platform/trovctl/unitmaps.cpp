#include "unitmaps.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "trovctlemu.h"
#include "trovcpp/unique_fd.h"

namespace trovemu {

namespace {

struct Extent {
    uint64_t logical, physical, length;
    uint32_t flags;
};

constexpr uint32_t kUnprovable = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                 FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;

// Every extent of a file (after flushing it). false when FIEMAP fails.
bool FileExtents(int fd, std::vector<Extent>* out) {
    constexpr unsigned int kBatch = 512;
    std::vector<uint8_t> raw(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(raw.data());
    uint64_t start = 0;
    out->clear();
    for (;;) {
        memset(raw.data(), 0, raw.size());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        if (map->fm_mapped_extents == 0) return true;
        bool last = false;
        for (unsigned int i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            out->push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            start = e.fe_logical + e.fe_length;
        }
        if (last) return true;
    }
}

// The extent holding offset p, or null; *next is where the next extent
// starts when p lies in a hole.
const Extent* Find(const std::vector<Extent>& extents, uint64_t p, uint64_t* next) {
    auto it = std::upper_bound(extents.begin(), extents.end(), p,
                               [](uint64_t v, const Extent& e) { return v < e.logical; });
    *next = it == extents.end() ? UINT64_MAX : it->logical;
    if (it == extents.begin()) return nullptr;
    const Extent& e = *(it - 1);
    return p < e.logical + e.length ? &e : nullptr;
}

// True when [start, end) lies on the same disk blocks in both files, or in
// holes of both.
bool SameBlocks(const std::vector<Extent>& a, const std::vector<Extent>& b, uint64_t start, uint64_t end) {
    for (uint64_t p = start; p < end;) {
        uint64_t next_a, next_b;
        const Extent* ea = Find(a, p, &next_a);
        const Extent* eb = Find(b, p, &next_b);
        if (!ea && !eb) {
            p = std::min({next_a, next_b, end});
            continue;
        }
        if (!ea || !eb) return false;
        if ((ea->flags | eb->flags) & kUnprovable) return false;
        if ((ea->flags & FIEMAP_EXTENT_UNWRITTEN) != (eb->flags & FIEMAP_EXTENT_UNWRITTEN)) return false;
        if (ea->physical + (p - ea->logical) != eb->physical + (p - eb->logical)) return false;
        p = std::min({ea->logical + ea->length, eb->logical + eb->length, end});
    }
    return true;
}

bool ReadAt(int fd, uint8_t* buffer, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, buffer + done, n - done, offset + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {  // past the end of the file: zeros, as the device reads them
            memset(buffer + done, 0, n - done);
            return true;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool HashesDiffer(const Hashes& a, const Hashes& b, uint64_t first, uint64_t count) {
    for (uint64_t i = first; i < first + count; ++i) {
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) return true;
    }
    return false;
}

// Compares one unit of two sides: true when it differs.
bool UnitDiffers(const CopySide& a, int fa, const CopySide& b, int fb, const std::vector<Extent>* ea,
                 const std::vector<Extent>* eb, int64_t offset, size_t n, std::vector<uint8_t>& ba,
                 std::vector<uint8_t>& bb, bool* error, CompareStats* stats) {
    if (ea && eb && SameBlocks(*ea, *eb, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset) + n)) {
        ++stats->proven_shared;
        return false;
    }
    uint64_t first = static_cast<uint64_t>(offset) / kHashBlock;
    uint64_t count = (n + kHashBlock - 1) / kHashBlock;
    if (fa >= 0 && fb >= 0) {
        ++stats->read;
        if (!ReadAt(fa, ba.data(), n, offset) || !ReadAt(fb, bb.data(), n, offset)) *error = true;
        return memcmp(ba.data(), bb.data(), n) != 0;
    }
    // One side or both known only by hashes: hash the other one's blocks.
    Hashes ha, hb;
    const Hashes* pa = a.hashes;
    const Hashes* pb = b.hashes;
    for (auto [fd, side, out, buf] : {std::tuple{fa, pa, &ha, &ba}, std::tuple{fb, pb, &hb, &bb}}) {
        if (fd < 0) continue;
        ++stats->read;
        if (!ReadAt(fd, buf->data(), n, offset)) *error = true;
        out->resize(first + count);
        for (uint64_t i = 0; i < count; ++i) {
            size_t len = std::min<size_t>(kHashBlock, n - i * kHashBlock);
            HashBlock(buf->data() + i * kHashBlock, len, &(*out)[first + i]);
        }
    }
    return HashesDiffer(fa >= 0 ? ha : *pa, fb >= 0 ? hb : *pb, first, count);
}

}  // namespace

uint64_t CountBits(const Bitmap& map) {
    uint64_t n = 0;
    for (uint8_t byte : map) n += static_cast<uint64_t>(__builtin_popcount(byte));
    return n;
}

bool ChangedUnits(const CopySide& a, const CopySide& b, int64_t length, uint32_t size4bit, Bitmap* changed,
                  CompareStats* stats) {
    uint64_t units = (static_cast<uint64_t>(length) + size4bit - 1) / size4bit;
    std::fill(changed->begin(), changed->end(), 0);
    trov::UniqueFd fa(a.file.empty() ? -1 : open(a.file.c_str(), O_RDONLY | O_CLOEXEC));
    trov::UniqueFd fb(b.file.empty() ? -1 : open(b.file.c_str(), O_RDONLY | O_CLOEXEC));
    if ((!a.file.empty() && !fa) || (!b.file.empty() && !fb)) return false;
    if ((!fa && !a.hashes) || (!fb && !b.hashes)) return false;
    std::vector<Extent> ea, eb;
    bool mapped = fa && fb && FileExtents(fa.get(), &ea) && FileExtents(fb.get(), &eb);
    std::vector<uint8_t> ba(size4bit), bb(size4bit);
    bool error = false;
    for (uint64_t u = 0; u < units && !error; ++u) {
        int64_t offset = static_cast<int64_t>(u * size4bit);
        size_t n = static_cast<size_t>(std::min<int64_t>(size4bit, length - offset));
        if (UnitDiffers(a, fa.get(), b, fb.get(), mapped ? &ea : nullptr, mapped ? &eb : nullptr, offset, n, ba, bb,
                        &error, stats))
            SetBit(*changed, u);
    }
    return !error;
}

bool WrittenUnits(const std::string& snapshot, const CopySide& pristine, const Bitmap& poisoned, int64_t length,
                  uint32_t size4bit, Bitmap* written, CompareStats* stats) {
    Bitmap differs(written->size());
    if (!ChangedUnits(CopySide{snapshot, nullptr}, pristine, length, size4bit, &differs, stats)) return false;
    std::fill(written->begin(), written->end(), 0);
    trov::UniqueFd fd(open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::vector<uint8_t> buffer(size4bit);
    uint64_t units = (static_cast<uint64_t>(length) + size4bit - 1) / size4bit;
    for (uint64_t u = 0; u < units; ++u) {
        if (!TestBit(differs, u)) continue;
        if (!TestBit(poisoned, u)) {
            SetBit(*written, u);
            continue;
        }
        // A poisoned unit counts as written once anything but poison is there.
        int64_t offset = static_cast<int64_t>(u * size4bit);
        size_t n = static_cast<size_t>(std::min<int64_t>(size4bit, length - offset));
        if (!ReadAt(fd.get(), buffer.data(), n, offset)) return false;
        for (size_t i = 0; i < n; i += TROVCTLEMU_POISON_LEN) {
            if (memcmp(buffer.data() + i, TROVCTLEMU_POISON, std::min<size_t>(TROVCTLEMU_POISON_LEN, n - i)) != 0) {
                SetBit(*written, u);
                break;
            }
        }
    }
    return true;
}

int PoisonUnits(uint32_t minor, const std::string& snapshot, const std::vector<uint64_t>& units, int64_t length,
                uint32_t size4bit) {
    if (units.empty()) return 0;
    std::string target = minor ? "/dev/loop" + std::to_string(minor) : snapshot;
    trov::UniqueFd fd(open(target.c_str(), O_WRONLY | O_CLOEXEC | (minor ? O_DIRECT : 0)));
    if (!fd) return errno;
    void* raw = nullptr;
    if (posix_memalign(&raw, 4096, size4bit) != 0) return ENOMEM;
    std::unique_ptr<uint8_t, decltype(&free)> pattern(static_cast<uint8_t*>(raw), &free);
    for (uint32_t i = 0; i < size4bit; i += TROVCTLEMU_POISON_LEN)
        memcpy(pattern.get() + i, TROVCTLEMU_POISON, TROVCTLEMU_POISON_LEN);
    for (uint64_t u : units) {
        int64_t offset = static_cast<int64_t>(u * size4bit);
        size_t n = static_cast<size_t>(std::min<int64_t>(size4bit, length - offset));
        for (size_t done = 0; done < n;) {
            ssize_t w = pwrite(fd.get(), pattern.get() + done, n - done, offset + static_cast<int64_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += static_cast<size_t>(w);
        }
    }
    if (fsync(fd.get()) != 0) return errno;
    return 0;
}

}  // namespace trovemu
