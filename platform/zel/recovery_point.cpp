// Recovery points: creation (numbered one above the highest of the node),
// saving, closing, deletion, counting and the saved configuration.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "engine.h"
#include "hash.h"
#include "morwen.h"
#include "store/files.h"
#include "store/keyvalue.h"

using namespace zel;
using zelstore::JoinPath;

namespace {

constexpr int kCreateTries = 100;

std::string NameField(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The entry ("S0000000001") of a recovery point name, or empty.
std::string EntryOf(const std::string& name) {
    size_t slash = name.rfind('/');
    std::string entry = slash == std::string::npos ? name : name.substr(slash + 1);
    return zelstore::ParseRecoveryPointEntry(entry, nullptr) ? entry : std::string();
}

bool PointHolds(const std::string& sessionDir, const std::string& entry) {
    std::string text;
    if (zelstore::ReadWholeFile(JoinPath(sessionDir, zelstore::kRecoverySetsFile), text) != 0) return false;
    size_t last = text.find_last_not_of('\n');
    if (last == std::string::npos) return false;
    size_t start = text.rfind('\n', last);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, last + 1 - start) == entry;
}

zelstore::PointInfo NewPointInfo(ZELHandle handle, ZelConnection* conn, const ZELTargetMachineDef& node,
                                 const std::string& name) {
    zelstore::PointInfo info;
    info.state = zelstore::PointState::Open;
    info.name = name;
    info.node = NameField(node.nodename, sizeof node.nodename);
    info.nodeUUID = NameField(node.nodeUUID, sizeof node.nodeUUID);
    info.format = conn->format;
    info.created = Now();
    PZELOptions options = handle->pOptions;
    if (options && options->pCryptOpt) {
        std::string passwd = NameField(options->pCryptOpt->passwd, sizeof options->pCryptOpt->passwd);
        std::string algo = NameField(options->pCryptOpt->algo, sizeof options->pCryptOpt->algo);
        if (!passwd.empty()) {
            info.passwordHash = SessionPasswordHash(passwd);
            if (algo.empty()) {
                const char* name = ZELGetEncryptAlgoName(ZELGetDefaultEncryptAlgo());
                algo = name ? name : "";
            }
        }
        info.algorithm = algo;
    }
    if (options && options->pCompressOpt) info.compressLevel = options->pCompressOpt->compressLevel;
    return info;
}

// The complete recovery points of a session directory but except: their
// number, or -1 after a failure reported for func. A point without a state
// is incomplete; one whose state cannot be read is a failure.
int CountComplete(const std::string& sessionDir, uint32_t except, const char* func) {
    std::vector<zelstore::RecoveryPointRef> points;
    int rc = zelstore::ListRecoveryPoints(sessionDir, points);
    if (rc == ENOENT) return 0;
    if (rc) return FailAt(__FILE__, __LINE__, rc, func, "cannot list %s", sessionDir.c_str());
    int count = 0;
    for (const auto& p : points) {
        if (p.number == except) continue;
        zelstore::PointInfo info;
        rc = zelstore::ReadPointInfo(p.path, info);
        if (rc == ENOENT) continue;
        if (rc) return FailStoredAt(__FILE__, __LINE__, func, JoinPath(p.path, zelstore::kStateFile), rc);
        if (info.state == zelstore::PointState::Closed) ++count;
    }
    return count;
}

// The write connection's recovery point, checked.
int CurrentPoint(ZELHandle handle, ZelConnection** out, const char* func) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->mode != ZelConnection::Mode::Write)
        return FailAt(__FILE__, __LINE__, ZEL_RC_INVALID_PARAM, func, "not a write connection");
    if (!conn->pointOpen) return FailAt(__FILE__, __LINE__, ZEL_RC_BAD_STATE, func, "no recovery point is open");
    *out = conn;
    return 0;
}

}  // namespace

