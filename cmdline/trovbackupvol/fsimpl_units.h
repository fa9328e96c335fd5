// The conversion of file-system blocks into the driver's units, shared by
// the bitmap synchronisations of every kind of file system.
#pragma once

#include <stdint.h>

#include <functional>

#include "snapshot.h"
#include "zellog.h"

// Debug lines of the bitmap synchronisation carry the source name "fsimpl";
// the formats are given without their newline.
#define FSIMPL_LOG(level, format, ...) ZELLogFunction((level), "fsimpl", __LINE__, format "\n", ##__VA_ARGS__)

namespace fsimpl {

// Which blocks are used: bit i of bits stands for block first + i, for the
// blocks first ... last; blocks below first count as used when
// below_first_used is set (block 0 of an ext volume with 1 KiB blocks),
// blocks beyond last as free.
struct UsedBlocks {
    const uint8_t* bits = nullptr;
    uint64_t first = 0;
    uint64_t last = 0;
    bool below_first_used = false;

    // The first used block in [from, to], or to + 1 when there is none.
    uint64_t Next(uint64_t from, uint64_t to) const;
    // The first free block in [from, to], or to + 1 when there is none.
    uint64_t NextFree(uint64_t from, uint64_t to) const;
};

// The blocks of the groups being converted, first ... last. With
// to_device_end the range reaches on to the end of the unit bitmap (the
// last group: nothing of the file system lies beyond it). With
// keep_last_unit the unit holding block `last` is never cleared.
struct BlockRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool to_device_end = false;
    bool keep_last_unit = false;
};

// Rebuilds the units that lie wholly inside the range: set when one of
// their blocks is used, cleared otherwise. A unit that the range shares with
// a neighbouring range is left as it is. units_set (when given) counts the
// units set. 0; -1 when a size is 0 or the unit is smaller than a block.
int ConvertRange(const UsedBlocks& used, uint32_t block_size, uint32_t size4bit, const BlockRange& range,
                 uint8_t* units, uint64_t units_len, uint64_t* units_set);

// ConvertRange for the conversion fn, logging the units set: 0 or -1.
int ConvertGroups(const char* fn, const UsedBlocks& used, uint32_t block_size, uint32_t size4bit,
                  const BlockRange& range, uint8_t* units, uint64_t units_len);

// Pushes the record's whole unit bitmap to the driver: the result of
// set_exception_bitmap.
int PushUnits(snapshot_ctl* ssctl);

// What a synchronisation leaves in the record on success, with the reader's
// handle that owns the bitmap.
struct SyncedBitmap {
    uint32_t block_size = 0;
    uint64_t start = 0, end = 0, len = 0;
    uint8_t* bits = nullptr;
    fs_bitmap_test_block_fn test = nullptr;
};
void HandOver(snapshot_ctl* ssctl, const SyncedBitmap& bitmap, void* fs);

// The frame of the refetch callbacks (fn): reread re-reads the file-system
// bitmap where units were written; its non-zero result is logged as
// "<fn>: <reader> failed: rc=<rc>." and gives -1. On the cache device,
// clear_cache then gives up the cache file's blocks again. 0 or -1.
int RefetchWritten(const char* fn, const char* reader, snapshot_ctl* ssctl, const std::function<int()>& reread,
                   const std::function<void(fibmap& cache)>& clear_cache);

// Microseconds of the wall clock, for the batch timings.
long long NowMicros();

}  // namespace fsimpl
