// The engine's key=value files.

#include "store/keyvalue.h"

#include <errno.h>
#include <stdlib.h>

#include "store/files.h"

namespace zelstore {

namespace {

std::string Escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string Unescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string FormatKeyValues(const KeyValues& values) {
    std::string text;
    for (const auto& [key, value] : values) text += key + "=" + Escape(value) + "\n";
    return text;
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

KeyValues ParseKeyValues(const std::string& text) {
    KeyValues values;
    for (const std::string& line : SplitText(text, '\n')) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        values[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
    }
    return values;
}

int ReadKeyValueFile(const std::string& path, KeyValues& values) {
    std::string text;
    int rc = ReadWholeFile(path, text, 1u << 20);
    if (rc) return rc;
    values = ParseKeyValues(text);
    return 0;
}

int WriteKeyValueFile(const std::string& path, const KeyValues& values) {
    return WriteFileAtomic(path, FormatKeyValues(values));
}

std::string GetText(const KeyValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

uint64_t GetNumber(const KeyValues& values, const std::string& key, uint64_t fallback) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(it->second.c_str(), &end, 10);
    if (errno || !end || *end) return fallback;
    return v;
}

std::string HexText(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool ParseHex(const std::string& text, void* out, size_t size) {
    if (text.size() != size * 2) return false;
    unsigned char* p = static_cast<unsigned char*>(out);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < size; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        p[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace zelstore
