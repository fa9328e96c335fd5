// Texts on their way into a message: bounded by their buffer and made
// well-formed UTF-8, since the JSON library refuses anything else and would
// drop the whole record with it.

#include <string.h>

#include "jxdr.h"

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 when the
// first byte does not start one.
size_t SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return 1;
    size_t len;
    unsigned long value;
    if (first >= 0xC2 && first <= 0xDF) {
        len = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        len = 3;
        value = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        len = 4;
        value = first & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if ((len == 3 && value < 0x800) || (len == 4 && value < 0x10000)) return 0;  // overlong
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool jxdr_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        size_t len = SequenceLength(text);
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

bool jxdr_wire_text(const char* text, size_t max, std::string& out) {
    out.clear();
    if (!text) return false;
    std::string_view rest(text, strnlen(text, max));
    out.reserve(rest.size());
    while (!rest.empty()) {
        size_t len = SequenceLength(rest);
        if (len == 0) {
            out += '?';
            len = 1;
        } else {
            out.append(rest.substr(0, len));
        }
        rest.remove_prefix(len);
    }
    return true;
}
