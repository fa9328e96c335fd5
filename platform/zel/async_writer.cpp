// Asynchronous chunk writes.

#include "async_writer.h"

#include <string.h>

#include "zellog.h"

namespace zel {

AsyncWriter::AsyncWriter(ZelConnection* conn) : conn_(conn), slots_(kChunks) {}

AsyncWriter::~AsyncWriter() { Abort(); }

void AsyncWriter::StartWorker() {
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
}

int AsyncWriter::Fetch(ZELMemChunk** chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (error_) return error_;
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (slot.state != SlotState::Free) continue;
            if (!slot.buffer) {
                slot.buffer = zelstore::AlignedBuffer(ZEL_MEM_CHUNK_CAPACITY);
                if (!slot.buffer) return ENOMEM;
            }
            memset(&slot.chunk, 0, sizeof slot.chunk);
            slot.chunk.slot = static_cast<UINT32>(i);
            slot.chunk.serial = ++serial_;
            slot.chunk.data = slot.buffer.data();
            slot.state = SlotState::Lent;
            *chunk = &slot.chunk;
            return 0;
        }
        changed_.wait(lock);
    }
}

int AsyncWriter::Put(ZELMemChunk* chunk, int size) {
    if (!chunk) return ZEL_RC_INVALID_PARAM;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t index = 0;
    for (; index < slots_.size(); ++index)
        if (&slots_[index].chunk == chunk) break;
    if (index == slots_.size() || slots_[index].state != SlotState::Lent ||
        chunk->slot != index || chunk->data != slots_[index].buffer.data())
        return ZEL_RC_INVALID_PARAM;
    if (size != 24 && size != static_cast<int>(sizeof(ZELMemChunk))) return ZEL_RC_INVALID_PARAM;
    if (chunk->length == 0 || chunk->length > ZEL_MEM_CHUNK_CAPACITY) {
        slots_[index].state = SlotState::Free;
        changed_.notify_all();
        return ZEL_RC_INVALID_PARAM;
    }
    if (error_) {
        slots_[index].state = SlotState::Free;
        changed_.notify_all();
        return error_;
    }
    slots_[index].state = SlotState::Queued;
    queue_.push_back(static_cast<int>(index));
    StartWorker();
    changed_.notify_all();
    return 0;
}

void AsyncWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        int index = queue_.front();
        queue_.pop_front();
        Slot& slot = slots_[static_cast<size_t>(index)];
        int error = error_;
        writing_ = true;
        lock.unlock();
        if (!error) {
            OpenImage* image = conn_->image.get();
            if (!image || !image->writing) {
                error = ZEL_RC_BAD_STATE;
            } else if (WriteImage(conn_, image, slot.chunk.data, slot.chunk.length, slot.chunk.offset) != 0) {
                error = image->failCode ? image->failCode : ZEL_RC_FAULT;
            }
        }
        lock.lock();
        writing_ = false;
        if (error && !error_) error_ = error;
        slot.state = SlotState::Free;
        changed_.notify_all();
    }
}

void AsyncWriter::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

int AsyncWriter::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
    // Chunks lent and never queued come back with the round.
    for (Slot& slot : slots_)
        if (slot.state == SlotState::Lent) slot.state = SlotState::Free;
    changed_.notify_all();
    int rc = error_;
    error_ = 0;
    return rc;
}

void AsyncWriter::Abort() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_)
        if (slot.state == SlotState::Queued) slot.state = SlotState::Free;
    stopping_ = false;
}

}  // namespace zel
