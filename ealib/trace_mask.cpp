// Hiding passwords in request lines before they go into the trace file.

#include <array>

#include "util.h"

namespace {

constexpr std::array<std::string_view, 2> kSecretKeys = {"\"passwd\"", "\"pwd\""};

constexpr std::string_view kMask = "***";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

size_t SkipBlanks(std::string_view text, size_t pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    return pos;
}

// End of a quoted value whose opening quote is at start: the position of the
// closing quote, or the end of the text when it has none.
size_t EndOfString(std::string_view text, size_t start) {
    for (size_t pos = start + 1; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos;
        }
    }
    return text.size();
}

// End of a bare value (number, literal or garbage): the next separator.
size_t EndOfBare(std::string_view text, size_t start) {
    size_t pos = start;
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
           !IsBlank(text[pos])) {
        ++pos;
    }
    return pos;
}

// When a secret key starts at pos, appends it with its value masked and
// returns the position after the value; otherwise returns pos.
size_t MaskOne(std::string_view line, size_t pos, std::string& out) {
    for (std::string_view key : kSecretKeys) {
        if (line.substr(pos, key.size()) != key) continue;
        size_t colon = SkipBlanks(line, pos + key.size());
        if (colon >= line.size() || line[colon] != ':') return pos;
        size_t value = SkipBlanks(line, colon + 1);
        out.append(line.substr(pos, value - pos));
        if (value < line.size() && line[value] == '"') {
            size_t end = EndOfString(line, value);
            out += '"';
            out.append(kMask);
            if (end < line.size()) out += '"';
            return end < line.size() ? end + 1 : end;
        }
        size_t end = EndOfBare(line, value);
        if (end > value) out.append(kMask);
        return end;
    }
    return pos;
}

}  // namespace

std::string ea_mask_secrets(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == '"') {
            size_t next = MaskOne(line, pos, out);
            if (next != pos) {
                pos = next;
                continue;
            }
        }
        out += line[pos++];
    }
    return out;
}
