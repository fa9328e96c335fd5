// Recovery sets: the node's recovery points grouped from a set-starting
// recovery point (a full backup) to the next one. The session directory's
// "zel.recoverysets" lists the starting recovery points, oldest first;
// "zel.recoverysets.cfg" holds how many sets to keep.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "engine.h"
#include "store/files.h"
#include "store/keyvalue.h"

using namespace zel;
using zelstore::JoinPath;

namespace {

int ReadSets(const std::string& sessionDir, std::vector<std::string>& sets) {
    sets.clear();
    std::string text;
    int rc = zelstore::ReadWholeFile(JoinPath(sessionDir, zelstore::kRecoverySetsFile), text);
    if (rc == ENOENT) return 0;
    if (rc) return rc;
    for (const std::string& line : zelstore::SplitText(text, '\n'))
        if (zelstore::ParseRecoveryPointEntry(line, nullptr)) sets.push_back(line);
    return 0;
}

int WriteSets(const std::string& sessionDir, const std::vector<std::string>& sets) {
    std::string text;
    for (const std::string& s : sets) text += s + "\n";
    return zelstore::WriteFileAtomic(JoinPath(sessionDir, zelstore::kRecoverySetsFile), text);
}

int SetLimit(const std::string& sessionDir) {
    zelstore::KeyValues values;
    if (zelstore::ReadKeyValueFile(JoinPath(sessionDir, zelstore::kRecoverySetsConfigFile), values) != 0) return 0;
    return static_cast<int>(zelstore::GetNumber(values, "count"));
}

uint32_t EntryNumber(const std::string& entry) {
    uint32_t n = 0;
    zelstore::ParseRecoveryPointEntry(entry, &n);
    return n;
}

long DayOf(uint64_t seconds, int timeZone) {
    long long t = static_cast<long long>(seconds) + static_cast<long long>(timeZone) * 3600;
    return static_cast<long>(t >= 0 ? t / 86400 : (t - 86399) / 86400);
}

}  // namespace

ZEL_ENGINE_API int ZELGetRecoverySetInfo(const char* sessionPath, std::vector<std::string>& recoverySets) {
    if (!sessionPath) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no session path");
    if (int rc = ReadSets(sessionPath, recoverySets))
        return ZEL_FAIL_STORED(JoinPath(sessionPath, zelstore::kRecoverySetsFile), rc);
    return Succeed();
}

extern "C" int ZELCheckRecoverySetStartRanToday(const char* sessionPath, UINT32 backupTime, int timeZone) {
    if (!sessionPath) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no session path");
    std::vector<std::string> sets;
    if (int rc = ReadSets(sessionPath, sets))
        return ZEL_FAIL_STORED(JoinPath(sessionPath, zelstore::kRecoverySetsFile), rc);
    if (sets.empty()) return Succeed();
    zelstore::PointInfo info;
    if (zelstore::ReadPointInfo(JoinPath(sessionPath, sets.back()), info) != 0) return Succeed();
    int ran = DayOf(info.created, timeZone) == DayOf(backupTime, timeZone) ? 1 : 0;
    setZELLastError(0);
    return ran;
}

extern "C" int ZELUpdateRecoverySetSettings(ZELHandle handle, ZELTargetMachineDef node, int recoverySetCount) {
    ZelConnection* conn = Connection(handle);
    if (!conn || conn->mode != ZelConnection::Mode::Write)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a write connection");
    if (recoverySetCount < 0) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "negative recovery set count");
    if (int code = CurrentFaults().settingsFail)
        return ZEL_FAIL(code, "recovery set settings refused by a fault switch");
    std::string nodeDir;
    if (NodeDirectory(handle, node, &nodeDir)) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid node name");
    std::string sessionDir = zelstore::SessionDirectory(nodeDir, conn->format);
    if (int rc = zelstore::MakeDirectories(sessionDir)) return ZEL_FAIL(rc, "cannot create %s", sessionDir.c_str());
    // The settings are shared by every job of the node: changed under a lock.
    std::string path = JoinPath(sessionDir, zelstore::kRecoverySetsConfigFile);
    int fd = -1;
    bool unsupported = false;
    if (int rc = LockFile(path + ".lck", &fd, &unsupported)) {
        if (unsupported)
            return ZEL_FAIL(ZEL_RC_LOCK_NOT_SUPPORT, "the destination %s cannot lock files", sessionDir.c_str());
        return ZEL_FAIL(rc, "cannot lock %s: %s", path.c_str(), strerror(rc));
    }
    zelstore::KeyValues values;
    values["count"] = std::to_string(recoverySetCount);
    int rc = zelstore::WriteKeyValueFile(path, values);
    close(fd);
    if (rc) return ZEL_FAIL(rc, "cannot write %s: %s", path.c_str(), strerror(rc));
    Trace("ZELUpdateRecoverySetSettings %d", recoverySetCount);
    return Succeed();
}

