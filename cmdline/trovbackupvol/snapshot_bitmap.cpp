// The driver's unit bitmaps against the file-system bitmap of a snapshot:
// pushing the needed units, restricting the bitmap to the changed units of
// an incremental backup, re-reading where the snapshot was written, the
// block counts, and a dump of the used blocks.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "snapshot.h"
#include "trovcpp/unique_fd.h"
#include "trovctl_seam.h"
#include "trovfsbits.h"
#include "usedblocks.h"
#include "zellog.h"

namespace {

readbuf MakeReadbuf(uint8_t* buffer, uint32_t length) {
    readbuf rb{};
    rb.start_pos = 0;
    rb.buflen = length;
    rb.buf = buffer;
    return rb;
}

// The first used block at or after block in the record's bitmap, or
// bitmap_end + 1 when there is none.
uint64_t NextUsedBlock(const snapshot_ctl* ssctl, uint64_t block) {
    if (block < ssctl->bitmap_start) block = ssctl->bitmap_start;
    if (!ssctl->bitmap || block > ssctl->bitmap_end) return ssctl->bitmap_end + 1;
    uint64_t limit = ssctl->bitmap_end - ssctl->bitmap_start + 1;
    if (limit > ssctl->bitmap_len * 8) limit = ssctl->bitmap_len * 8;
    uint64_t bit = trovfs::FindBit(ssctl->bitmap, block - ssctl->bitmap_start, limit, true);
    return bit >= limit ? ssctl->bitmap_end + 1 : ssctl->bitmap_start + bit;
}

// The driver's units written through the snapshot device, into units
// (bitmap_len bytes). 0, or -1 after logging.
int FetchSnapshotWrites(int ctl_fd, const volinfo* info, std::vector<uint8_t>& units, const char* fn) {
    units.assign(info->bitmap_len, 0);
    readbuf rb = MakeReadbuf(units.data(), info->bitmap_len);
    if (trovctl_ioctl(ctl_fd, IOCTL_GET_SNAPBITMAP, &rb) != 0) {
        ZEL_LOG(0, "%s: ioctl(IOCTL_GET_SNAPBITMAP) failed: %s[%d].\n", fn, strerror(errno), errno);
        return -1;
    }
    return 0;
}

// Copies count bytes from fd_in to fd_out at offset. False when a read gives
// no data or a write falls short (logged); the byte totals grow by what was
// moved.
bool CopyBytes(int fd_in, int fd_out, uint64_t offset, uint64_t count, std::vector<char>& buffer, uint64_t& read_total,
               uint64_t& written_total) {
    while (count > 0) {
        size_t want = count < buffer.size() ? static_cast<size_t>(count) : buffer.size();
        ssize_t got = pread(fd_in, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ZEL_LOG(0, "read size:%d\n", static_cast<int>(got));
            return false;
        }
        read_total += static_cast<uint64_t>(got);
        ssize_t put = pwrite(fd_out, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(offset));
        if (put != got) {
            ZEL_LOG(0, "write failed %d -- %d\n", static_cast<int>(got), static_cast<int>(put));
            return false;
        }
        written_total += static_cast<uint64_t>(put);
        offset += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

int set_exception_bitmap(int ctl_fd, uint8_t* bitmap, uint32_t length) {
    readbuf rb = MakeReadbuf(bitmap, length);
    int rc = trovctl_ioctl(ctl_fd, IOCTL_SET_EXPBITMAP, &rb);
    if (rc != 0) ZEL_LOG(0, "IOCTL_SET_EXPBITMAP error: %d, %d, %s\n", rc, errno, strerror(errno));
    return rc;
}

uint8_t* get_inc_bitmap(int ctl_fd, struct volinfo* info) {
    if (!info || info->mode != -2) return nullptr;
    auto* buffer = static_cast<uint8_t*>(calloc(info->bitmap_len ? info->bitmap_len : 1, 1));
    if (!buffer) {
        ZEL_LOG(0, "malloc error: %d, %s\n", errno, strerror(errno));
        return nullptr;
    }
    readbuf rb = MakeReadbuf(buffer, info->bitmap_len);
    if (trovctl_ioctl(ctl_fd, IOCTL_GET_INCRBITMAP, &rb) != 0) {
        ZEL_LOG(0, "IOCTL_GET_INCRBITMAP error: %d, %s\n", errno, strerror(errno));
        free(buffer);
        return nullptr;
    }
    return buffer;
}

int get_incremental_fs_bitmap(struct volinfo* info, snapshot_ctl* ssctl) {
    static const char* const fn = "get_incremental_fs_bitmap";
    if (!info || !ssctl) return -1;
    std::unique_ptr<uint8_t, decltype(&free)> changed(get_inc_bitmap(ssctl->ctl_fd, info), &free);
    if (!changed) {
        ZEL_LOG(0, "Failed to get incremental backup bitmap.\n");
        return -1;
    }
    // Units written through the snapshot (files deleted inside it) hold
    // content the parent does not have, whether or not the source changed.
    std::vector<uint8_t> written;
    if (FetchSnapshotWrites(ssctl->ctl_fd, info, written, fn) != 0) return -1;
    for (uint32_t i = 0; i < info->bitmap_len; ++i) changed.get()[i] |= written[i];
    ZEL_LOG(3, "%s: Force to set the bitmap first byte to 0xFF\n", fn);
    if (info->bitmap_len > 0) changed.get()[0] = 0xFF;
    if (!trov_inc_bitmap_to_fs_bitmap(info, changed.get(), ssctl)) {
        ZEL_LOG(0, "%s: trov_inc_bitmap_to_fs_bitmap failed!\n", fn);
        return -1;
    }
    return 0;
}

uint8_t* trov_inc_bitmap_to_fs_bitmap(struct volinfo* info, uint8_t* changed, snapshot_ctl* ssctl) {
    static const char* const fn = "trov_inc_bitmap_to_fs_bitmap";
    if (!info || !changed || !ssctl || !ssctl->bitmap || ssctl->block_size == 0) {
        ZEL_LOG(0, "%s arg invalid.\n", fn);
        return nullptr;
    }
    const uint64_t unit = info->size4bit;
    const uint64_t bs = ssctl->block_size;
    const std::string why = CheckDriverUnit(info->size4bit, ssctl->block_size);
    if (!why.empty()) {
        ZEL_LOG(0, "%s: %s.\n", fn, why.c_str());
        return nullptr;
    }
    free(ssctl->src_bitmap);
    ssctl->src_bitmap = static_cast<uint8_t*>(malloc(ssctl->bitmap_len ? ssctl->bitmap_len : 1));
    if (!ssctl->src_bitmap) {
        ZEL_LOG(0, "%s: no memory for the copy of the bitmap (%llu bytes).\n", fn,
                static_cast<unsigned long long>(ssctl->bitmap_len));
        return nullptr;
    }
    memcpy(ssctl->src_bitmap, ssctl->bitmap, ssctl->bitmap_len);

    const uint64_t per_unit = unit / bs;
    const uint64_t bits = ssctl->bitmap_len * 8;
    const uint64_t units = static_cast<uint64_t>(info->bitmap_len) * 8;
    long long total = 0;
    for (uint64_t u = 0; u < units; ++u) {
        const uint64_t first = u * per_unit, last = first + per_unit - 1;
        // The file-system bitmap ends before this unit: nothing beyond it
        // is written.
        if ((first >= ssctl->bitmap_start ? first - ssctl->bitmap_start : 0) >= bits) break;
        if ((changed[u / 8] >> (u % 8)) & 1) {
            total += static_cast<long long>(unit);
            ZEL_LOG(6, "TROV bitmap changed at byte: %d, bit: %d\n", static_cast<int>(u / 8), static_cast<int>(u % 8));
            ZEL_LOG(6, "It will affect FS bitmap at block number: [%u, %u]\n", static_cast<unsigned>(first),
                    static_cast<unsigned>(last));
            continue;
        }
        if (last < ssctl->bitmap_start) continue;
        uint64_t from = (first > ssctl->bitmap_start ? first : ssctl->bitmap_start) - ssctl->bitmap_start;
        uint64_t to = last - ssctl->bitmap_start;
        if (to >= bits) to = bits - 1;
        trovfs::SetBits(ssctl->bitmap, from, to - from + 1, false);
    }
    ZEL_LOG(0, "total size to copy before flip(use trov block) is %lld\n", total);
    return ssctl->bitmap;
}

int refetch_changed_bitmap_for_snapshot(int ctl_fd, struct volinfo* info, snapshot_ctl* ssctl) {
    static const char* const fn = "refetch_changed_bitmap_for_snapshot";
    if (!info || !ssctl || !ssctl->refetch_changed_bitmap_cb) {
        ZEL_LOG(0, "%s: invalid arguments.\n", fn);
        return -1;
    }
    std::vector<uint8_t> written;
    if (FetchSnapshotWrites(ctl_fd, info, written, fn) != 0) return -1;
    return ssctl->refetch_changed_bitmap_cb(ssctl, written.data()) == 0 ? 0 : -1;
}

uint64_t get_used_block_count(struct volinfo* info, snapshot_ctl* ssctl) {
    if (!ssctl) return 0;
    uint64_t count = ssctl->bitmap_start;
    if (!ssctl->fs_bitmap_test_block || !ssctl->bitmap || ssctl->block_size == 0) return count;
    uint32_t unit = info && info->size4bit ? info->size4bit : ssctl->snap_size4bit;
    uint64_t limit = unit ? 8ULL * unit / ssctl->block_size : 0;
    if (limit == 0 || limit > (1u << 30)) limit = 1u << 30;
    // Free space is skipped in the bitmap; the used runs are asked of the
    // reader.
    for (uint64_t block = NextUsedBlock(ssctl, ssctl->bitmap_start); block <= ssctl->bitmap_end;) {
        int run = ssctl->fs_bitmap_test_block(ssctl->fs, block, static_cast<int>(limit));
        if (run <= 0) {
            block = NextUsedBlock(ssctl, block + 1);
            continue;
        }
        count += static_cast<uint64_t>(run);
        block = NextUsedBlock(ssctl, block + static_cast<uint64_t>(run));
    }
    return count;
}

uint64_t get_used_estimate_block_count(struct volinfo* /*info*/, snapshot_ctl* ssctl) {
    if (!ssctl || ssctl->block_size == 0) return 0;
    const uint64_t per_chunk = ssctl->block_size >= 65536 ? 1 : 65536 / ssctl->block_size;
    const uint64_t end = ssctl->bitmap_end;
    uint64_t count = 0;
    auto add_chunk = [&](uint64_t chunk) {
        uint64_t first = chunk * per_chunk, last = first + per_chunk - 1;
        if (last > end) last = end;
        if (first <= last) count += last - first + 1;
    };
    // Chunks holding blocks below the bitmap's start are always sent.
    uint64_t next_chunk = 0;
    if (ssctl->bitmap_start > 0) {
        uint64_t last_chunk = (ssctl->bitmap_start - 1) / per_chunk;
        for (uint64_t c = 0; c <= last_chunk; ++c) add_chunk(c);
        next_chunk = last_chunk + 1;
    }
    for (uint64_t block = NextUsedBlock(ssctl, next_chunk * per_chunk); block <= end;) {
        uint64_t chunk = block / per_chunk;
        add_chunk(chunk);
        block = NextUsedBlock(ssctl, (chunk + 1) * per_chunk);
    }
    return count;
}

int dump_volume(const char* snapdev, snapshot_ctl* ssctl, const char* target, bool create) {
    if (!snapdev || !ssctl || !target || ssctl->block_size == 0 || !ssctl->fs_bitmap_test_block) return -1;
    trov::UniqueFd in(open(snapdev, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!in) {
        ZEL_LOG(0, "open snapshot(%s) failed\n", snapdev);
        return -1;
    }
    off_t device_size = lseek(in.get(), 0, SEEK_END);
    int flags = O_RDWR | O_CLOEXEC | O_LARGEFILE | (create ? O_CREAT | O_NOFOLLOW : 0);
    trov::UniqueFd out(open(target, flags, 0600));
    if (!out) {
        ZEL_LOG(0, "create target(%s) failed\n", target);
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    const uint64_t bs = ssctl->block_size;
    uint64_t read_total = 0, written_total = 0;
    bool complete = true;
    if (ssctl->bitmap_start > 0)
        complete = CopyBytes(in.get(), out.get(), 0, ssctl->bitmap_start * bs, buffer, read_total, written_total);
    for (uint64_t block = NextUsedBlock(ssctl, ssctl->bitmap_start); complete && block <= ssctl->bitmap_end;) {
        int run = ssctl->fs_bitmap_test_block(ssctl->fs, block, 1 << 20);
        if (run <= 0) {
            block = NextUsedBlock(ssctl, block + 1);
            continue;
        }
        complete = CopyBytes(in.get(), out.get(), block * bs, static_cast<uint64_t>(run) * bs, buffer, read_total,
                             written_total);
        block = NextUsedBlock(ssctl, block + static_cast<uint64_t>(run));
    }
    ZEL_LOG(3,
            "%s: device size %lld, bitmap start %llu, end %llu, length %llu, block size %u, read %llu, written %llu%s.\n",
            __func__, static_cast<long long>(device_size), static_cast<unsigned long long>(ssctl->bitmap_start),
            static_cast<unsigned long long>(ssctl->bitmap_end), static_cast<unsigned long long>(ssctl->bitmap_len),
            ssctl->block_size, static_cast<unsigned long long>(read_total),
            static_cast<unsigned long long>(written_total), complete ? "" : " (ended early)");
    return complete ? 0 : -1;
}
