// Hashes and encryption algorithm names.

#include <openssl/evp.h>

#include "internal.h"

extern "C" {

MORWEN_API int QMPKIGenerateHash(int hashType, const void* data, int length, unsigned char* out, int* outLen) {
    if ((!data && length != 0) || length < 0 || !out || !outLen) return MORWEN_E_PARAM;
    // MD5 is the only hash type accepted; any other type gives MORWEN_E_ALGO before the output
    // size is checked.
    if (hashType != MORWEN_HASH_MD5) return MORWEN_E_ALGO;
    const EVP_MD* md = EVP_md5();
    const int need = EVP_MD_get_size(md);
    // MD5 needs 16 bytes; a smaller *outLen is set to 16 and nothing is hashed.
    if (*outLen < need) {
        *outLen = need;
        return MORWEN_E_SMALL;
    }
    unsigned int written = 0;
    if (EVP_Digest(data, size_t(length), out, &written, md, nullptr) != 1) return MORWEN_E_CRYPTO;
    *outLen = int(written);
    return MORWEN_OK;
}

MORWEN_API int ZELGetDefaultEncryptAlgo(void) { return MORWEN_ENC_AES256; }

MORWEN_API const char* ZELGetEncryptAlgoName(int algo) {
    switch (algo) {
        case MORWEN_ENC_AES128: return "AES128";
        case MORWEN_ENC_AES192: return "AES192";
        case MORWEN_ENC_AES256: return "AES256";
        // Unknown ids give a null pointer rather than a name.
        default: return nullptr;
    }
}

}  // extern "C"
