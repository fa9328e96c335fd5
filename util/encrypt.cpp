// The two process-wide encryption handles and the string and buffer
// wrappers over them.
//
// The passphrases are built at run time from the tables below and never
// stored. Being built into the program, they obscure the passwords of job
// scripts; they do not protect them from anyone who has the program.

#include <string.h>

#include <atomic>
#include <mutex>

#include "morwen.h"
#include "trovcpp/unique_fd.h"
#include "zelencrypt.h"
#include "zellog.h"
#include "zelunicode.h"

namespace {

const unsigned char HARD_CODE_ENC_PWD_KEY[48] = {
    0xcc, 0xc2, 0x01, 0x21, 0xb3, 0x70, 0xef, 0x45, 0x41, 0xd6, 0x86, 0x88, 0x22, 0xaa, 0xcb, 0xdb,
    0x1c, 0x35, 0x41, 0xed, 0x6f, 0xae, 0x3f, 0x81, 0xfa, 0x05, 0xfe, 0x79, 0x45, 0xd2, 0x70, 0xdb,
    0x42, 0x16, 0xc7, 0x9b, 0x9a, 0x72, 0x02, 0x1b, 0x71, 0x22, 0xaa, 0x29, 0xb8, 0xe6, 0xde, 0x45};
const unsigned char HARD_CODE_ENC_PWD_CODE[16] = {
    0xf7, 0xa5, 0x22, 0x4b, 0xd9, 0x26, 0xc1, 0x6e, 0x34, 0xfd, 0xc3, 0xc7, 0x1c, 0xc9, 0xf8, 0x94};
const unsigned char WINDOWS_ENC_PWD_CODE[26] = {
    0xfe, 0xc2, 0x27, 0x21, 0xd9, 0x70, 0x82, 0x45, 0x3f, 0xd6, 0xa5, 0x88, 0x4d,
    0xaa, 0x9a, 0xdb, 0x2c, 0x35, 0x31, 0xed, 0x4c, 0xae, 0x7f, 0x81, 0x94, 0x05};

constexpr int kPassphraseSize = 16;
constexpr int kAlgoPassphrase = 8;
constexpr int kAlgoUtf16 = 10;

// Creation and ending of the handles are serialised by g_initlock; the flags
// are atomic so that the quick test before taking the lock sees a handle only
// after it has been stored.
std::mutex g_initlock;
std::atomic<bool> g_init_success{false};
MORWEN_HANDLE g_pkey_handle = nullptr;
std::atomic<bool> g_qmpki_init{false};
MORWEN_HANDLE g_pqmpki_handle = nullptr;

// A passphrase buffer wiped when it goes out of scope.
struct PassBuffer {
    alignas(2) char bytes[32] = {};
    ~PassBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// The crypto library answers 0 for success; a positive answer is a failure
// too, reported as -1 so that callers testing for a negative result see it.
int AsResult(int rc) { return rc > 0 ? -1 : rc; }

bool EnsureFirstHandle(const char* caller) {
    if (!g_init_success.load(std::memory_order_acquire)) initEncLib();
    if (g_init_success.load(std::memory_order_acquire)) return true;
    ZEL_LOG(0, "%s: morwen lib init failed.\n", caller);
    return false;
}

bool EnsureSecondHandle(const char* caller) {
    if (!g_qmpki_init.load(std::memory_order_acquire)) initEncLibEx();
    if (g_qmpki_init.load(std::memory_order_acquire)) return true;
    ZEL_LOG(0, "%s: morwen lib init failed.\n", caller);
    return false;
}

// Calls a text-producing crypto call with one byte of out held back and
// terminates the text itself, so that out always holds a terminated text
// within the *outLen bytes the caller offered (an empty one on failure).
// *outLen comes back as the text's length (on failure: the library's
// answer, a needed size being raised by the byte held back).
// Leaves an empty text in out when a text wrapper fails before the call.
int FailText(char* out, const int* outLen) {
    if (out && outLen && *outLen > 0) out[0] = '\0';
    return -1;
}

template <typename Call>
int CallForText(char* out, int* outLen, Call call) {
    if (!out || !outLen || *outLen < 1) return AsResult(call(outLen));
    const int size = *outLen;
    int offered = size - 1;
    int rc = AsResult(call(&offered));
    if (rc == 0 && offered >= 0 && offered < size) {
        out[offered] = '\0';
    } else {
        if (rc == 0) rc = -1;  // a length beyond what was offered
        out[0] = '\0';
        if (offered > size - 1) ++offered;
    }
    *outLen = offered;
    return rc;
}

}  // namespace

int initPhase0(char* pass, int size) {
    if (!pass || size < kPassphraseSize) return -1;
    for (int i = 0; i < kPassphraseSize; ++i) {
        pass[i] = static_cast<char>(HARD_CODE_ENC_PWD_KEY[i] ^ HARD_CODE_ENC_PWD_CODE[i]);
    }
    return 0;
}

int initPhase0Ex(const unsigned char* code, int codeSize, char* pass, int size) {
    if (size < codeSize) {
        ZEL_LOG(0, "%s: output size is %d, and expected size > %d.\n", __func__, size, codeSize);
        return -1;
    }
    if (codeSize > static_cast<int>(sizeof HARD_CODE_ENC_PWD_KEY)) {
        ZEL_LOG(0, "%s: code size is too large %d.\n", __func__, codeSize);
        return -1;
    }
    if (!code || !pass || codeSize < 0) return -1;
    for (int i = 0; i < codeSize; ++i) pass[i] = static_cast<char>(HARD_CODE_ENC_PWD_KEY[i] ^ code[i]);
    return 0;
}

void initEncLib() {
    if (g_init_success.load(std::memory_order_acquire)) return;
    PassBuffer pass;
    if (initPhase0(pass.bytes, sizeof pass.bytes - 1) != 0) {
        ZEL_LOG(0, "%s: Failed to get encryption passphrase.\n", __func__);
        return;
    }
    std::lock_guard<std::mutex> lock(g_initlock);
    if (g_init_success.load(std::memory_order_relaxed)) return;
    const int length = static_cast<int>(strnlen(pass.bytes, kPassphraseSize));
    MORWEN_HANDLE handle = nullptr;
    int rc = ZELInitEncryption(pass.bytes, length, kAlgoPassphrase, &handle);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to initialize encryption (%d).\n", __func__, rc);
        return;
    }
    g_pkey_handle = handle;
    g_init_success.store(true, std::memory_order_release);
}

