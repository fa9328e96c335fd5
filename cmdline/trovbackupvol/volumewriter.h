// The image writers: the loops that copy one member device from its
// snapshot block device into the volume image the engine holds open on the
// connection (volumeimage.h created it and saved its index).
//
// Both writers copy every 64 KiB span of the device that holds a block of
// the map (usedblocks.h: for an incremental backup, the used blocks that
// changed). Inside a copied span every used block of the volume goes as it
// stands and only the free blocks are sent as zeros, so that excluded or
// deleted files never reach an image while an unchanged used block beside a
// changed one (the driver's unit may be smaller than a span) never becomes
// zeros over its parent's data. The span that holds the map's last block is
// cut after it. Every read starts at a multiple of 64 KiB. They poll for a
// cancel before each write, report each write to the progress callback and
// keep the snapshot out of the page cache. All three writers (with the
// verify writer below) take the driver's unit by one rule, CheckDriverUnit.
//
//  - WriteVolumeSync reads groups of spans of at most kSyncGroupBytes (or
//    one driver unit, when that is larger) and writes each with one
//    blocking engine call, while the next group is read into its second
//    buffer;
//  - WriteVolumeAsync reads groups of up to 2 MiB straight into the engine's
//    memory chunks and queues them, so that the engine writes while the next
//    chunk is read, and waits once for all of them at the end. It needs a map
//    that starts at block 0.
//
// Results: 0; -1 (bad arguments, a cancel, a failed or short read: activity
// message 2008); or the engine's error code. The asynchronous writer's final
// wait failing with another code than 28 or 112 while the job is not
// cancelled adds activity message 2018.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "jobbase.h"
#include "libzel.h"
#include "progress.h"
#include "usedblocks.h"

struct WriterTarget {
    ZELHandleStruct* handle = nullptr;  // the connection with the open image
    const char* mountPoint = "";        // for messages
    std::string device;                 // the snapshot block device
    UsedBlockMap map;                   // the blocks to copy
    // Every used block (in map's geometry), kept as it stands in a copied
    // span; unset (block size 0) when it is map itself.
    UsedBlockMap used;
    uint32_t unitSize = 0;              // the driver's unit (size4bit), see CheckDriverUnit
    JOB_MONITOR* monitor = nullptr;     // handed to the progress callback
    progress_func_t progress = nullptr;

    const UsedBlockMap& Used() const { return used.blockSize != 0 ? used : map; }
};

// The most bytes the synchronous writer reads and writes in one piece
// (unless the driver's unit, rounded up to whole spans, is larger).
constexpr uint32_t kSyncGroupBytes = 2u << 20;

int WriteVolumeSync(const WriterTarget& target);
int WriteVolumeAsync(const WriterTarget& target);

// One run: reads buffer_size bytes at byte offset of src_fd (the snapshot
// device) into buffer and writes them to the open image at the same offset,
// as they are. 0; the errno of a failed seek; -1 after a short read (debug
// log and activity message 2008 with mount_point); the engine's code after
// a failed write.
int write_data_to_session(ZELHandleStruct* handle, const char* mount_point, INT64 offset, UINT8* buffer,
                          UINT32 buffer_size, int src_fd);

struct snapshot_ctl;
struct volinfo;
class ZelImageHelper;

// The target of a member device: its snapshot device ("/dev/trovssbd" and
// the minor of vol_info) through its record's bitmap (for an incremental
// backup the bitmap narrowed to the changes), in windows of the driver's
// unit; mount_point only names the volume in messages.
WriterTarget MemberTarget(ZELHandleStruct* handle, const char* mount_point, const volinfo* vol_info,
                          const snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func);

// The writers on a member's records, as the per-device step calls them
// (-1 for a missing record).
int write_volume_to_session(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info, snapshot_ctl* ssctl,
                            JOB_MONITOR* pMonitor, progress_func_t progress_func);
int async_write_volume_to_session(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info,
                                  snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func);
// The verify writer over the parent image that imageHelper holds open.
int write_volume_to_session_verify(ZELHandleStruct* handle, const char* mount_point, volinfo* vol_info,
                                   snapshot_ctl* ssctl, JOB_MONITOR* pMonitor, progress_func_t progress_func,
                                   ZelImageHelper* imageHelper);

// Reads size bytes of the parent's image at offset into buf; *got is fewer
// where the image ends. 0, or non-zero after a failure.
using ParentRead = std::function<int(UINT8* buf, UINT32 size, INT64 offset, UINT32* got)>;

// The verify writer: walks the device in windows of one driver unit
// (rounded up to whole spans) and
// compares each window that holds a used block with the parent's image,
// on the used blocks only; a window that differs, or that the parent
// cannot give whole, is written (its free blocks as zeros). The span ahead
// of the bitmap (blocks below its start) is written without comparison.
// Every compared window counts as progress. Results as the writers', and
// the engine's code after a failed parent read; it writes no activity
// message.
int WriteVolumeVerify(const WriterTarget& target, const ParentRead& readParent);

// 0 when the first len bytes of the buffers are equal, else -1.
int xor_buffer(UINT8* data1, UINT8* data2, int len);

// What the writers share.
namespace writer_detail {

// Logs and returns false when the target cannot be copied in 64 KiB spans
// or its driver unit breaks the rule of CheckDriverUnit.
bool CheckTarget(const char* func, const WriterTarget& target);
// Reports a failed or short read of the snapshot (debug log and activity
// message 2008).
void ReportReadFailure(const char* func, const WriterTarget& target, uint64_t offset, size_t length, ssize_t got,
                       int err);
// Logs the device's total at the end of a writer.
void LogTotal(const WriterTarget& target, uint64_t total);

}  // namespace writer_detail
