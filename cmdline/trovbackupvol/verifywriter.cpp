// The verify writer: writes only the windows whose used blocks differ from
// the parent recovery point's image.
#include <errno.h>
#include <string.h>

#include "engine_error.h"
#include "jobcancel.h"
#include "snapshotreader.h"
#include "volumewriter.h"
#include "zellog.h"

using namespace writer_detail;

int xor_buffer(UINT8* data1, UINT8* data2, int len) {
    if (len <= 0) return 0;
    return memcmp(data1, data2, static_cast<size_t>(len)) == 0 ? 0 : -1;
}

namespace {

// The writer's state over one device.
class VerifyCopy {
public:
    VerifyCopy(const WriterTarget& target, const ParentRead& readParent) : t_(target), readParent_(readParent) {}

    int Run();

private:
    int WriteAhead(uint64_t block, uint64_t count);
    int CompareWindow(uint64_t block, uint64_t count);
    int Write(const uint8_t* buf, uint32_t length, uint64_t offset);
    void Progress(uint32_t bytes) {
        if (t_.progress) t_.progress(t_.monitor, bytes);
    }

    const WriterTarget& t_;
    const ParentRead& readParent_;
    SnapshotReader reader_;
    AlignedBytes snapshot_;
    AlignedBytes parent_;
    uint64_t total_ = 0;
};

int VerifyCopy::Write(const uint8_t* buf, uint32_t length, uint64_t offset) {
    if (ZELWriteBlockEx(t_.handle, buf, length, offset, 0) == 0) {
        total_ += length;
        return 0;
    }
    const int code = ZelLastError();
    ZEL_LOG(0, "%s: ZELWriteBlockEx failed at offset:%lld, err=%d\n", "write_volume_to_session_verify",
            static_cast<long long>(offset), code);
    return code;
}

// The span ahead of the bitmap, written without comparison: as it stands
// through write_data_to_session when it holds no free block, else with its
// free blocks zeroed.
int VerifyCopy::WriteAhead(uint64_t block, uint64_t count) {
    uint8_t* buf = snapshot_.get();
    const uint32_t length = static_cast<uint32_t>(count * t_.map.blockSize);
    const uint64_t offset = block * t_.map.blockSize;
    if (CountUsedBlocks(block, count, t_.Used()) == count) {
        const int rc = write_data_to_session(t_.handle, t_.mountPoint, static_cast<INT64>(offset), buf, length,
                                             reader_.bufferedFd());
        // As after any failed run: the engine's last code, or -1.
        if (rc != 0) return ZelLastError();
        total_ += length;
        Progress(length);
        return 0;
    }
    const ssize_t got = reader_.Read(offset, buf, length);
    if (got != static_cast<ssize_t>(length)) {
        ReportReadFailure("write_volume_to_session_verify", t_, offset, length, got, errno);
        return -1;
    }
    ZeroFreeBlocks(buf, block, count, t_.Used());
    if (int rc = Write(buf, length, offset)) return rc;
    Progress(length);
    return 0;
}

int VerifyCopy::CompareWindow(uint64_t block, uint64_t count) {
    const uint32_t length = static_cast<uint32_t>(count * t_.map.blockSize);
    const uint64_t offset = block * t_.map.blockSize;
    uint8_t* buf = snapshot_.get();
    uint8_t* old = parent_.get();
    UINT32 parentGot = 0;
    if (readParent_(old, length, static_cast<INT64>(offset), &parentGot) != 0) return ZelLastError();
    const ssize_t got = reader_.Read(offset, buf, length);
    if (got != static_cast<ssize_t>(length)) {
        ZEL_LOG(0, "%s: readn size not equal to required: %d, %d\n", "write_volume_to_session_verify",
                static_cast<int>(got), static_cast<int>(length));
        return -1;
    }
    // Only the used blocks are compared: the free ones are zeros on both
    // sides. A parent that ends inside the window cannot vouch for it.
    ZeroFreeBlocks(buf, block, count, t_.Used());
    bool differs = parentGot < length;
    if (!differs) {
        ZeroFreeBlocks(old, block, count, t_.Used());
        differs = xor_buffer(buf, old, static_cast<int>(length)) != 0;
    }
    if (differs) {
        if (int rc = Write(buf, length, offset)) return rc;
    }
    Progress(length);
    return 0;
}

int VerifyCopy::Run() {
    if (!CheckTarget("write_volume_to_session_verify", t_)) return -1;
    const uint32_t unit = UnitWindowBytes(t_.unitSize);
    snapshot_ = AllocateAligned(unit);
    parent_ = AllocateAligned(unit);
    if (!snapshot_ || !parent_) {
        ZEL_LOG(0, "%s: malloc buffer(%d) failed\n", "write_volume_to_session_verify", static_cast<int>(unit));
        return -1;
    }
    if (!reader_.Open(t_.device)) {
        ZEL_LOG(0, "%s: open snapshot(%s) failed\n", "write_volume_to_session_verify", t_.device.c_str());
        return -1;
    }
    const UsedBlockMap& map = t_.map;
    const uint64_t window = unit / map.blockSize;
    const uint64_t span = SpanBlocks(map);
    uint64_t block = 0;
    int result = 0;
    while (block <= map.end) {
        if (CopyCancelled()) {
            result = -1;
            break;
        }
        if (block < map.start) {
            result = WriteAhead(block, std::min<uint64_t>(span, map.end - block + 1));
            if (result) break;
            block += span;
            continue;
        }
        // Windows without a used block are passed over whole.
        const uint64_t used = NextUsedBlock(map, block);
        if (used == kNoBlock) break;
        block += (used - block) / window * window;
        const uint64_t count = std::min<uint64_t>(window, map.end - block + 1);
        result = CompareWindow(block, count);
        if (result) break;
        block += count;
    }
    LogTotal(t_, total_);
    return result;
}

}  // namespace

int WriteVolumeVerify(const WriterTarget& target, const ParentRead& readParent) {
    VerifyCopy copy(target, readParent);
    return copy.Run();
}
