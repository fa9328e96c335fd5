// Base64 (RFC 4648 alphabet, with padding, without line breaks).

#include <stdint.h>

#include "internal.h"

namespace morwen {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character to its 6-bit value; anything else, including '=' and whitespace,
// gives -1, which makes Base64Decode reject the whole text.
int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64Encode(const unsigned char* data, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    // Each 3-byte group gives four characters, and a short last group is padded with '='. Example:
    // the single byte 0x4D gives group 0x4D0000, whose top two 6-bit values 19 and 16 read "TQ",
    // so the text is "TQ==".
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16;
        if (i + 1 < length) group |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < length) group |= data[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < length ? kAlphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
    // Padding is required, so every valid text is a multiple of four characters long.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only in the last group; an '=' anywhere else reaches Value and fails.
        // "TQ==" has pad 2, so only its first two characters are read.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            int v = j >= 4 - size_t(pad) ? 0 : Value(text[i + j]);
            if (v < 0) return std::nullopt;
            group = (group << 6) | uint32_t(v);
        }
        // Bits below the last full byte must be zero: one text per buffer.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
        out.push_back((group >> 16) & 0xFF);
        if (pad < 2) out.push_back((group >> 8) & 0xFF);
        if (pad < 1) out.push_back(group & 0xFF);
    }
    return out;
}

}  // namespace morwen
