// AES-256-GCM encryption of strings and buffers.
//
// Encrypted string: "MW1:" followed by the base64 text of
//   nonce (12 random bytes) | cipher text | tag (16 bytes),
// with "MW1:" authenticated as associated data. Encrypted buffer: the byte
// 0x01, then nonce | cipher text | tag, with "MWB1" authenticated.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <memory>
#include <string>

#include "internal.h"

namespace morwen {

namespace {

constexpr std::string_view kTextPrefix = "MW1:";
// Text and buffer payloads authenticate different associated data, so a sealed buffer payload
// fails the tag check when presented as text, and the reverse. Both text kinds share kTextAad and
// differ only by key.
constexpr std::string_view kTextAad = "MW1:";
constexpr std::string_view kBufferAad = "MWB1";
constexpr unsigned char kBufferVersion = 0x01;
// Bytes that every sealed payload adds to its plain text: 12 + 16 = 28.
constexpr size_t kOverhead = kNonceSize + kTagSize;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key of a live handle, wiped when it goes out of scope.
class KeyCopy {
public:
    // CopyKey fills key_ while ok_ is initialized; key_ is declared first, so it already exists by
    // then. The destructor wipes the array whether or not a key was copied.
    KeyCopy(MORWEN_HANDLE h, Kind kind) : ok_(CopyKey(h, kind, key_)) {}
    ~KeyCopy() { OPENSSL_cleanse(key_, sizeof key_); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    bool ok() const { return ok_; }
    const unsigned char* get() const { return key_; }

private:
    unsigned char key_[kKeySize];
    bool ok_;
};

// Leaves an empty text in out when it has room for one byte.
void ClearText(char* out, const int* outLen) {
    // Runs before the argument checks, so after any early return out holds an empty string
    // whenever out and outLen allow it.
    if (out && outLen && *outLen > 0) out[0] = '\0';
}

int EncryptText(MORWEN_HANDLE h, Kind kind, const void* in, int inLen, char* out, int* outLen) {
    ClearText(out, outLen);
    // A null in is accepted only with inLen 0, which encrypts the empty text.
    if ((!in && inLen != 0) || inLen < 0 || !out || !outLen || *outLen < 0) return MORWEN_E_PARAM;
    KeyCopy key(h, kind);
    if (!key.ok()) return MORWEN_E_HANDLE;
    const int need = MORWEN_TEXT_SIZE(inLen);
    // When out is too small nothing is encrypted; *outLen receives the needed size, so the caller
    // can retry with a larger buffer.
    if (*outLen < need) {
        *outLen = need;
        return MORWEN_E_SMALL;
    }
    auto sealed = Seal(key.get(), kTextAad, static_cast<const unsigned char*>(in), size_t(inLen));
    if (!sealed) return MORWEN_E_CRYPTO;
    std::string text(kTextPrefix);
    text += Base64Encode(sealed->data(), sealed->size());
    // Copies the terminating NUL as well, while the reported length leaves it out. Example: 5
    // plain bytes seal to 12 + 5 + 16 = 33 bytes and 44 base64 characters, so the text is 48
    // characters and 49 bytes are written.
    memcpy(out, text.c_str(), text.size() + 1);
    *outLen = int(text.size());
    return MORWEN_OK;
}

int DecryptText(MORWEN_HANDLE h, Kind kind, const char* in, int inLen, void* outBytes, int* outLen) {
    char* out = static_cast<char*>(outBytes);
    ClearText(out, outLen);
    if (!in || inLen < 0 || !out || !outLen || *outLen < 0) return MORWEN_E_PARAM;
    KeyCopy key(h, kind);
    if (!key.ok()) return MORWEN_E_HANDLE;
    std::string_view text(in, size_t(inLen));
    // A bad prefix, bad base64 or a short payload all give MORWEN_E_FORMAT before any decryption;
    // only a tag mismatch gives MORWEN_E_AUTH.
    if (text.substr(0, kTextPrefix.size()) != kTextPrefix) return MORWEN_E_FORMAT;
    auto sealed = Base64Decode(text.substr(kTextPrefix.size()));
    if (!sealed || sealed->size() < kOverhead) return MORWEN_E_FORMAT;
    // Room for the plain bytes plus a NUL: 33 sealed bytes need 33 - 28 + 1 = 6.
    const int need = int(sealed->size() - kOverhead) + 1;
    if (*outLen < need) {
        *outLen = need;
        return MORWEN_E_SMALL;
    }
    auto plain = Open(key.get(), kTextAad, sealed->data(), sealed->size());
    if (!plain) return MORWEN_E_AUTH;
    if (!plain->empty()) memcpy(out, plain->data(), plain->size());
    // The terminator is a single byte even for the UTF-16 kind, and *outLen counts bytes, not
    // characters.
    out[plain->size()] = '\0';
    *outLen = int(plain->size());
    OPENSSL_cleanse(plain->data(), plain->size());
    return MORWEN_OK;
}

int EncryptBytes(MORWEN_HANDLE h, const char* in, int inLen, char* out, int* outLen) {
    if ((!in && inLen != 0) || inLen < 0 || !out || !outLen || *outLen < 0) return MORWEN_E_PARAM;
    // Buffers work only with passphrase handles; a UTF-16 handle fails CopyKey and gives
    // MORWEN_E_HANDLE.
    KeyCopy key(h, Kind::Passphrase);
    if (!key.ok()) return MORWEN_E_HANDLE;
    const int need = MORWEN_BUFFER_SIZE(inLen);
    if (*outLen < need) {
        *outLen = need;
        return MORWEN_E_SMALL;
    }
    auto sealed = Seal(key.get(), kBufferAad, reinterpret_cast<const unsigned char*>(in), size_t(inLen));
    if (!sealed) return MORWEN_E_CRYPTO;
    // The version byte comes first and is not part of the associated data; DecryptBytes checks it
    // on its own.
    out[0] = char(kBufferVersion);
    memcpy(out + 1, sealed->data(), sealed->size());
    *outLen = int(sealed->size() + 1);
    return MORWEN_OK;
}

int DecryptBytes(MORWEN_HANDLE h, const char* in, int inLen, char* out, int* outLen) {
    if (!in || inLen < 0 || !out || !outLen || *outLen < 0) return MORWEN_E_PARAM;
    KeyCopy key(h, Kind::Passphrase);
    if (!key.ok()) return MORWEN_E_HANDLE;
    if (size_t(inLen) < 1 + kOverhead || (unsigned char)in[0] != kBufferVersion) return MORWEN_E_FORMAT;
    // The exact plain length, with no terminator: 34 input bytes need 34 - 1 - 28 = 5.
    const int need = inLen - 1 - int(kOverhead);
    if (*outLen < need) {
        *outLen = need;
        return MORWEN_E_SMALL;
    }
    auto plain = Open(key.get(), kBufferAad, reinterpret_cast<const unsigned char*>(in) + 1, size_t(inLen) - 1);
    if (!plain) return MORWEN_E_AUTH;
    if (!plain->empty()) memcpy(out, plain->data(), plain->size());
    *outLen = int(plain->size());
    OPENSSL_cleanse(plain->data(), plain->size());
    return MORWEN_OK;
}

}  // namespace

std::optional<std::vector<unsigned char>> Seal(const unsigned char* key, std::string_view aad,
                                               const unsigned char* plain, size_t length) {
    // The layout nonce | cipher text | tag is sized up front, since GCM cipher text is exactly as
    // long as the plain text.
    std::vector<unsigned char> out(kNonceSize + length + kTagSize);
    // Each call draws a fresh random nonce, which EncryptInit also takes as the GCM IV.
    if (RAND_bytes(out.data(), int(kNonceSize)) != 1) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) != 1) {
        return std::nullopt;
    }
    int written = 0;
    // Skipped for empty input, so the output is nonce and tag only (28 bytes).
    if (length > 0 && EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &written, plain, int(length)) != 1)
        return std::nullopt;
    // In GCM, Final writes no further bytes but must run before the tag can be read. The tag lands
    // right after the cipher text, at kNonceSize + length.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + written, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + kNonceSize + length) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<unsigned char>> Open(const unsigned char* key, std::string_view aad,
                                               const unsigned char* sealed, size_t length) {
    if (length < kOverhead) return std::nullopt;
    const size_t plainLen = length - kOverhead;
    std::vector<unsigned char> out(plainLen);
    unsigned char tag[kTagSize];
    // The tag is the last 16 bytes. It is given to OpenSSL before Final, which is where the
    // comparison happens.
    memcpy(tag, sealed + kNonceSize + plainLen, kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) != 1) {
        return std::nullopt;
    }
    int written = 0;
    if (plainLen > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed + kNonceSize, int(plainLen)) != 1) {
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) {
        // On a tag mismatch the bytes already decrypted are wiped before the return, so
        // unauthenticated plain text never leaves this function.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace morwen

using morwen::Kind;

extern "C" {

MORWEN_API int ZELEncryptString(MORWEN_HANDLE handle, const char* in, int inLen, char* out, int* outLen) {
    return morwen::EncryptText(handle, Kind::Passphrase, in, inLen, out, outLen);
}

MORWEN_API int ZELDecryptString(MORWEN_HANDLE handle, const char* in, int inLen, char* out, int* outLen) {
    return morwen::DecryptText(handle, Kind::Passphrase, in, inLen, out, outLen);
}

MORWEN_API int ZELEncryptBuffer(MORWEN_HANDLE handle, const char* in, int inLen, char* out, int* outLen) {
    return morwen::EncryptBytes(handle, in, inLen, out, outLen);
}

MORWEN_API int ZELDecryptBuffer(MORWEN_HANDLE handle, const char* in, int inLen, char* out, int* outLen) {
    return morwen::DecryptBytes(handle, in, inLen, out, outLen);
}

// The UTF-16 entry points use the same text format and differ only in the handle kind that CopyKey
// checks.
MORWEN_API int QMPKIEncryptStringEx(MORWEN_HANDLE handle, const void* in, int inLen, char* out, int* outLen) {
    return morwen::EncryptText(handle, Kind::Utf16, in, inLen, out, outLen);
}

MORWEN_API int QMPKIDecryptStringEx(MORWEN_HANDLE handle, const char* in, int inLen, void* out, int* outLen) {
    return morwen::DecryptText(handle, Kind::Utf16, in, inLen, out, outLen);
}

}  // extern "C"
