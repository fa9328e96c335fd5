// Asynchronous writes of a connection: a fixed pool of memory chunks (room
// for 2 MiB each) that the caller borrows, fills and queues; one worker
// thread writes the queued chunks in order into the open image.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine.h"
#include "store/image_file.h"

namespace zel {

class AsyncWriter {
public:
    static constexpr int kChunks = 8;

    explicit AsyncWriter(ZelConnection* conn);
    ~AsyncWriter();
    AsyncWriter(const AsyncWriter&) = delete;
    AsyncWriter& operator=(const AsyncWriter&) = delete;

    // Lends a free chunk (waits for one). 0, or the failure code.
    int Fetch(ZELMemChunk** chunk);
    // Queues a lent chunk. 0, or the failure code.
    int Put(ZELMemChunk* chunk, int size);
    // Waits until every queued chunk is written; the first failure's code, or
    // 0. The next chunk starts a new round.
    int Wait();
    // Waits for the queue without ending the round (before a synchronous
    // write or a close).
    void Drain();
    // Drops what is queued and stops the worker.
    void Abort();

private:
    enum class SlotState { Free, Lent, Queued };
    struct Slot {
        ZELMemChunk chunk{};
        zelstore::AlignedBuffer buffer;
        SlotState state = SlotState::Free;
    };

    void Run();
    void StartWorker();

    ZelConnection* conn_;
    std::vector<Slot> slots_;
    std::deque<int> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    bool stopping_ = false;
    bool writing_ = false;
    int error_ = 0;
    uint32_t serial_ = 0;
};

}  // namespace zel
