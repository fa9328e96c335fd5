// Helpers shared by the record codecs (internal to the agent).
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "jxdr.h"

namespace ea_jxdr {

// A zeroed record in the message's pool, aligned for its type (texts taken
// before it may have left the pool's next byte anywhere).
template <typename Record>
Record* PoolRecord(JXDR* message) {
    if (!message) return nullptr;
    const MemPool& pool = message->x_param;
    if (pool.p_cur) {
        const size_t misalign = reinterpret_cast<uintptr_t>(pool.p_cur) % alignof(Record);
        if (misalign && !jxdr_param_alloc(message, static_cast<int>(alignof(Record) - misalign))) {
            return nullptr;
        }
    }
    return reinterpret_cast<Record*>(jxdr_param_alloc(message, static_cast<int>(sizeof(Record))));
}

// A copy of text, with its terminator, in the message's pool.
inline char* PoolText(JXDR* message, const char* text) {
    size_t len = strlen(text);
    char* copy = jxdr_param_alloc(message, static_cast<int>(len + 1));
    if (copy) memcpy(copy, text, len + 1);
    return copy;
}

// Copies at most max characters of text into buffer and terminates it;
// returns the number of characters copied.
inline size_t CopyCut(char* buffer, const char* text, size_t max) {
    size_t len = std::min(strlen(text), max);
    memcpy(buffer, text, len);
    buffer[len] = '\0';
    return len;
}

}  // namespace ea_jxdr
