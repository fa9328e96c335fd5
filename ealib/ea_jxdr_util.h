// Helpers shared by the record codecs (internal to the agent).
#pragma once

#include <string.h>

#include <algorithm>
#include <string>

#include "jxdr.h"

namespace ea_jxdr {

// A zeroed record in the message's pool. Records are taken before any text
// of the same message, so they start at the block's (aligned) start.
template <typename Record>
Record* PoolRecord(JXDR* message) {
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
