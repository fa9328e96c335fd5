// Session-password hashes.

#include "hash.h"

#include <openssl/evp.h>
#include <string.h>

#include "engine.h"
#include "store/keyvalue.h"

namespace zel {

std::string SessionPasswordHash(const std::string& password) {
    static const char kDomain[] = "libzel session password\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kDomain, sizeof kDomain - 1) == 1 &&
              EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? zelstore::HexText(digest, length) : std::string();
}

}  // namespace zel

using namespace zel;

extern "C" int ZELGenerateHash(const char* text, int textLength, void* hash, UINT32* length) {
    if (!text || textLength < 0 || !hash || !length)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    std::string h = SessionPasswordHash(std::string(text, static_cast<size_t>(textLength)));
    if (h.empty()) return ZEL_FAIL(ZEL_RC_FAULT, "the hash function failed");
    if (*length < h.size() + 1) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "hash buffer of %u bytes too small", *length);
    memcpy(hash, h.c_str(), h.size() + 1);
    *length = static_cast<UINT32>(h.size());
    return Succeed();
}
