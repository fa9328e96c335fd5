/*
 * Builds a std::string from a printf-style format: one vsnprintf call measures the text and a
 * second writes it, and a format error or empty result gives an empty string.
 */
#include "trovcpp/format.h"

#include <stdarg.h>
#include <stdio.h>

namespace trov {

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The copy is needed because the measuring call consumes ap.
    va_copy(again, ap);
    int size = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (size > 0) {
        text.resize((size_t)size + 1);
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize((size_t)size);
    }
    va_end(again);
    return text;
}

}  // namespace trov
