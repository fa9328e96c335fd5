// The recovery point: its creation and directory, its configuration record,
// and the registration of a full session.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "destfiles.h"
#include "destpath.h"
#include "sessionfiles.h"
#include "trovcpp/routed_io.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace {

constexpr char kServerFolder[] = "ZIzire";

// The text of a fixed field that may fill it without a terminator.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// The node directory, and its "ZIzire" folder when there is one, as
// directories of ours before the engine makes anything in them: whatever
// else is at their names is set aside (logged). 0, or the error number.
int PrepareNodeDirectory(const std::string& nodeDirectory) {
    DestinationDir node;
    if (const int err = node.Open(nodeDirectory, true)) return err;
    DestinationDir folder;
    const int err = folder.Open(nodeDirectory + "/" + kServerFolder, false);
    return err == ENOENT ? 0 : err;
}

// Makes sure the recovery point's directory exists as a directory of ours,
// reached without following a link: 0 or -1 (logged). A link or anything
// else in its place is refused, never used.
int EnsureRecoveryPointDirectory(const char* path) {
    DestinationDir dir;
    if (const int err = dir.Open(path, true)) {
        ZEL_LOG(3, "mkdir %s error! errno=%d %s\n", path, err, strerror(err));
        return -1;
    }
    return 0;
}

// The session number of a recovery point name: "S" and up to ten digits,
// after "ZIzire/" when the name holds "ZIzire"; 0 when there is none (or it
// does not fit an int).
int SessionNumberOf(std::string_view name) {
    const std::string_view prefix = name.find("ZIzire") != std::string_view::npos ? "ZIzire/S" : "S";
    if (name.substr(0, prefix.size()) != prefix) return 0;
    const std::string_view digits = name.substr(prefix.size(), 10);
    long long number = 0;
    size_t n = 0;
    for (; n < digits.size() && digits[n] >= '0' && digits[n] <= '9'; ++n) number = number * 10 + (digits[n] - '0');
    return n > 0 && number <= INT_MAX ? static_cast<int>(number) : 0;
}

}  // namespace

int create_recovery_point(ZELHandleStruct* handle, ZELTargetMachineDef node, ZELRecoveryPointDef& recoveryPoint,
                          char* path) {
    memset(&recoveryPoint, 0, sizeof recoveryPoint);
    if (handle && handle->rootPath[0]) {
        SetDestinationRoot(handle->rootPath);
        std::string nodeDirectory;
        if (ComposeDestinationPath(nodeDirectory, {FieldText(handle->rootPath), FieldText(node.nodename)}) != 0) {
            return -1;
        }
        if (const int err = PrepareNodeDirectory(nodeDirectory)) {
            ZEL_LOG(3, "mkdir %s error! errno=%d %s\n", nodeDirectory.c_str(), err, strerror(err));
            return -1;
        }
    }
    const int rc = ZELCreateRecoveryPoint(handle, node, &recoveryPoint);
    if (rc != 0 && rc != ZEL_RC_RECOVERY_SET_CHECK) {
        const int err = getZELLastError();
        ZEL_LOG(3, "ZELCreateRecoveryPoint Failed!Error=%d!\n", err);
        return err != 0 ? err : -1;
    }
    std::string dir;
    if (ComposeDestinationPath(dir, {FieldText(handle->rootPath), FieldText(node.nodename),
                                     FieldText(recoveryPoint.recoveryPointName)}) != 0) {
        return -1;
    }
    memcpy(path, dir.c_str(), dir.size() + 1);
    if (EnsureRecoveryPointDirectory(path) != 0) return -1;
    recoveryPoint.config.backupTime = static_cast<UINT32>(time(nullptr));
    return rc;
}

void set_recovery_point_info(ZELRecoveryPointDef& recoveryPoint, s_zel_options_& options, bool rootVolBackedUp,
                             bool bootVolExists, bool bootVolBackedUp) {
    ZELRecoveryPointConfigDef& config = recoveryPoint.config;
    if (rootVolBackedUp) config.rootVolBackupFlag = 1;
    if (bootVolExists) {
        config.bootVolExistFlag = 1;
        if (bootVolBackedUp) config.bootVolBackupFlag = 1;
    }
    if (options.pCompressOpt) config.compressLevel = options.pCompressOpt->compressLevel;
    if (const ZELCryptOptions* crypt = options.pCryptOpt) {
        const std::string_view algo = FieldText(crypt->algo);
        if (!algo.empty()) {
            memset(config.algo, 0, sizeof config.algo);
            memcpy(config.algo, algo.data(), std::min(algo.size(), sizeof config.algo - 1));
        }
        const std::string_view password = FieldText(crypt->passwd);
        if (!password.empty()) {
            // The record is packed: the engine fills aligned copies.
            UINT8 hash[sizeof config.hash] = {};
            UINT32 hashLen = sizeof config.hash;
            const std::string text(password);
            const int rc = ZELGenerateHash(text.c_str(), static_cast<int>(text.size()), hash, &hashLen);
            if (rc != 0) {
                ZEL_LOG(3, "%s: Failed to generate Hash, rc = [%d]\n", __func__, rc);
                hashLen = 0;
                memset(hash, 0, sizeof hash);
            }
            memcpy(config.hash, hash, sizeof hash);
            config.hashLen = std::min<UINT32>(hashLen, sizeof config.hash);
        }
    }
    if (const st_zel* rps = options.pRpsInfo) {
        const st_data_store& store = rps->data_store;
        const std::string uuid(FieldText(store.uuid));
        const std::string name(FieldText(store.ds_name));
        if (!uuid.empty() && !name.empty()) {
            ZEL_LOG(3, "%s: Backed up to data store %s[%s]\n", __func__, name.c_str(), uuid.c_str());
        }
    }
}

void UpdateSessionCfg(const char* destinationRoot, ZELTargetMachineDef& node, ZELRecoveryPointDef& recoveryPoint) {
    if (!destinationRoot) return;
    // "/<node>" is no node directory of a destination.
    if (!*destinationRoot) {
        ZEL_LOG(0, "%s: no destination root.\n", __func__);
        return;
    }
    std::string nodeDirectory;
    if (ComposeDestinationPath(nodeDirectory, {destinationRoot, FieldText(node.nodename)}) != 0) return;
    const std::string name(FieldText(recoveryPoint.recoveryPointName));
    const int number = SessionNumberOf(name);
    if (number == 0) {
        ZEL_LOG(0, "%s: Failed to get session number from %s.\n", __func__, name.c_str());
        return;
    }
    ZEL_LOG(3, "%s: AddFullSessionToCfg for session %d under %s\n", __func__, number, nodeDirectory.c_str());
    AddFullSessionToCfg(nodeDirectory.c_str(), number);
}