void initEncLibEx() {
    if (g_qmpki_init.load(std::memory_order_acquire)) return;
    PassBuffer pass;
    if (initPhase0Ex(WINDOWS_ENC_PWD_CODE, sizeof WINDOWS_ENC_PWD_CODE, pass.bytes, sizeof pass.bytes - 1) != 0) {
        ZEL_LOG(0, "%s: Failed to get encryption passphrase.\n", __func__);
        return;
    }
    std::lock_guard<std::mutex> lock(g_initlock);
    if (g_qmpki_init.load(std::memory_order_relaxed)) return;
    const int length = 2 * utf16WcsLen(reinterpret_cast<short*>(pass.bytes));
    MORWEN_HANDLE handle = nullptr;
    int rc = QMPKIInitEncryption(pass.bytes, length, kAlgoUtf16, &handle);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to initialize encryption (%d).\n", __func__, rc);
        return;
    }
    g_pqmpki_handle = handle;
    g_qmpki_init.store(true, std::memory_order_release);
}

void exitEncLib() {
    std::lock_guard<std::mutex> lock(g_initlock);
    if (g_init_success.load(std::memory_order_relaxed)) {
        ZELTermEncryption(g_pkey_handle);
        g_pkey_handle = nullptr;
        g_init_success.store(false, std::memory_order_release);
    }
    if (g_qmpki_init.load(std::memory_order_relaxed)) {
        QMPKITermEncryption(g_pqmpki_handle);
        g_pqmpki_handle = nullptr;
        g_qmpki_init.store(false, std::memory_order_release);
    }
}

namespace {
// Ends the handles when the library is unloaded or the process ends.
__attribute__((destructor)) void EndHandlesAtUnload() { exitEncLib(); }
}  // namespace

extern "C" {

int EncryptString(const char* in, int inLen, char* out, int* outLen) {
    if (!EnsureFirstHandle(__func__)) return FailText(out, outLen);
    int rc = CallForText(out, outLen, [&](int* len) { return ZELEncryptString(g_pkey_handle, in, inLen, out, len); });
    if (rc != 0) ZEL_LOG(0, "%s: failed to encrypt string (%d).\n", __func__, rc);
    return rc;
}

int DecryptString(const char* in, int inLen, char* out, int* outLen) {
    if (!EnsureFirstHandle(__func__)) return FailText(out, outLen);
    int rc = CallForText(out, outLen, [&](int* len) { return ZELDecryptString(g_pkey_handle, in, inLen, out, len); });
    if (rc != 0) ZEL_LOG(0, "%s: failed to decrypt string (%d).\n", __func__, rc);
    return rc;
}

int EncryptBuffer(const char* in, int inLen, char* out, int* outLen) {
    if (!EnsureFirstHandle(__func__)) return -1;
    int rc = AsResult(ZELEncryptBuffer(g_pkey_handle, in, inLen, out, outLen));
    if (rc != 0) ZEL_LOG(0, "%s: failed to encrypt string (%d).\n", __func__, rc);
    return rc;
}

int DecryptBuffer(const char* in, int inLen, char* out, int* outLen) {
    if (!EnsureFirstHandle(__func__)) return -1;
    int rc = AsResult(ZELDecryptBuffer(g_pkey_handle, in, inLen, out, outLen));
    if (rc != 0) ZEL_LOG(0, "%s: failed to decrypt string (%d).\n", __func__, rc);
    return rc;
}

int EncryptString2(const char* in, int inLen, char* out, int* outLen) {
    if (!outLen) return -1;
    if (!EnsureSecondHandle(__func__)) return FailText(out, outLen);
    int len = *outLen;
    int rc = CallForText(out, &len, [&](int* l) { return QMPKIEncryptStringEx(g_pqmpki_handle, in, inLen, out, l); });
    if (rc != 0) ZEL_LOG(0, "%s: failed to encrypt string (%d).\n", __func__, rc);
    *outLen = len;
    return rc;
}

int DecryptString2(const char* in, int inLen, char* out, int* outLen) {
    if (!outLen) return -1;
    if (!EnsureSecondHandle(__func__)) return FailText(out, outLen);
    int len = *outLen;
    int rc = CallForText(out, &len, [&](int* l) { return QMPKIDecryptStringEx(g_pqmpki_handle, in, inLen, out, l); });
    if (rc != 0) ZEL_LOG(0, "%s: failed to decrypt string (%d).\n", __func__, rc);
    *outLen = len;
    return rc;
}

}  // extern "C"
