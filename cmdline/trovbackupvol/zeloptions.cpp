// The engine option block and the session key file.
#include "zeloptions.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "porting.h"
#include "fields.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelunicode.h"

namespace {

constexpr int kHashKeySize = 128;
// The UCS-2LE form of the longest password the crypt options hold (127
// characters) with its terminator.
constexpr size_t kSessionKeyMax = 256;

ZEL_OUT_FORMAT OutputFormat(const st_param& param, st_zel** rpsInfo) {
    *rpsInfo = nullptr;
    if (param.session.session_format == 1) return ZEL_SLICE_F;
    *rpsInfo = const_cast<st_zel*>(&param.zel);
    if (param.zel.data_store.dedup_enabled == 1) return ZEL_DEDUP_F;
    if (param.zel.server_info.host_enable == 1) return ZEL_RPS_F;
    *rpsInfo = nullptr;
    return ZEL_TROV_F;
}

// The data store's key file under the mount point.
std::string KeyFilePath(const char* mountPoint) {
    std::string base = mountPoint;
    if (base.back() != '/') base += '/';
    const std::string x509 = base + "RPSDS.KF.x509";
    return FileExist(x509.c_str()) ? x509 : base + "RPSDS.KF";
}

// Reads the data store's hash key into the crypt options and puts its UTF-8
// text in place of the data store's password. 0 or -1.
int LoadDataStoreKey(const char* mountPoint, PZELCryptOptions crypt, st_data_store& dataStore) {
    if (!mountPoint || !*mountPoint) {
        ZEL_LOG(0, "%s: mount point is NULL. Please mount session location firstly.\n", "create_zel_option");
        return -1;
    }
    const std::string keyFile = KeyFilePath(mountPoint);
    ZEL_LOG(3, "%s: Get data store hash key from file %s.\n", "create_zel_option", keyFile.c_str());
    crypt->dataStoreHashKeySize = kHashKeySize;
    const int rc = GetDataStoreHashKey(crypt->dataStoreHashKey, &crypt->dataStoreHashKeySize, keyFile.c_str(),
                                       dataStore.data_store_pwd);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to get data store hash key %d (size=%d).\n", "create_zel_option", rc,
                crypt->dataStoreHashKeySize);
        return -1;
    }
    const int keySize = std::min(std::max(crypt->dataStoreHashKeySize, 0), kHashKeySize);
    crypt->dataStoreHashKeySize = keySize;
    // The converted key must fit the field with its terminator; a key that
    // does not convert must not leave the password where the engine looks
    // for the key.
    char text[sizeof dataStore.data_store_pwd] = {};
    if (keySize == 0 || convert("UCS-2LE", "UTF-8", crypt->dataStoreHashKey, static_cast<size_t>(keySize), text,
                                sizeof text - 1) != 0) {
        ZEL_LOG(0, "%s: Failed to get data store hash key with UTF8 format.\n", "create_zel_option");
        return -1;
    }
    CopyField(dataStore.data_store_pwd, sizeof dataStore.data_store_pwd, text);
    return 0;
}

}  // namespace

int create_zel_option(char* mountPoint, s_zel_options_* opt, int* TROVFormatFlag) {
    if (!opt || !TROVFormatFlag) return -1;
    st_param& param = g_backupvol_param;
    *TROVFormatFlag = 0;
    memset(opt, 0, sizeof *opt);
    opt->formatType = OutputFormat(param, &opt->pRpsInfo);

    if (param.session.compress_enable) {
        opt->pCompressOpt = static_cast<PZELCompressOptions>(calloc(1, sizeof(ZELCompressOptions)));
        if (!opt->pCompressOpt) {
            ZEL_LOG(3, "%s:Failed to allocate memory for pCompressOpt.\n", __func__);
            return -1;
        }
        opt->pCompressOpt->compressLevel = static_cast<UINT32>(param.session.compress_level);
        *TROVFormatFlag = 1;
    }

    const bool dataStorePassword = param.zel.data_store.data_store_pwd[0] != '\0';
    if (!param.session.encrypt_algo_enable && !param.session.encrypt_passwd_enable && !dataStorePassword) return 0;

    opt->pCryptOpt = static_cast<PZELCryptOptions>(calloc(1, sizeof(ZELCryptOptions)));
    if (!opt->pCryptOpt) {
        ZEL_LOG(3, "%s:Failed to allocate memory for CryptOpt.\n", __func__);
        return -1;
    }
    if (param.session.encrypt_algo_enable) {
        CopyField(opt->pCryptOpt->algo, sizeof opt->pCryptOpt->algo, param.session.encrypt_algo);
    }
    if (param.session.encrypt_passwd_enable) {
        CopyField(opt->pCryptOpt->passwd, sizeof opt->pCryptOpt->passwd, param.session.encrypt_passwd);
    }
    if (dataStorePassword && LoadDataStoreKey(mountPoint, opt->pCryptOpt, param.zel.data_store) != 0) return -1;
    *TROVFormatFlag = 1;
    return 0;
}

s_zel_options_* EngineOptionBlock(s_zel_options_& opt, int TROVFormatFlag) {
    return TROVFormatFlag || opt.formatType != ZEL_TROV_F ? &opt : nullptr;
}

void free_zel_option(s_zel_options_* opt) {
    if (!opt) return;
    free(opt->pCompressOpt);
    opt->pCompressOpt = nullptr;
    free(opt->pCryptOpt);
    opt->pCryptOpt = nullptr;
}

int save_session_key_file(const s_zel_options_* opt, const char* target_path) {
    const ZELCryptOptions* crypt = opt ? opt->pCryptOpt : nullptr;
    if (!crypt || !target_path) return 0;
    const char* password = crypt->passwd;
    const size_t passwordLength = strnlen(password, sizeof crypt->passwd);
    if (crypt->dataStoreHashKeySize <= 0 && passwordLength == 0) return 0;
    const std::string path = std::string(target_path) + "/TROVSess.KF";

    const char* key = crypt->dataStoreHashKey;
    int keySize = crypt->dataStoreHashKeySize;
    // 16-bit units: aligned for utf16WcsLen.
    alignas(short) char sessionKey[kSessionKeyMax] = {};
    if (keySize <= 0) {
        // Without a data-store key the key is the password in UCS-2LE with
        // its terminator.
        const std::string text(password, passwordLength);
        if (convert("UTF-8", "UCS-2LE", text.c_str(), text.size() + 1, sessionKey, sizeof sessionKey) != 0) {
            ZEL_LOG(0, "%s: the session password does not convert to UCS-2LE.\n", __func__);
            return -1;
        }
        keySize = 2 * utf16WcsLen(reinterpret_cast<const short*>(sessionKey)) + 2;
        key = sessionKey;
    }
    const int rc = SaveKeyFile(key, keySize, path.c_str(), password);
    if (rc != 0) ZEL_LOG(0, "%s: failed to save session key file (%d).\n", __func__, rc);
    return rc;
}
