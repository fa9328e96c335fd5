// Shared by the sources of libmorwen only.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morwen.h"

namespace morwen {

enum class Kind { Passphrase, Utf16 };

constexpr size_t kKeySize = 32;    // AES-256
constexpr size_t kNonceSize = 12;  // GCM nonce
constexpr size_t kTagSize = 16;    // GCM tag

struct Handle {
    Kind kind;
    unsigned char key[kKeySize];
    Handle* next;  // list of live handles
};

// Copies the key of h when h is a live handle of that kind (the copy stays
// valid when another thread ends the handle meanwhile).
bool CopyKey(MORWEN_HANDLE h, Kind kind, unsigned char (&key)[kKeySize]);

// nonce | cipher text | tag of plain under key, with aad authenticated.
std::optional<std::vector<unsigned char>> Seal(const unsigned char* key, std::string_view aad,
                                               const unsigned char* plain, size_t length);
// The plain bytes of sealed (nonce | cipher text | tag); empty optional
// when the tag does not match.
std::optional<std::vector<unsigned char>> Open(const unsigned char* key, std::string_view aad,
                                               const unsigned char* sealed, size_t length);

std::string Base64Encode(const unsigned char* data, size_t length);
// Strict decoding (padding required, no blanks); empty optional on any
// character or length that is not base64.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text);

}  // namespace morwen
