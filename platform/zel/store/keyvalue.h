// The engine's small text files: "key=value" lines; line breaks and
// backslashes inside values are escaped, so any value reads back whole.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zelstore {

using KeyValues = std::map<std::string, std::string>;

// The pieces of text between separators (an empty piece stays out).
std::vector<std::string> SplitText(const std::string& text, char separator);

std::string FormatKeyValues(const KeyValues& values);
// Lines without "=" are skipped; a repeated key keeps its last value.
KeyValues ParseKeyValues(const std::string& text);

// Reads path into values. 0, or an errno value.
int ReadKeyValueFile(const std::string& path, KeyValues& values);
// Writes values crash-safe. 0, or an errno value.
int WriteKeyValueFile(const std::string& path, const KeyValues& values);

std::string GetText(const KeyValues& values, const std::string& key);
uint64_t GetNumber(const KeyValues& values, const std::string& key, uint64_t fallback = 0);

// Lower-case hexadecimal text of bytes, and back (false on a malformed text
// or a length other than size).
std::string HexText(const void* data, size_t size);
bool ParseHex(const std::string& text, void* out, size_t size);

}  // namespace zelstore
