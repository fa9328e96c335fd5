// UTF-8 texts through the UTF-16 handle, UTF-16 hashes and the node identity.

#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "morwen.h"
#include "trovcpp/unique_fd.h"
#include "zelencrypt.h"
#include "zellog.h"
#include "zelunicode.h"
#include "zeluuid.h"

namespace {

// Hash type handed to QMPKIGenerateHash by GenerateNodeUUID; the digest it yields there must be
// kMd5Size bytes or the call fails.
constexpr int kHashMd5 = 2;
constexpr int kMd5Size = 16;
// Smallest outBuf size GenerateNodeUUID accepts before GUIDToStr writes the text into it.
constexpr int kGuidTextSize = 37;

// A byte buffer wiped on release: it holds plain texts.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size) : bytes_(size, '\0') {}
    // explicit_bzero is not removed by the optimizer the way a plain memset before release can be,
    // so converted or decrypted text does not stay in freed memory.
    ~SecretBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
    // Copying is deleted so each buffer has one owner and its bytes are wiped once, by that owner.
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    char* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

}  // namespace

extern "C" {

// Converts the UTF-8 text to UCS-2LE, encrypts those bytes with EncryptString2 and stores the
// result text in encryptStr. Returns 0; -1 for an empty input; -3 when the output buffer cannot be
// allocated and -2 for other allocation failures; or the nonzero code of convert or
// EncryptString2. encryptStr is written only on success.
int QZEncryptStr(std::string& encryptStr, const std::string& plainStr) {
    if (plainStr.empty()) return -1;
    try {
        // Every UTF-8 byte gives at most one UTF-16 unit.
        SecretBuffer input(plainStr.size() + 1);
        // The terminating zero byte is copied and counted in input.size(), so the converted text
        // ends in a zero unit that utf16WcsLen can stop at.
        memcpy(input.data(), plainStr.c_str(), plainStr.size() + 1);
        // Two bytes per UTF-8 byte plus two for the zero unit: "ab" gets 3 input bytes and a
        // 6-byte UTF-16 buffer.
        SecretBuffer utf16(2 * plainStr.size() + 2);
        int rc = convert("UTF-8", "UCS-2LE", input.data(), input.size(), utf16.data(), utf16.size());
        if (rc != 0) {
            ZEL_LOG(0, "%s: Failed to convert to UTF16 format(%d).\n", __func__, rc);
            return rc;
        }
        // The unit count is doubled into bytes and the zero unit is kept: for "ab", 2 units give
        // 2*2+2 = 6 bytes, so the terminator is encrypted too.
        const int byteLen = 2 * utf16WcsLen(reinterpret_cast<short*>(utf16.data())) + 2;
        // Room for the crypto library's text (base64 grows by a third) and
        // the byte EncryptString2 keeps for the terminator.
        const int size = std::max(byteLen + 256, MORWEN_TEXT_SIZE(byteLen) + 1);
        std::vector<char> out;
        // Caught here so a failure of this allocation returns -3, apart from the -2 of the outer
        // handler.
        try {
            out.assign(static_cast<size_t>(size), '\0');
        } catch (const std::bad_alloc&) {
            ZEL_LOG(0, "%s: not enough memory (%d).\n", __func__, size);
            return -3;
        }
        // len goes in as the capacity of out and comes back from EncryptString2 as the length it
        // wrote; only the failure log reads it.
        int len = size;
        rc = EncryptString2(utf16.data(), byteLen, out.data(), &len);
        if (rc != 0) {
            ZEL_LOG(0, "%s: Failed to encrypt string (size=%d, len=%d, ret=%d)\n", __func__, len, byteLen, rc);
            return rc;
        }
        // Copied up to the first zero byte; out was zero-filled, so the text is terminated within
        // the buffer.
        encryptStr = out.data();
        return 0;
    } catch (const std::bad_alloc&) {
        // The logged size is that of the UTF-16 buffer, whichever allocation failed.
        ZEL_LOG(0, "%s: not enough memory (%d).\n", __func__, static_cast<int>(2 * plainStr.size() + 2));
        return -2;
    }
}

// Decrypts encryptStr with DecryptString2 into UCS-2LE bytes, converts them to UTF-8 and stores
// them in plainStr. Returns 0; -1 for an empty input; -2 when memory runs out; or the nonzero code
// of DecryptString2 or convert. plainStr is written only on success.
int QZDecryptStr(std::string& plainStr, const std::string& encryptStr) {
    if (encryptStr.empty()) return -1;
    try {
        // The plain UTF-16 text is shorter than its encrypted form.
        SecretBuffer utf16(encryptStr.size() + 256);
        // In: the capacity of utf16; out: the number of decrypted bytes, which then bounds the
        // conversion.
        int len = static_cast<int>(utf16.size());
        int rc = DecryptString2(encryptStr.c_str(), static_cast<int>(encryptStr.size()), utf16.data(), &len);
        if (rc != 0) {
            ZEL_LOG(0, "%s: Failed to decrypt(size=%d, len=%d, ret=%d).\n", __func__, len,
                    static_cast<int>(encryptStr.size()), rc);
            return rc;
        }
        // One UTF-16 unit becomes at most three UTF-8 bytes.
        SecretBuffer utf8(static_cast<size_t>(len) / 2 * 3 + 1);
        rc = convert("UCS-2LE", "UTF-8", utf16.data(), static_cast<size_t>(len), utf8.data(), utf8.size());
        if (rc != 0) {
            ZEL_LOG(0, "%s: Failed to convert to UTF8 format(%d).\n", __func__, rc);
            return rc;
        }
        // strnlen stops at the first zero byte, dropping the converted zero unit that QZEncryptStr
        // encrypts with the text, and never reads past the buffer.
        plainStr.assign(utf8.data(), strnlen(utf8.data(), utf8.size()));
        return 0;
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "%s: not enough memory (%d).\n", __func__, static_cast<int>(encryptStr.size() + 256));
        return -2;
    }
}

