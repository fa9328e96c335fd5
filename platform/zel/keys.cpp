// Key files: a key (the data store's hash key, or a session key) stored
// encrypted with a password through the crypto library: "LZKF1", a 4-byte
// little-endian length and the encrypted buffer.

#include <errno.h>
#include <string.h>

#include <vector>

#include "engine.h"
#include "morwen.h"
#include "store/files.h"

using namespace zel;

namespace {

const char kMagic[] = "LZKF1";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr int kMaxKey = 4096;

class CryptoHandle {
public:
    explicit CryptoHandle(const char* password) {
        rc_ = ZELInitEncryption(password, static_cast<int>(strlen(password)), MORWEN_ALGO_PASSPHRASE, &handle_);
    }
    ~CryptoHandle() {
        if (handle_) ZELTermEncryption(handle_);
    }
    CryptoHandle(const CryptoHandle&) = delete;
    CryptoHandle& operator=(const CryptoHandle&) = delete;
    bool ok() const { return rc_ == MORWEN_OK && handle_; }
    MORWEN_HANDLE get() const { return handle_; }

private:
    MORWEN_HANDLE handle_ = nullptr;
    int rc_ = MORWEN_E_PARAM;
};

}  // namespace

extern "C" int SaveKeyFile(const char* key, int keyLength, const char* path, const char* password) {
    if (!key || keyLength <= 0 || keyLength > kMaxKey || !path || !password || !*password)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "a key file needs a key, a path and a password");
    CryptoHandle crypto(password);
    if (!crypto.ok()) return ZEL_FAIL(ZEL_RC_FAULT, "the crypto library refused the password");
    std::vector<char> sealed(MORWEN_BUFFER_SIZE(keyLength));
    int sealedLength = static_cast<int>(sealed.size());
    if (ZELEncryptBuffer(crypto.get(), key, keyLength, sealed.data(), &sealedLength) != MORWEN_OK)
        return ZEL_FAIL(ZEL_RC_FAULT, "key encryption failed");
    std::string file(kMagic, kMagicSize);
    uint32_t length = static_cast<uint32_t>(sealedLength);
    file.append(reinterpret_cast<const char*>(&length), sizeof length);
    file.append(sealed.data(), static_cast<size_t>(sealedLength));
    if (int rc = zelstore::WriteFileAtomic(path, file.data(), file.size(), 0600))
        return ZEL_FAIL(rc, "cannot write %s: %s", path, strerror(rc));
    Trace("SaveKeyFile %s", path);
    return Succeed();
}

extern "C" int GetDataStoreHashKey(char* key, int* keyLength, const char* keyFilePath, const char* dataStorePassword) {
    if (!key || !keyLength || *keyLength <= 0 || !keyFilePath || !dataStorePassword || !*dataStorePassword)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    std::string file;
    if (int rc = zelstore::ReadWholeFile(keyFilePath, file, 1 << 20)) return ZEL_FAIL_STORED(keyFilePath, rc);
    uint32_t length = 0;
    if (file.size() < kMagicSize + sizeof length || file.compare(0, kMagicSize, kMagic) != 0)
        return ZEL_FAIL(ZEL_RC_CORRUPT, "%s is no key file", keyFilePath);
    memcpy(&length, file.data() + kMagicSize, sizeof length);
    if (length != file.size() - kMagicSize - sizeof length)
        return ZEL_FAIL(ZEL_RC_CORRUPT, "%s is damaged", keyFilePath);
    CryptoHandle crypto(dataStorePassword);
    if (!crypto.ok()) return ZEL_FAIL(ZEL_RC_FAULT, "the crypto library refused the password");
    std::vector<char> plain(length + 1);
    int plainLength = static_cast<int>(plain.size());
    int rc = ZELDecryptBuffer(crypto.get(), file.data() + kMagicSize + sizeof length, static_cast<int>(length),
                              plain.data(), &plainLength);
    if (rc == MORWEN_E_AUTH) return ZEL_FAIL(ZEL_RC_BAD_PASSWORD, "wrong password for %s", keyFilePath);
    if (rc != MORWEN_OK) return ZEL_FAIL(ZEL_RC_CORRUPT, "%s does not decrypt (%d)", keyFilePath, rc);
    if (plainLength > *keyLength)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "key of %d bytes does not fit %d", plainLength, *keyLength);
    memcpy(key, plain.data(), static_cast<size_t>(plainLength));
    *keyLength = plainLength;
    return Succeed();
}