extern "C" int ZELUpdateRecoverySet(ZELHandle handle, ZELTargetMachineDef node,
                                    const ZELRecoveryPointDef* recoveryPoint, int recoverySetStart) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !conn->pointOpen || !recoveryPoint)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "no recovery point is open");
    std::vector<std::string> sets;
    if (int rc = ReadSets(conn->sessionDir, sets))
        return ZEL_FAIL_STORED(JoinPath(conn->sessionDir, zelstore::kRecoverySetsFile), rc);
    std::string entry = zelstore::RecoveryPointEntry(conn->pointNumber);
    if ((recoverySetStart != 0 || sets.empty()) && (sets.empty() || sets.back() != entry)) {
        sets.push_back(entry);
        if (int rc = WriteSets(conn->sessionDir, sets))
            return ZEL_FAIL(rc, "cannot write the recovery sets: %s", strerror(rc));
    }
    (void)node;
    Trace("ZELUpdateRecoverySet %s start=%d", entry.c_str(), recoverySetStart);
    return Succeed();
}

ZEL_ENGINE_API int ZELRemoveExpiredRecoverySets(ZELHandle handle, ZELTargetMachineDef node, int recoverySetStart,
                                                ManageRecoverySetResult& result) {
    ZelConnection* conn = Connection(handle);
    if (!conn || !conn->pointOpen) return ZEL_FAIL(ZEL_RC_BAD_STATE, "no recovery point is open");
    std::vector<std::string> sets;
    if (int rc = ReadSets(conn->sessionDir, sets))
        return ZEL_FAIL_STORED(JoinPath(conn->sessionDir, zelstore::kRecoverySetsFile), rc);
    int limit = SetLimit(conn->sessionDir);
    std::string current = zelstore::RecoveryPointEntry(conn->pointNumber);
    bool starting = recoverySetStart != 0 && (sets.empty() || sets.back() != current);
    result.recovery_set_limit = limit;
    result.current_recovery_set = static_cast<int>(sets.size()) + (starting ? 1 : 0);
    if (limit <= 0) return Succeed();

    std::vector<zelstore::RecoveryPointRef> points;
    zelstore::ListRecoveryPoints(conn->sessionDir, points);
    size_t keep = static_cast<size_t>(limit) - (starting ? 1 : 0);
    while (sets.size() > keep) {
        // The oldest set ends where the next one (or the one this backup
        // starts) begins.
        uint32_t first = EntryNumber(sets[0]);
        uint32_t next = sets.size() > 1 ? EntryNumber(sets[1]) : starting ? conn->pointNumber : 0;
        if (next == 0) break;
        std::vector<const zelstore::RecoveryPointRef*> doomed;
        std::set<std::string> doomedEntries;
        for (const auto& p : points)
            if (p.number >= first && p.number < next && p.number != conn->pointNumber) {
                doomed.push_back(&p);
                doomedEntries.insert(p.entry);
            }
        // A set whose recovery points later images still build on stays.
        bool needed = false;
        for (const auto& p : points) {
            if (doomedEntries.count(p.entry)) continue;
            std::vector<zelstore::ImageInfo> images;
            zelstore::ListImages(p.path, images);
            for (const auto& image : images)
                if (doomedEntries.count(image.parentPoint)) needed = true;
        }
        if (needed) {
            ZEL_LOG(0, "libzel: recovery set %s is still needed by later images; kept.\n", sets[0].c_str());
            break;
        }
        std::string last = doomed.empty() ? sets[0] : doomed.back()->entry;
        for (const auto* p : doomed) {
            if (int rc = zelstore::RemovePoint(p->path))
                return ZEL_FAIL(rc, "cannot remove %s: %s", p->path.c_str(), strerror(rc));
        }
        result.removed_recovery_sets.emplace_back(sets[0], last);
        sets.erase(sets.begin());
        if (int rc = WriteSets(conn->sessionDir, sets)) return ZEL_FAIL(rc, "cannot write the recovery sets");
        Trace("ZELRemoveExpiredRecoverySets removed %s..%s", result.removed_recovery_sets.back().first.c_str(),
              last.c_str());
    }
    result.current_recovery_set = static_cast<int>(sets.size()) + (starting ? 1 : 0);
    (void)node;
    return Succeed();
}
