// The synchronous writer, and what the writers share.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "activity.h"
#include "engine_error.h"
#include "jobcancel.h"
#include "snapshotreader.h"
#include "volumewriter.h"
#include "zellog.h"

namespace writer_detail {

// Returns false after logging when there is no engine handle. Otherwise it takes the first reason
// it finds, in this order: the block-map check, a geometry mismatch between the used-block map and
// the copy map, then the driver-unit check. It logs that reason with the device and mount point.
// An empty reason string means the target passes.
bool CheckTarget(const char* func, const WriterTarget& target) {
    if (!target.handle) {
        ZEL_LOG(0, "%s: no engine connection.\n", func);
        return false;
    }
    std::string why = CheckBlockMap(target.map);
    const UsedBlockMap& used = target.Used();
    // The writer later zeroes free blocks by the copy map's block numbers in the used-block
    // bitmap. So both maps must agree on block size, start and end, and a non-zero bitmap length
    // with no bitmap is refused.
    if (why.empty() && (used.blockSize != target.map.blockSize || used.start != target.map.start ||
                        used.end != target.map.end || (used.bitmapLen != 0 && !used.bitmap)))
        why = "the used blocks and the blocks to copy differ in their geometry";
    if (why.empty()) why = CheckDriverUnit(target.unitSize, target.map.blockSize);
    if (!why.empty()) {
        ZEL_LOG(0, "%s: device %s of %s cannot be copied: %s.\n", func, target.device.c_str(), target.mountPoint,
                why.c_str());
        return false;
    }
    return true;
}

// err is shown only for a negative return. A short read logs error code 0. Either way one error
// activity message is written for the mount point.
void ReportReadFailure(const char* func, const WriterTarget& target, uint64_t offset, size_t length, ssize_t got,
                       int err) {
    ZEL_LOG(0, "%s: read snapshot device %s of %s failed, return:%d, buffer size:%d, offset:%lld, error code:%d\n",
            func, target.device.c_str(), target.mountPoint, static_cast<int>(got), static_cast<int>(length),
            static_cast<long long>(offset), got < 0 ? err : 0);
    WriteActivityMessage(LOG_TYPE_ERROR, 2008, "BACKUP_READ_SNAPSHOT_FAILED_TXT", target.mountPoint);
}

void LogTotal(const WriterTarget& target, uint64_t total) {
    ZEL_LOG(0, "total copyed for device(%s) is %lld\n", target.device.c_str(), static_cast<long long>(total));
}

}  // namespace writer_detail

using namespace writer_detail;

// Returns 0 on success. It returns -1 for a bad target, a failed allocation or open, a failed read
// or a cancel, and the engine's last error when a write fails. Group N is written while group N+1
// is read into the other buffer.
int WriteVolumeSync(const WriterTarget& target) {
    if (!CheckTarget(__func__, target)) return -1;
    // Small direct reads and writes wait on the device one by one: a group
    // of spans is read and written in pieces of at least kSyncGroupBytes,
    // whatever the driver's unit.
    const uint32_t bufferSize = std::max(UnitWindowBytes(target.unitSize), kSyncGroupBytes);
    // Two buffers: the engine writes one group while the next is read.
    AlignedBytes buffers[2] = {AllocateAligned(bufferSize), AllocateAligned(bufferSize)};
    if (!buffers[0] || !buffers[1]) {
        ZEL_LOG(0, "%s: malloc buffer(%d) failed\n", __func__, static_cast<int>(bufferSize));
        return -1;
    }
    SnapshotReader reader;  // after the buffers: gone (a read in flight waited for) before them
    if (!reader.Open(target.device)) {
        ZEL_LOG(0, "%s: open snapshot(%s) failed\n", __func__, target.device.c_str());
        return -1;
    }
    ZEL_LOG(3, "%s: copying %s of %s, %s reads of at most %u bytes.\n", __func__, target.device.c_str(),
            target.mountPoint, reader.direct() ? "direct" : "buffered", bufferSize);

    // Each group must fit one buffer, so the cursor is given bufferSize as its limit.
    SpanCursor cursor(target.map, bufferSize);
    SpanGroup group, next;
    bool have = cursor.Next(group);
    int slot = 0;
    // Starts the first read before the loop. An empty map skips the loop and returns 0 with a
    // total of 0.
    if (have) reader.Begin(group.offset, buffers[slot].get(), group.length);
    uint64_t total = 0;
    int result = 0;
    while (have) {
        const ssize_t got = reader.Collect();
        // Anything other than the full group length is a failure. errno is taken at once, before
        // other calls can change it.
        if (got != static_cast<ssize_t>(group.length)) {
            ReportReadFailure(__func__, target, group.offset, group.length, got, errno);
            result = -1;
            break;
        }
        // Checked after a completed read and before the next read is started.
        if (CopyCancelled()) {
            result = -1;
            break;
        }
        const bool haveNext = cursor.Next(next);
        // The next read goes into the other buffer. The current buffer is not reused until its
        // group has been written and the slots swap.
        if (haveNext) reader.Begin(next.offset, buffers[1 - slot].get(), next.length);
        uint8_t* buf = buffers[slot].get();
        // Blocks the used-block map marks as free are zeroed in the buffer after the read, so they
        // reach the destination as zeros.
        ZeroFreeBlocks(buf, group.firstBlock, group.blocks, target.Used());
        if (ZELWriteBlockEx(target.handle, buf, group.length, group.offset, 0) != 0) {
            result = ZelLastError();
            ZEL_LOG(0, "%s: ZELWriteBlockEx failed at offset:%lld, err=%d\n", __func__,
                    static_cast<long long>(group.offset), result);
            break;
        }
        total += group.length;
        // The monitor is told the byte count of each group once it is written.
        if (target.progress) target.progress(target.monitor, group.length);
        group = next;
        have = haveNext;
        slot = 1 - slot;
    }
    // Logged on every exit after the snapshot opened, including failures, with the bytes written
    // so far.
    LogTotal(target, total);
    return result;
}