// Hashes the UCS-2LE form of a UTF-8 text, zero unit included. *output_length is the capacity
// going in (at least kMd5Size) and the digest length coming out. Returns -6 for null or empty
// input or a small buffer, -1 for an allocation or conversion failure or a positive hash code,
// otherwise the hash call's code.
int QMPKIGenerateHashUtf16(int hashType, const char* input, unsigned char* output, int* output_length) {
    if (!input || !*input || !output || !output_length || *output_length < kMd5Size) {
        ZEL_LOG(0, "%s: Invalid input parameter(s).\n", __func__);
        return -6;
    }
    const size_t length = strlen(input);
    std::vector<char> utf16;
    std::vector<char> utf8;
    try {
        utf16.assign(2 * (length + 1), '\0');
        // The UTF-8 copy keeps its zero byte so the conversion also emits the zero unit.
        utf8.assign(input, input + length + 1);
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "%s: not enough memory.\n", __func__);
        return -1;
    }
    if (convert("UTF-8", "UCS-2LE", utf8.data(), utf8.size(), utf16.data(), utf16.size()) != 0) {
        ZEL_LOG(0, "%s: convert string from UTF-8 to UCS-2LE failed.\n", __func__);
        return -1;
    }
    const int units = utf16WcsLen(reinterpret_cast<short*>(utf16.data()));
    int size = *output_length;
    // 2 * (units + 1) brings the two zero bytes into the hash: "ab" hashes 6 bytes, not 4, so the
    // digest differs from one over the bare units.
    int rc = QMPKIGenerateHash(hashType, utf16.data(), 2 * (units + 1), output, &size);
    if (rc != 0) {
        ZEL_LOG(0, "%s: QMPKIGenerateHash failed %d.\n", __func__, rc);
        // Positive codes become -1 so callers see every failure as negative; negative codes pass
        // through.
        if (rc > 0) rc = -1;
    }
    *output_length = size;
    return rc;
}

// Hashes the bytes of nodeStr, without its terminator, with QMPKIGenerateHash and writes the
// 16-byte digest as GUID text into outBuf through GUIDToStr. Returns 0, -1 for bad parameters or a
// failing step, or a negative hash code as it came.
int GenerateNodeUUID(const char* nodeStr, char* outBuf, int bufSize) {
    if (!nodeStr || !outBuf || bufSize < kGuidTextSize) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", __func__);
        return -1;
    }
    // Twice the MD5 size, so a digest of another length up to 32 bytes still fits and is caught by
    // the size check below.
    unsigned char digest[32] = {};
    int size = sizeof digest;
    int rc = QMPKIGenerateHash(kHashMd5, nodeStr, static_cast<int>(strlen(nodeStr)), digest, &size);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to generate MD5 hash for %s(%d).\n", __func__, nodeStr, rc);
        // Positive codes become -1, negative ones pass through.
        return rc > 0 ? -1 : rc;
    }
    if (size != kMd5Size) {
        ZEL_LOG(0, "%s: Invalid MD5 value, its size shouldn't be %d.\n", __func__, size);
        return -1;
    }
    if (GUIDToStr(digest, outBuf, bufSize) != 0) {
        ZEL_LOG(0, "%s: Failed to convert MD5 value to string.\n", __func__);
        return -1;
    }
    return 0;
}

}  // extern "C"