extern "C" int ZELCreateRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                      ZELRecoveryPointDef* recoveryPoint) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->mode != ZelConnection::Mode::Write || !recoveryPoint)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a write connection");
    if (conn->pointOpen) return ZEL_FAIL(ZEL_RC_BAD_STATE, "recovery point %s is still open", conn->pointDir.c_str());
    std::string nodeDir;
    if (NodeDirectory(handle, node, &nodeDir)) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid node name");
    std::string sessionDir = zelstore::SessionDirectory(nodeDir, conn->format);
    if (int rc = zelstore::MakeDirectories(sessionDir))
        return ZEL_FAIL(rc, "cannot create %s: %s", sessionDir.c_str(), strerror(rc));

    zelstore::RemoveLeftovers(sessionDir);
    std::vector<zelstore::RecoveryPointRef> points;
    if (int rc = zelstore::ListRecoveryPoints(sessionDir, points))
        return ZEL_FAIL(rc, "cannot list %s: %s", sessionDir.c_str(), strerror(rc));
    uint32_t number = points.empty() ? 1 : points.back().number + 1;
    std::string dir;
    for (int tries = 0;; ++tries, ++number) {
        if (number == 0 || tries >= kCreateTries)
            return ZEL_FAIL(ZEL_RC_BAD_STATE, "no free recovery point number in %s", sessionDir.c_str());
        dir = JoinPath(sessionDir, zelstore::RecoveryPointEntry(number));
        if (mkdir(dir.c_str(), 0755) == 0) break;
        if (errno != EEXIST) return ZEL_FAIL(errno, "cannot create %s: %s", dir.c_str(), strerror(errno));
    }
    std::string name = zelstore::RecoveryPointName(conn->format, number);
    zelstore::PointInfo info = NewPointInfo(handle, conn, node, name);
    if (int rc = zelstore::WritePointInfo(dir, info)) {
        zelstore::RemoveTree(dir);
        return ZEL_FAIL(rc, "cannot write the state of %s: %s", dir.c_str(), strerror(rc));
    }
    conn->pointOpen = true;
    conn->nodeDir = nodeDir;
    conn->sessionDir = sessionDir;
    conn->pointDir = dir;
    conn->pointNumber = number;
    conn->imagesMade.clear();
    snprintf(recoveryPoint->recoveryPointName, sizeof recoveryPoint->recoveryPointName, "%s", name.c_str());
    bool check = PointHolds(sessionDir, zelstore::RecoveryPointEntry(number));
    Trace("ZELCreateRecoveryPoint %s rc=%d", name.c_str(), check ? ZEL_RC_RECOVERY_SET_CHECK : 0);
    if (check) {
        setZELLastError(ZEL_RC_RECOVERY_SET_CHECK);
        return ZEL_RC_RECOVERY_SET_CHECK;
    }
    return Succeed();
}

extern "C" int ZELCheckRecoveryEmpty(ZELHandle handle, const ZELRecoveryPointDef* recoveryPoint) {
    ZelConnection* conn = nullptr;
    if (CurrentPoint(handle, &conn, __func__)) return -1;
    int count = CountComplete(conn->sessionDir, conn->pointNumber, __func__);
    if (count < 0) return -1;
    Trace("ZELCheckRecoveryEmpty %d", count);
    setZELLastError(0);
    return count;
}

extern "C" int ZELCheckExcludeFiles(const char* recoveryPath, const char* excludeFiles) {
    if (!recoveryPath) return 1;
    zelstore::KeyValues settings;
    if (zelstore::ReadKeyValueFile(JoinPath(recoveryPath, zelstore::kSettingsFile), settings) != 0)
        return 1;
    std::string saved = zelstore::GetText(settings, "excludefiles");
    int changed = saved != (excludeFiles ? excludeFiles : "") ? 1 : 0;
    Trace("ZELCheckExcludeFiles %s changed=%d", recoveryPath, changed);
    return changed;
}

extern "C" int ZELCheckJobResult(ZELHandle handle) {
    ZelConnection* conn = nullptr;
    if (CurrentPoint(handle, &conn, __func__)) return -1;
    if (conn->image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "an image is still open");
    for (const std::string& name : conn->imagesMade) {
        zelstore::ImageInfo info;
        if (zelstore::ReadImageInfo(conn->pointDir, name, info) != 0 ||
            info.state != zelstore::ImageState::Good)
            return ZEL_FAIL(ZEL_RC_BAD_STATE, "image %s of %s is not complete", name.c_str(),
                            conn->pointDir.c_str());
    }
    Trace("ZELCheckJobResult 0");
    return Succeed();
}

