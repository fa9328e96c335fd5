// The asynchronous writer: reads straight into the engine's memory chunks
// and queues them, so that the engine writes one chunk while the next is
// read.
#include <errno.h>

#include <chrono>

#include "activity.h"
#include "jobcancel.h"
#include "snapshotreader.h"
#include "volumewriter.h"
#include "zellog.h"

using namespace writer_detail;

namespace {

// Size of a chunk record as the engine takes it.
constexpr int kChunkRecordSize = 24;

// Time spent reading the snapshot, logged when the writer ends.
class ReadTimeStats {
public:
    ReadTimeStats() = default;
    ReadTimeStats(const ReadTimeStats&) = delete;
    ReadTimeStats& operator=(const ReadTimeStats&) = delete;
    ~ReadTimeStats() {
        ZEL_LOG(0, "%s Read snapshot time elapse:%f(sec) calls:%lld\n", "~ReadTimeStats", elapsed_.count(),
                static_cast<long long>(calls_));
    }
    void Begin() {
        start_ = std::chrono::steady_clock::now();
        ++calls_;
    }
    void End() { elapsed_ += std::chrono::steady_clock::now() - start_; }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::duration<double> elapsed_{0};
    unsigned long long calls_ = 0;
};

}  // namespace

int WriteVolumeAsync(const WriterTarget& target) {
    if (!CheckTarget(__func__, target)) return -1;
    SnapshotReader reader;
    if (!reader.Open(target.device)) {
        ZEL_LOG(0, "%s: open snapshot(%s) failed\n", __func__, target.device.c_str());
        return -1;
    }
    if (target.map.start != 0) {
        ZEL_LOG(0, "%s: ssctl->bitmap_start:%d\n", __func__, static_cast<int>(target.map.start));
        return -1;
    }
    ZEL_LOG(3, "%s: copying %s of %s, %s reads into chunks of %u bytes.\n", __func__, target.device.c_str(),
            target.mountPoint, reader.direct() ? "direct" : "buffered", ZEL_MEM_CHUNK_CAPACITY);

    uint64_t total = 0;
    int ret = 0;
    {
        ReadTimeStats stats;
        SpanCursor cursor(target.map, ZEL_MEM_CHUNK_CAPACITY);
        SpanGroup group;
        while (cursor.Next(group)) {
            if (CopyCancelled()) {
                ret = -1;
                break;
            }
            ZELMemChunk* chunk = nullptr;
            if (ZELAsyncFetchMemChunk(target.handle, &chunk) != 0 || !chunk || !chunk->data) {
                ZEL_LOG(0, "%s ZELAsyncFetchMemChunk failed\n", __func__);
                ret = -1;
                break;
            }
            stats.Begin();
            const ssize_t got = reader.Read(group.offset, chunk->data, group.length);
            const int err = errno;
            stats.End();
            // A chunk that was not filled is not queued; the engine takes it
            // back at the wait.
            if (got != static_cast<ssize_t>(group.length)) {
                ReportReadFailure(__func__, target, group.offset, group.length, got, err);
                ret = -1;
                break;
            }
            chunk->length = group.length;
            chunk->offset = group.offset;
            ZeroFreeBlocks(chunk->data, group.firstBlock, group.blocks, target.Used());
            // What this chunk copies of the map (for an incremental backup,
            // the changed blocks the job's estimate counted).
            const uint64_t used = CountUsedBlocks(group.firstBlock, group.blocks, target.map);
            ret = ZELAsyncPutMemChunk(target.handle, chunk, kChunkRecordSize);
            if (ret != 0) {
                ZEL_LOG(0, "%s ZELAsyncPutMemChunk failed(%d): %lld, %d\n", __func__, ret,
                        static_cast<long long>(group.offset), static_cast<int>(group.length));
                break;
            }
            const uint64_t bytes = used * target.map.blockSize;
            total += bytes;
            if (target.progress) target.progress(target.monitor, static_cast<long long>(bytes));
        }
    }
    // Once per call, also after a failure: the engine finishes or drops what
    // is queued and learns the running result.
    const int rc = ZELAsyncWaitWriteFinish(target.handle, ret);
    if (rc != 0) {
        ZEL_LOG(0, "%s ZELAsyncWaitWriteFinish failed, rc=%d, ret=%d.\n", __func__, rc, ret);
        if (rc != ZEL_RC_NO_SPACE && rc != ZEL_RC_CONNECTION_LOST && !IsJobCancelled())
            WriteActivityMessage(LOG_TYPE_ERROR, 2018, "BACKUP_LOCATION_NETWORK_CONNECT_FAILED");
        ret = rc;
    }
    LogTotal(target, total);
    return ret;
}
