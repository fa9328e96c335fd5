// Block maps of one file: the FIBMAP walk (one physical block per mapped
// file block) and the FS_IOC_FIEMAP extent list.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "trovfs.h"
#include "zellog.h"

namespace {

// Extents whose place on the device is not known or not a run of whole
// blocks: their blocks cannot be read or excluded from a volume image.
constexpr uint32_t kUnusableExtent = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                     FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                     FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED;

// Walks the blocks of an open file with FIBMAP and calls visit(physical) for
// every block that has a physical place (holes and unwritten blocks report
// 0 and are skipped). Returns 0, or -1 after logging.
template <typename Visit>
int WalkFibmap(const char* fn, int fd, uint64_t count, Visit visit) {
    for (uint64_t i = 0; i < count; ++i) {
        // FIBMAP takes the block number in an int, so a logical index above INT_MAX cannot be
        // asked for and is reported as EFBIG.
        if (i > (uint64_t)INT_MAX) {
            ZEL_LOG(3, "%s: ioctl(FIBMAP) failed: %s(%d).\n", fn, strerror(EFBIG), EFBIG);
            return -1;
        }
        int block = (int)i;
        // FIBMAP overwrites `block` in place, replacing the logical index with the physical block
        // number.
        if (ioctl(fd, FIBMAP, &block) != 0) {
            ZEL_LOG(3, "%s: ioctl(FIBMAP) failed: %s(%d).\n", fn, strerror(errno), errno);
            return -1;
        }
        // The value is read through uint32_t so a result with the high bit set is taken as
        // unsigned rather than sign-extended.
        uint64_t physical = (uint32_t)block;
        // Only every thousandth mapping is logged, which keeps the log size bounded for large
        // files.
        if (i % 1000 == 0) {
            ZEL_LOG(4, "%s: Cache file block no: %llu -> %llu.\n", fn, (unsigned long long)i,
                    (unsigned long long)physical);
        }
        if (physical != 0) visit(physical);
    }
    return 0;
}

// Opens the file and tells its block count. Returns the descriptor (invalid
// after logging a failure).
trov::UniqueFd OpenForFibmap(const char* fn, const char* path, uint64_t* count) {
    trov::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(3, "%s: open file(%s) failed: %s(%d).\n", fn, path, strerror(errno), errno);
        return fd;
    }
    int blocksize = 0;
    // The file system block size from FIGETBSZ is the unit for counting the file's blocks.
    if (ioctl(fd.get(), FIGETBSZ, &blocksize) != 0 || blocksize <= 0) {
        // When the ioctl succeeds but reports a non-positive size, errno may be zero, and EINVAL
        // is logged instead.
        int err = blocksize <= 0 && errno == 0 ? EINVAL : errno;
        ZEL_LOG(3, "%s: ioctl(FIGETBSZ) failed: %s(%d).\n", fn, strerror(err), err);
        return trov::UniqueFd();
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        ZEL_LOG(3, "%s: fstat(%s) failed: %s(%d).\n", fn, path, strerror(errno), errno);
        return trov::UniqueFd();
    }
    *count = ((uint64_t)st.st_size + (uint64_t)blocksize - 1) / (uint64_t)blocksize;
    ZEL_LOG(4, "%s: Cache file block count: %llu.\n", fn, (unsigned long long)*count);
    return fd;
}

void Widen(extfs_blk_no_range* range, uint64_t block, bool first) {
    // The first call sets both ends to the block, and later calls only widen the range. For
    // example, blocks 50, 20 and 80 give [20, 80].
    if (first || block < range->start) range->start = block;
    if (first || block > range->end) range->end = block;
}

// One FS_IOC_FIEMAP request from logical byte `start`, with room for
// `slots` extents. Null after logging a failure.
std::vector<unsigned char> FiemapRequest(int fd, uint64_t start, uint32_t slots) {
    // The buffer holds the header followed by `slots` extent records. With zero slots the kernel
    // only counts the extents.
    std::vector<unsigned char> buf(sizeof(struct fiemap) + (size_t)slots * sizeof(struct fiemap_extent));
    auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
    fm->fm_start = start;
    // The length runs from start to the top of the 64-bit byte range, so the request covers the
    // rest of the file.
    fm->fm_length = ~0ULL - start;
    // FIEMAP_FLAG_SYNC flushes the file before mapping, so delayed allocations are resolved when
    // possible.
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = slots;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) {
        ZEL_LOG(0, "fiemap ioctl() failed ec=%d\n", errno);
        // A successful buffer is never empty because it always holds the header, so an empty
        // vector marks failure.
        return {};
    }
    return buf;
}

// Collects the usable extents of the file. False after logging a failure.
bool CollectExtents(int fd, std::vector<struct fiemap_extent>* kept) {
    uint64_t start = 0;
    for (;;) {
        // The first request counts the extents from start, and the second is sized to exactly that
        // count.
        std::vector<unsigned char> counted = FiemapRequest(fd, start, 0);
        if (counted.empty()) return false;
        uint32_t slots = reinterpret_cast<struct fiemap*>(counted.data())->fm_mapped_extents;
        if (slots == 0) return true;
        std::vector<unsigned char> buf = FiemapRequest(fd, start, slots);
        if (buf.empty()) return false;
        auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
        // The kernel may map fewer extents than counted if the file changed in between. Capping at
        // slots keeps reads inside the buffer.
        uint32_t mapped = fm->fm_mapped_extents < slots ? fm->fm_mapped_extents : slots;
        for (uint32_t i = 0; i < mapped; ++i) {
            const struct fiemap_extent& e = fm->fm_extents[i];
            // Skipped extents still count as the last extent when deciding where to continue.
            if ((e.fe_flags & kUnusableExtent) || e.fe_length == 0) {
                ZEL_LOG(4, "fiemap: skip extent at logical %llu, flags 0x%x\n",
                        (unsigned long long)e.fe_logical, e.fe_flags);
                continue;
            }
            kept->push_back(e);
        }
        if (mapped == 0) return true;
        const struct fiemap_extent& last = fm->fm_extents[mapped - 1];
        // The walk stops when the last extent is flagged as last or when the buffer was not
        // filled.
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) || mapped < slots) return true;
        // The file gained extents between the two requests: go on after
        // the last one.
        uint64_t next = last.fe_logical + last.fe_length;
        // If the next position would not move past start, the walk stops, so the loop cannot
        // repeat the same request forever.
        if (next <= start) return true;
        start = next;
    }
}

}  // namespace