namespace zel {

int ReadPointConfig(const std::string& rpDir, ZELRecoveryPointConfigDef* config, std::string* why) {
    auto unreadable = [why](const std::string& path, int rc) {
        *why = path + ": " + zelstore::ReadProblem(path, rc);
        return StoredFailureCode(rc);
    };
    zelstore::PointInfo info;
    int rc = zelstore::ReadPointInfo(rpDir, info);
    if (rc && rc != ENOENT) return unreadable(JoinPath(rpDir, zelstore::kStateFile), rc);
    if (rc || info.state != zelstore::PointState::Closed) {
        *why = rpDir + " is no complete recovery point";
        return ZEL_RC_NOT_FOUND;
    }
    std::string raw;
    rc = zelstore::ReadWholeFile(JoinPath(rpDir, zelstore::kConfigFile), raw, sizeof *config);
    if (rc) return unreadable(JoinPath(rpDir, zelstore::kConfigFile), rc);
    if (raw.size() != sizeof *config) {
        *why = "configuration of " + rpDir + " damaged";
        return ZEL_RC_CORRUPT;
    }
    memcpy(config, raw.data(), sizeof *config);
    return 0;
}

}  // namespace zel

extern "C" int GetRecoveryPointInfo(const char* recoveryPath, ZELRecoveryPointConfigDef* config) {
    if (!recoveryPath || !config) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    std::string why;
    if (int rc = ReadPointConfig(recoveryPath, config, &why)) return ZEL_FAIL(rc, "%s", why.c_str());
    return Succeed();
}

extern "C" int ZELCloseRecoveryPoint(ZELHandle handle) {
    ZelConnection* conn = nullptr;
    if (CurrentPoint(handle, &conn, __func__)) return -1;
    zelstore::PointInfo info;
    if (int rc = zelstore::ReadPointInfo(conn->pointDir, info))
        return ZEL_FAIL(rc, "cannot read the state of %s", conn->pointDir.c_str());
    if (info.state != zelstore::PointState::Saved)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "recovery point %s is %s, not saved", conn->pointDir.c_str(),
                        zelstore::PointStateText(info.state));
    info.state = zelstore::PointState::Closed;
    if (int rc = zelstore::WritePointInfo(conn->pointDir, info))
        return ZEL_FAIL(rc, "cannot close %s: %s", conn->pointDir.c_str(), strerror(rc));
    conn->pointOpen = false;
    Trace("ZELCloseRecoveryPoint %s", info.name.c_str());
    return Succeed();
}

extern "C" int ZELDeleteRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                      const ZELRecoveryPointDef* recoveryPoint) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->mode != ZelConnection::Mode::Write || !recoveryPoint)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a write connection");
    std::string nodeDir;
    if (NodeDirectory(handle, node, &nodeDir)) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid node name");
    std::string name = NameField(recoveryPoint->recoveryPointName, sizeof recoveryPoint->recoveryPointName);
    std::string entry = EntryOf(name);
    if (entry.empty()) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid recovery point name %s", name.c_str());
    std::string sessionDir = zelstore::SessionDirectory(nodeDir, conn->format);
    std::string dir = JoinPath(sessionDir, entry);
    if (!zelstore::IsDirectory(dir)) return ZEL_FAIL(ZEL_RC_NOT_FOUND, "no recovery point %s", dir.c_str());

    // Never take a parent from under a later recovery point's images.
    std::vector<zelstore::RecoveryPointRef> points;
    zelstore::ListRecoveryPoints(sessionDir, points);
    for (const auto& p : points) {
        if (p.entry == entry) continue;
        std::vector<zelstore::ImageInfo> images;
        zelstore::ListImages(p.path, images);
        for (const auto& image : images)
            if (image.parentPoint == entry)
                return ZEL_FAIL(ZEL_RC_IN_USE, "%s holds the parent of %s/%s", dir.c_str(), p.entry.c_str(),
                                image.name.c_str());
    }
    bool current = conn->pointOpen && conn->pointDir == dir;
    if (current && conn->image) AbandonImage(conn);
    if (int rc = zelstore::RemovePoint(dir)) return ZEL_FAIL(rc, "cannot remove %s: %s", dir.c_str(), strerror(rc));
    if (current) conn->pointOpen = false;
    Trace("ZELDeleteRecoveryPoint %s", name.c_str());
    return Succeed();
}

extern "C" int ZELGetRecoveryPointCount(ZELHandle handle, ZELTargetMachineDef node, UINT32* count) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !count) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    std::string nodeDir;
    if (NodeDirectory(handle, node, &nodeDir)) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid node name");
    int n = CountComplete(zelstore::SessionDirectory(nodeDir, conn->format), 0, __func__);
    if (n < 0) return -1;
    *count = static_cast<UINT32>(n);
    Trace("ZELGetRecoveryPointCount %d", n);
    return Succeed();
}

