// Catalogue files of the recovery points and nodes: the backup information of
// a recovery-point-server session, the session size and the node's list of
// full sessions. Plain files, written crash-safe.

#include <errno.h>
#include <string.h>
#include <time.h>

#include <set>

#include "engine.h"
#include "store/files.h"
#include "store/keyvalue.h"
#include "zelutil.h"

using namespace zel;
using zelstore::JoinPath;

namespace {

std::string XmlText(const char* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && text[i]; ++i) {
        char c = text[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

template <size_t N>
std::string Xml(const char (&field)[N]) {
    return XmlText(field, N);
}

std::string Element(const char* name, const std::string& value) {
    return std::string("  <") + name + ">" + value + "</" + name + ">\n";
}

}  // namespace

extern "C" int CreateBackupInfoXML(ZELHandle handle, ZELTargetMachineDef* node, const char* targetPath,
                                   JOB_TYPE backupType, UINT64 processedSize, UINT64 protectedSize,
                                   ZELRecoveryPointDef* recoveryPoint, struct _tag_st_param* params,
                                   const char* sessionGuid) {
    if (!node || !targetPath || !recoveryPoint || !zelstore::IsDirectory(targetPath))
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument or no recovery point directory");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupInfo>\n";
    xml += Element("NodeName", Xml(node->nodename));
    xml += Element("NodeUUID", Xml(node->nodeUUID));
    xml += Element("RecoveryPoint", Xml(recoveryPoint->recoveryPointName));
    xml += Element("SessionGUID", sessionGuid ? XmlText(sessionGuid, strlen(sessionGuid)) : "");
    xml += Element("BackupType", std::to_string(static_cast<int>(backupType)));
    xml += Element("ProcessedSize", std::to_string(processedSize));
    xml += Element("ProtectedSize", std::to_string(protectedSize));
    xml += Element("BackupTime", std::to_string(recoveryPoint->config.backupTime));
    xml += Element("CompressLevel", std::to_string(recoveryPoint->config.compressLevel));
    xml += Element("EncryptAlgorithm", Xml(recoveryPoint->config.algo));
    xml += Element("Encrypted", recoveryPoint->config.hashLen ? "1" : "0");
    if (params) {
        const st_zel& rps = params->zel;
        xml += Element("DataStoreUUID", Xml(rps.data_store.uuid));
        xml += Element("DataStoreName", Xml(rps.data_store.ds_name));
        xml += Element("Deduplication", rps.data_store.dedup_enabled ? "1" : "0");
    }
    if (ZelConnection* conn = Connection(handle)) xml += Element("Format", std::to_string(conn->format));
    xml += "</BackupInfo>\n";
    std::string path = JoinPath(targetPath, "BackupInfo.xml");
    if (int rc = zelstore::WriteFileAtomic(path, xml)) return ZEL_FAIL(rc, "cannot write %s: %s", path.c_str(), strerror(rc));
    Trace("CreateBackupInfoXML %s", path.c_str());
    return Succeed();
}

extern "C" int CreateSessionSizeFile(const char* targetPath, UINT64 size) {
    if (!targetPath || !zelstore::IsDirectory(targetPath))
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no recovery point directory");
    std::string path = JoinPath(targetPath, "SessionSize");
    if (int rc = zelstore::WriteFileAtomic(path, std::to_string(size) + "\n"))
        return ZEL_FAIL(rc, "cannot write %s: %s", path.c_str(), strerror(rc));
    Trace("CreateSessionSizeFile %llu", static_cast<unsigned long long>(size));
    return Succeed();
}

extern "C" int AddFullSessionToCfg(const char* nodeDirectory, int sessionNumber) {
    if (!nodeDirectory || sessionNumber <= 0 || !zelstore::IsDirectory(nodeDirectory))
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no node directory or session number");
    std::string path = JoinPath(nodeDirectory, zelstore::kSessionsConfigFile);
    zelstore::KeyValues values;
    zelstore::ReadKeyValueFile(path, values);
    std::set<long> sessions;
    for (const std::string& item : zelstore::SplitText(zelstore::GetText(values, "full"), ',')) {
        long n = atol(item.c_str());
        if (n > 0) sessions.insert(n);
    }
    sessions.insert(sessionNumber);
    std::string text;
    for (long n : sessions) text += (text.empty() ? "" : ",") + std::to_string(n);
    values["full"] = text;
    values["last"] = std::to_string(sessionNumber);
    if (int rc = zelstore::WriteKeyValueFile(path, values))
        return ZEL_FAIL(rc, "cannot write %s: %s", path.c_str(), strerror(rc));
    Trace("AddFullSessionToCfg %d", sessionNumber);
    return Succeed();
}