extern "C" {

int trovextfs_fetch_file_blocks(const char* path, extfs_blk_no_range* blk_range, uint64_t** blks,
                                uint64_t* blks_size) {
    static const char* const fn = "trovextfs_fetch_file_blocks";
    // The outputs are cleared first, so the caller sees null and zero after every later failure.
    if (blks) *blks = nullptr;
    if (blks_size) *blks_size = 0;
    if (!blk_range) {
        ZEL_LOG(3, "%s: block range desc is not initialized.\n", fn);
        return -1;
    }
    *blk_range = {0, 0};
    if (!path || !blks || !blks_size) return -1;
    uint64_t count = 0;
    trov::UniqueFd fd = OpenForFibmap(fn, path, &count);
    if (!fd) return -1;
    // This check keeps count * 8 from overflowing size_t.
    if (count > SIZE_MAX / sizeof(uint64_t)) {
        ZEL_LOG(3, "%s: lib_calloc(%llu) failed.\n", fn, (unsigned long long)count * 8);
        return -1;
    }
    // At least one byte is asked for, so an empty file still gets an array to hand back.
    auto* array = static_cast<uint64_t*>(lib_calloc(count ? count * sizeof(uint64_t) : 1, 0));
    if (!array) {
        ZEL_LOG(3, "%s: lib_calloc(%llu) failed.\n", fn, (unsigned long long)count * 8);
        return -1;
    }
    // Only blocks with a physical place are stored, so blks_size can be smaller than count.
    uint64_t stored = 0;
    int rc = WalkFibmap(fn, fd.get(), count, [&](uint64_t physical) {
        Widen(blk_range, physical, stored == 0);
        array[stored++] = physical;
    });
    if (rc != 0) {
        // On a failed walk the array is released and the range reset, so no partial result is
        // handed out.
        lib_free(array);
        *blk_range = {0, 0};
        return -1;
    }
    *blks = array;
    *blks_size = stored;
    return 0;
}

int trovextfs_fetch_file_block_range(const char* path, extfs_blk_no_range* blk_range) {
    static const char* const fn = "trovextfs_fetch_file_block_range";
    if (!blk_range) {
        ZEL_LOG(3, "%s: block range desc is not initialized.\n", fn);
        return -1;
    }
    *blk_range = {0, 0};
    if (!path) return -1;
    uint64_t count = 0;
    trov::UniqueFd fd = OpenForFibmap(fn, path, &count);
    if (!fd) return -1;
    bool first = true;
    // Only the range is kept here, and no block list is built.
    return WalkFibmap(fn, fd.get(), count, [&](uint64_t physical) {
        Widen(blk_range, physical, first);
        first = false;
    });
}

fibmap* get_file_fibmap(const char* file) {
    auto* map = static_cast<fibmap*>(lib_calloc(sizeof(fibmap), 0));
    if (!map) return nullptr;
    // The result is written straight into the struct's fields, and the struct is freed if the call
    // fails.
    if (trovextfs_fetch_file_blocks(file, &map->blks_range, &map->blks, &map->blk_cnt) != 0) {
        lib_free(map);
        return nullptr;
    }
    return map;
}

void put_file_fibmap(fibmap* map) {
    if (!map) return;
    // The block array from trovextfs_fetch_file_blocks is freed first, then the struct.
    lib_free(map->blks);
    lib_free(map);
}

struct fiemap* get_file_fiemap(const char* file) {
    if (!file) return nullptr;
    trov::UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(0, "open %s failed ec=%d\n", file, errno);
        return nullptr;
    }
    std::vector<struct fiemap_extent> kept;
    // Vector growth can throw bad_alloc. It is caught here so no exception leaves this extern "C"
    // function.
    try {
        if (!CollectExtents(fd.get(), &kept)) return nullptr;
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "Out of memory allocating fiemap\n");
        return nullptr;
    }
    // The header and all kept extents share one lib_calloc block, which lets put_file_fiemap
    // release it with a single lib_free.
    size_t bytes = sizeof(struct fiemap) + kept.size() * sizeof(struct fiemap_extent);
    auto* fm = static_cast<struct fiemap*>(lib_calloc(bytes, 0));
    if (!fm) {
        ZEL_LOG(0, "Out of memory allocating fiemap\n");
        return nullptr;
    }
    // The header reads like a whole-file request whose mapped and slot counts both equal the
    // number of kept extents. fm_start stays zero from calloc.
    fm->fm_length = ~0ULL;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_mapped_extents = (uint32_t)kept.size();
    fm->fm_extent_count = (uint32_t)kept.size();
    if (!kept.empty()) memcpy(fm->fm_extents, kept.data(), kept.size() * sizeof(struct fiemap_extent));
    return fm;
}

void put_file_fiemap(struct fiemap* map) { lib_free(map); }

}  // extern "C"