extern "C" int ZELAddNodeSessionSize(ZELHandle handle, UINT64 totalDataSize, UINT64 sessionSize) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->nodeDir.empty()) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no node of this connection");
    std::string path = JoinPath(conn->nodeDir, zelstore::kNodeSizeFile);
    zelstore::KeyValues values;
    zelstore::ReadKeyValueFile(path, values);
    values["totalDataSize"] = std::to_string(zelstore::GetNumber(values, "totalDataSize") + totalDataSize);
    values["sessionSize"] = std::to_string(zelstore::GetNumber(values, "sessionSize") + sessionSize);
    values["sessions"] = std::to_string(zelstore::GetNumber(values, "sessions") + 1);
    if (int rc = zelstore::WriteKeyValueFile(path, values))
        return ZEL_FAIL(rc, "cannot write %s: %s", path.c_str(), strerror(rc));
    return Succeed();
}

extern "C" int ZELSetS3ServerTime(time_t serverTime) {
    Trace("ZELSetS3ServerTime %lld", static_cast<long long>(serverTime));
    return Succeed();
}

extern "C" int ZELGetJobStatistics(ZELHandle handle, JOBSTAT* statistics) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !statistics) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "missing argument");
    uint64_t stored = conn->storedBytes;
    if (conn->image && conn->image->writer) {
        std::lock_guard<std::mutex> lock(conn->image->io);
        stored += conn->image->writer->storedBytes();
    }
    memset(statistics, 0, sizeof *statistics);
    statistics->DedupFlag = conn->format == ZEL_DEDUP_F ? 1 : 0;
    statistics->DataIsValid = 1;
    statistics->TotalDataSize = conn->totalBytes;
    statistics->UniqueDataSize = stored;
    statistics->CompressedDataSize = stored;
    statistics->MetaDataSize = static_cast<UINT64>(conn->imagesMade.size()) * ZEL_IMAGE_INDEX_SIZE;
    return Succeed();
}

ZEL_ENGINE_API int ZELSaveRecoveryPoint(ZELHandle handle, ZELTargetMachineDef node,
                                        ZELRecoveryPointDef* recoveryPoint,
                                        std::list<_MountedDevices>& volumes,
                                        std::map<std::string, std::string>& settings) {
    ZelConnection* conn = nullptr;
    if (CurrentPoint(handle, &conn, __func__)) return -1;
    if (!recoveryPoint) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no recovery point record");
    if (int code = CurrentFaults().saveFail) return ZEL_FAIL(code, "save refused by a fault switch");
    if (conn->image) return ZEL_FAIL(ZEL_RC_BAD_STATE, "an image is still open");
    zelstore::PointInfo info;
    if (int rc = zelstore::ReadPointInfo(conn->pointDir, info))
        return ZEL_FAIL(rc, "cannot read the state of %s", conn->pointDir.c_str());
    std::string name = NameField(recoveryPoint->recoveryPointName, sizeof recoveryPoint->recoveryPointName);
    if (name != info.name) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "%s is not the open recovery point %s", name.c_str(), info.name.c_str());
    if (info.state != zelstore::PointState::Open)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "recovery point %s is already %s", name.c_str(), zelstore::PointStateText(info.state));

    std::string volumeList;
    for (const _MountedDevices& v : volumes) {
        volumeList += NameField(v.deviceName, sizeof v.deviceName) + "|" +
                      NameField(v.mountPoint, sizeof v.mountPoint) + "|" +
                      NameField(v.fsType, sizeof v.fsType) + "|" + std::to_string(v.totalSize) + "|" +
                      zelstore::HexText(v.fsUUID, sizeof v.fsUUID) + "\n";
    }
    zelstore::KeyValues values(settings.begin(), settings.end());
    int rc = zelstore::WriteFileAtomic(JoinPath(conn->pointDir, zelstore::kConfigFile), &recoveryPoint->config,
                                       sizeof recoveryPoint->config);
    if (!rc) rc = zelstore::WriteKeyValueFile(JoinPath(conn->pointDir, zelstore::kSettingsFile), values);
    if (!rc) rc = zelstore::WriteFileAtomic(JoinPath(conn->pointDir, zelstore::kVolumesFile), volumeList);
    if (!rc) {
        info.state = zelstore::PointState::Saved;
        rc = zelstore::WritePointInfo(conn->pointDir, info);
    }
    if (rc) return ZEL_FAIL(rc, "cannot save %s: %s", conn->pointDir.c_str(), strerror(rc));
    (void)node;
    Trace("ZELSaveRecoveryPoint %s", name.c_str());
    return Succeed();
}
