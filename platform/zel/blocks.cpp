// Block writes and reads, synchronous and through the asynchronous chunks.

#include <string.h>

#include "async_writer.h"
#include "engine.h"

using namespace zel;

namespace {

OpenImage* ImageForWrite(ZelConnection* conn, const char* func) {
    if (!conn || !conn->image || !conn->image->writing) {
        FailAt(__FILE__, __LINE__, ZEL_RC_BAD_STATE, func, "no image is open for writing");
        return nullptr;
    }
    if (!conn->image->indexSaved) {
        FailAt(__FILE__, __LINE__, ZEL_RC_NO_INDEX, func, "image %s: block written before its index",
               conn->image->info.name.c_str());
        return nullptr;
    }
    return conn->image.get();
}

bool InRange(const OpenImage* image, UINT64 offset, UINT64 length) {
    return offset <= image->info.capacity && length <= image->info.capacity - offset;
}

}  // namespace

extern "C" int ZELWriteBlockEx(ZELHandle handle, const void* buffer, UINT32 length, UINT64 offset, int flags) {
    ZelConnection* conn = Connection(handle);
    OpenImage* image = ImageForWrite(conn, __func__);
    if (!image) return -1;
    if (!buffer || length == 0) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "empty write");
    if (!InRange(image, offset, length))
        return ZEL_FAIL(ZEL_RC_OUT_OF_RANGE, "write of %u bytes at %llu passes the capacity %llu", length,
                        static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(image->info.capacity));
    // Writes stay in the order they were made.
    if (conn->async) conn->async->Drain();
    (void)flags;
    if (WriteImage(conn, image, buffer, length, offset) != 0) return -1;
    return Succeed();
}

extern "C" int ZELReadEx(ZELHandle handle, void* buffer, UINT64 offset, UINT32 length, UINT32* readLength) {
    ZelConnection* conn = Connection(handle);
    if (readLength) *readLength = 0;
    if (!conn || !conn->image || !conn->image->reader) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no image is open for reading");
    if (!buffer || !readLength) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    zelstore::Qcow2Reader* reader = conn->image->reader.get();
    // A range that passes the end reads short.
    UINT64 capacity = reader->capacity();
    UINT32 inside = offset >= capacity ? 0 : static_cast<UINT32>(std::min<UINT64>(length, capacity - offset));
    if (inside) {
        if (int rc = reader->Read(offset, buffer, inside))
            return ZEL_FAIL(rc, "read of %u bytes at %llu from %s failed: %s", inside,
                            static_cast<unsigned long long>(offset), reader->path().c_str(), strerror(rc));
    }
    *readLength = inside;
    return Succeed();
}

extern "C" int ZELReadBlockEx(ZELHandle handle, void* buffer, UINT32 length, UINT64 blockNo, INT64* offset,
                              UINT32* readLength) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !conn->image || !conn->image->reader) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no image is open for reading");
    UINT16 blockSize = 0;
    memcpy(&blockSize, conn->image->index + ZEL_INDEX_BLOCK_SIZE, sizeof blockSize);
    if (blockSize == 0) return ZEL_FAIL(ZEL_RC_CORRUPT, "the image's index holds no block size");
    if (blockNo > UINT64_MAX / blockSize) return ZEL_FAIL(ZEL_RC_OUT_OF_RANGE, "block %llu", static_cast<unsigned long long>(blockNo));
    UINT64 byteOffset = blockNo * blockSize;
    if (offset) *offset = static_cast<INT64>(byteOffset);
    return ZELReadEx(handle, buffer, byteOffset, length, readLength);
}

extern "C" int ZELAsyncFetchMemChunk(ZELHandle handle, ZELMemChunk** chunk) {
    ZelConnection* conn = Connection(handle);
    if (!ImageForWrite(conn, __func__)) return -1;
    if (!chunk) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no chunk pointer");
    if (!conn->async) conn->async = std::make_unique<AsyncWriter>(conn);
    if (int rc = conn->async->Fetch(chunk)) return ZEL_FAIL(rc, "no chunk: the writes failed");
    return Succeed();
}

extern "C" int ZELAsyncPutMemChunk(ZELHandle handle, ZELMemChunk* chunk, int size) {
    ZelConnection* conn = Connection(handle);
    OpenImage* image = ImageForWrite(conn, __func__);
    if (!image) return -1;
    if (!conn->async) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no chunk was lent");
    if (chunk && !InRange(image, chunk->offset, chunk->length))
        return ZEL_FAIL(ZEL_RC_OUT_OF_RANGE, "chunk of %u bytes at %llu passes the capacity", chunk->length,
                        static_cast<unsigned long long>(chunk->offset));
    if (int rc = conn->async->Put(chunk, size)) return ZEL_FAIL(rc, "chunk not queued");
    return Succeed();
}

extern "C" int ZELAsyncWaitWriteFinish(ZELHandle handle, int result) {
    ZelConnection* conn = Connection(handle);
    if (!conn) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a connection");
    int rc = conn->async ? conn->async->Wait() : 0;
    if (int forced = CurrentFaults().waitResult) rc = forced;
    if ((rc || result) && conn->image && conn->image->writing) conn->image->failed = true;
    Trace("ZELAsyncWaitWriteFinish result=%d rc=%d", result, rc);
    if (rc) {
        ZEL_FAIL(rc, "asynchronous writes failed");
        return rc;
    }
    return Succeed();
}
