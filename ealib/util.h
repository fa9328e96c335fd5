// The agent's protocol trace file and its two small memory helpers: a bump
// allocator and a POSIX shared-memory segment guarded by a named semaphore.
#pragma once

#include <semaphore.h>
#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

// Trace file "ealib.log" under $DUDEVOR_HOME/logs, written only while both
// ZEZUVIZOZ_DEBUG and DUDEVOR_HOME are in the environment. One line per call:
// "[time][program:pid - file:line]message". 0 when written or when tracing is
// off, -1 when the file cannot be opened or written.
int dlog2(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// dlog2 with the file "unset" and line 0; the text is written as it is.
int dlog(const char* text);

// Every trace site of the agent goes through this.
#define EA_TRACE(...) dlog2(__FILE__, __LINE__, __VA_ARGS__)

// Size of the message part of a trace line (longer messages are cut).
constexpr int kTraceMessageSize = 10240;

// A copy of a request line fit for the trace: the values of the password
// keys ("passwd", "pwd") replaced by "***". Works on text that is not valid
// JSON too (that is what gets traced).
std::string ea_mask_secrets(std::string_view line);

// Bump allocator: one 256 KiB zero-filled block reserved on first use, handed
// out front to back without alignment; nothing is freed singly.
constexpr int kPoolSize = 262144;

struct MemPool {
    std::unique_ptr<char[]> p_org;  // start of the block, none until first use
    char* p_cur = nullptr;          // next free byte
    int l_all = 0;                  // block size
    int l_rem = 0;                  // bytes left
};

// The next n bytes of the pool, zeroed; none when fewer are left (or n < 0).
char* pool_take(MemPool& pool, int n);

int mp_create(MemPool** pool);
char* mp_alloc(MemPool* pool, int n);
int mp_free(MemPool* pool);
int mp_destroy(MemPool* pool);

// A POSIX shared-memory object mapped read-write, with a named semaphore of
// the same name (initial value 1) guarding access to it.
struct ShmDesc {
    int shm_fd = -1;
    std::string name;
    sem_t* sem_fd = nullptr;
    void* shm_ptr = nullptr;
    size_t shm_len = 0;
};

ShmDesc* sd_open(const char* name, int size, int create);
int sd_close(ShmDesc* desc, int unlink);
// Copy len bytes into / out of the segment at offset while holding the
// semaphore; -1 when the range does not lie inside the segment.
int sd_set(ShmDesc* desc, unsigned offset, const void* data, unsigned len);
int sd_get_excl(ShmDesc* desc, unsigned offset, void* buffer, unsigned len);
int sd_enter_lock(ShmDesc* desc);
int sd_leave_lock(ShmDesc* desc);
