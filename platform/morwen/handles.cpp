// Encryption handles: a key derived from the passphrase, kept in a list of
// live handles so that every call can check the handle it is given.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal.h"

namespace morwen {

namespace {

// Trivially destructible, so handles can still be ended from other
// libraries' destructors at process exit.
std::mutex g_listLock;
Handle* g_live = nullptr;

constexpr int kIterations = 10000;

int Create(Kind kind, const void* passphrase, int length, MORWEN_HANDLE* out) {
    if (!passphrase || length <= 0 || !out) return MORWEN_E_PARAM;
    if (kind == Kind::Utf16 && length % 2 != 0) return MORWEN_E_PARAM;

    auto handle = std::make_unique<Handle>();
    handle->kind = kind;
    handle->next = nullptr;
    // One salt per kind: the same passphrase gives unrelated keys.
    const std::string salt = kind == Kind::Passphrase ? "libmorwen/8" : "libmorwen/10";
    if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(passphrase), length,
                          reinterpret_cast<const unsigned char*>(salt.data()), (int)salt.size(),
                          kIterations, EVP_sha256(), (int)kKeySize, handle->key) != 1) {
        return MORWEN_E_CRYPTO;
    }
    std::lock_guard<std::mutex> lock(g_listLock);
    handle->next = g_live;
    g_live = handle.get();
    *out = handle.release();
    return MORWEN_OK;
}

int Term(Kind kind, MORWEN_HANDLE h) {
    std::unique_ptr<Handle> owned;
    {
        std::lock_guard<std::mutex> lock(g_listLock);
        for (Handle** link = &g_live; *link; link = &(*link)->next) {
            if (*link == h && (*link)->kind == kind) {
                owned.reset(*link);
                *link = owned->next;
                break;
            }
        }
    }
    if (!owned) return MORWEN_E_HANDLE;
    OPENSSL_cleanse(owned->key, sizeof owned->key);
    return MORWEN_OK;
}

}  // namespace

bool CopyKey(MORWEN_HANDLE h, Kind kind, unsigned char (&key)[kKeySize]) {
    std::lock_guard<std::mutex> lock(g_listLock);
    for (Handle* p = g_live; p; p = p->next) {
        if (p != h) continue;
        if (p->kind != kind) return false;
        memcpy(key, p->key, kKeySize);
        return true;
    }
    return false;
}

}  // namespace morwen

using morwen::Kind;

extern "C" {

MORWEN_API int ZELInitEncryption(const void* passphrase, int length, int algorithm,
                                 MORWEN_HANDLE* handle) {
    if (algorithm != MORWEN_ALGO_PASSPHRASE) return MORWEN_E_ALGO;
    return morwen::Create(Kind::Passphrase, passphrase, length, handle);
}

MORWEN_API int QMPKIInitEncryption(const void* passphrase, int length, int algorithm,
                                   MORWEN_HANDLE* handle) {
    if (algorithm != MORWEN_ALGO_UTF16) return MORWEN_E_ALGO;
    return morwen::Create(Kind::Utf16, passphrase, length, handle);
}

MORWEN_API int ZELTermEncryption(MORWEN_HANDLE handle) { return morwen::Term(Kind::Passphrase, handle); }

MORWEN_API int QMPKITermEncryption(MORWEN_HANDLE handle) { return morwen::Term(Kind::Utf16, handle); }

}  // extern "C"
