// Blocks into driver units: a unit is given up only when all of it lies in
// the groups being converted and none of its blocks is used.
#include "fsimpl_units.h"

#include <sys/time.h>

#include "fsimpl.h"
#include "trovfsbits.h"

namespace fsimpl {

uint64_t UsedBlocks::Next(uint64_t from, uint64_t to) const {
    if (from > to) return to + 1;
    if (from < first) {
        if (below_first_used) return from;
        from = first;
    }
    uint64_t stop = to < last ? to : last;
    if (!bits || from > stop) return to + 1;
    uint64_t limit = stop - first + 1;
    uint64_t bit = trovfs::FindBit(bits, from - first, limit, true);
    return bit >= limit ? to + 1 : first + bit;
}

uint64_t UsedBlocks::NextFree(uint64_t from, uint64_t to) const {
    if (from > to) return to + 1;
    if (from < first) {
        if (!below_first_used) return from;
        if (first > to) return to + 1;
        from = first;
    }
    if (!bits || from > last) return from;
    const uint64_t stop = to < last ? to : last;
    const uint64_t limit = stop - first + 1;
    const uint64_t bit = trovfs::FindBit(bits, from - first, limit, false);
    if (bit < limit) return first + bit;
    return stop < to ? stop + 1 : to + 1;
}

namespace {

void PutUnits(uint8_t* units, uint64_t from, uint64_t to, bool value, uint64_t keep) {
    if (from >= to) return;
    if (keep >= from && keep < to && !value) {
        trovfs::SetBits(units, from, keep - from, false);
        trovfs::SetBits(units, keep + 1, to - keep - 1, false);
        return;
    }
    trovfs::SetBits(units, from, to - from, value);
}

}  // namespace

int ConvertRange(const UsedBlocks& used, uint32_t block_size, uint32_t size4bit, const BlockRange& range,
                 uint8_t* units, uint64_t units_len, uint64_t* units_set) {
    if (units_set) *units_set = 0;
    if (!units || block_size == 0 || size4bit < block_size || range.first > range.last) return -1;
    const uint64_t s = block_size, unit = size4bit;
    const uint64_t unit_count = units_len * 8;
    uint64_t byte_begin = range.first * s;
    uint64_t byte_end = range.to_device_end ? unit_count * unit : (range.last + 1) * s;
    if (byte_end > unit_count * unit) byte_end = unit_count * unit;
    const uint64_t u_first = (byte_begin + unit - 1) / unit;
    const uint64_t u_end = byte_end / unit;  // exclusive
    if (u_first >= u_end) return 0;
    const uint64_t keep = range.keep_last_unit ? range.last * s / unit : ~0ULL;
    const uint64_t last_block = (u_end * unit - 1) / s;

    uint64_t set = 0;
    for (uint64_t u = u_first; u < u_end;) {
        uint64_t next = used.Next(u * unit / s, last_block);
        if (next > last_block) {
            PutUnits(units, u, u_end, false, keep);
            break;
        }
        // Every unit that holds a byte of the run of used blocks is needed.
        const uint64_t run_end = used.NextFree(next, last_block);
        uint64_t first_needed = next * s / unit, last_needed = (run_end * s - 1) / unit;
        if (first_needed < u) first_needed = u;
        if (last_needed >= u_end) last_needed = u_end - 1;
        PutUnits(units, u, first_needed, false, keep);
        trovfs::SetBits(units, first_needed, last_needed - first_needed + 1, true);
        set += last_needed - first_needed + 1;
        u = last_needed + 1;
    }
    if (units_set) *units_set = set;
    return 0;
}

int ConvertGroups(const char* fn, const UsedBlocks& used, uint32_t block_size, uint32_t size4bit,
                  const BlockRange& range, uint8_t* units, uint64_t units_len) {
    uint64_t set = 0;
    if (ConvertRange(used, block_size, size4bit, range, units, units_len, &set) != 0) return -1;
    FSIMPL_LOG(4, "%s: total used trov blocks for group range is: %lld", fn, static_cast<long long>(set));
    return 0;
}

int PushUnits(snapshot_ctl* ssctl) {
    return set_exception_bitmap(ssctl->ctl_fd, ssctl->snap_bitmap, static_cast<uint32_t>(ssctl->snap_bitmap_len));
}

void HandOver(snapshot_ctl* ssctl, const SyncedBitmap& bitmap, void* fs) {
    ssctl->block_size = bitmap.block_size;
    ssctl->bitmap_start = bitmap.start;
    ssctl->bitmap_end = bitmap.end;
    ssctl->bitmap_len = bitmap.len;
    ssctl->bitmap = bitmap.bits;
    ssctl->fs_bitmap_test_block = bitmap.test;
    ssctl->fs = fs;
}

int RefetchWritten(const char* fn, const char* reader, snapshot_ctl* ssctl, const std::function<int()>& reread,
                   const std::function<void(fibmap& cache)>& clear_cache) {
    const int rc = reread();
    if (rc != 0) {
        FSIMPL_LOG(0, "%s: %s failed: rc=%d.", fn, reader, rc);
        return -1;
    }
    if (is_cow_host_device(ssctl) && ssctl->cow_fibmap) clear_cache(*ssctl->cow_fibmap);
    return 0;
}

long long NowMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

}  // namespace fsimpl
