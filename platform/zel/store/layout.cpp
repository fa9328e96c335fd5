// Names and small metadata files of a destination.

#include "store/layout.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "store/files.h"

namespace zelstore {

const char kStateFile[] = "zel.rp";
const char kConfigFile[] = "zel.rpconfig";
const char kSettingsFile[] = "zel.settings";
const char kVolumesFile[] = "zel.volumes";
const char kRecoverySetsFile[] = "zel.recoverysets";
const char kRecoverySetsConfigFile[] = "zel.recoverysets.cfg";
const char kNodeSizeFile[] = "zel.nodesize";
const char kSessionsConfigFile[] = "zel.sessions.cfg";

namespace {

const char kServerDir[] = "ZIzire";
const char kImageInfoSuffix[] = ".image";

}  // namespace

bool IsServerLayout(int format) { return format == 3 || format == 4 || format == 5; }

bool ParseRecoveryPointEntry(const std::string& entry, uint32_t* number) {
    if (entry.size() != 11 || entry[0] != 'S') return false;
    uint64_t value = 0;
    for (size_t i = 1; i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(entry[i] - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFu) return false;
    if (number) *number = static_cast<uint32_t>(value);
    return true;
}

std::string RecoveryPointEntry(uint32_t number) {
    char buf[16];
    snprintf(buf, sizeof buf, "S%010u", number);
    return buf;
}

std::string RecoveryPointName(int format, uint32_t number) {
    std::string entry = RecoveryPointEntry(number);
    return IsServerLayout(format) ? std::string(kServerDir) + "/" + entry : entry;
}

std::string SessionDirectory(const std::string& nodeDir, int format) {
    return IsServerLayout(format) ? JoinPath(nodeDir, kServerDir) : nodeDir;
}

int ListRecoveryPoints(const std::string& sessionDir, std::vector<RecoveryPointRef>& points) {
    points.clear();
    std::vector<std::string> names;
    int rc = ListDirectory(sessionDir, names);
    if (rc) return rc;
    for (const std::string& name : names) {
        uint32_t number = 0;
        if (!ParseRecoveryPointEntry(name, &number)) continue;
        std::string path = JoinPath(sessionDir, name);
        // A link among the recovery points is none: never followed.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        points.push_back({number, name, path});
    }
    std::sort(points.begin(), points.end(),
              [](const RecoveryPointRef& a, const RecoveryPointRef& b) { return a.number < b.number; });
    return 0;
}

std::string ImagePath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + ".qcow2");
}
std::string ImagePartPath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + ".qcow2.part");
}
std::string ImageInfoPath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + kImageInfoSuffix);
}
std::string ImageIndexPath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + ".index");
}
std::string ImageBitmapPath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + ".bitmap");
}
std::string ImageSumsPath(const std::string& rpDir, const std::string& name) {
    return JoinPath(rpDir, name + ".sums");
}

const char* PointStateText(PointState state) {
    switch (state) {
    case PointState::Open: return "open";
    case PointState::Saved: return "saved";
    case PointState::Closed: return "closed";
    default: return "unknown";
    }
}

static PointState ParsePointState(const std::string& text) {
    if (text == "open") return PointState::Open;
    if (text == "saved") return PointState::Saved;
    if (text == "closed") return PointState::Closed;
    return PointState::Unknown;
}

int ReadPointInfo(const std::string& rpDir, PointInfo& info) {
    KeyValues values;
    int rc = ReadKeyValueFile(JoinPath(rpDir, kStateFile), values);
    if (rc) return rc;
    info.state = ParsePointState(GetText(values, "state"));
    info.name = GetText(values, "name");
    info.node = GetText(values, "node");
    info.nodeUUID = GetText(values, "nodeUUID");
    info.format = static_cast<int>(GetNumber(values, "format", 2));
    info.created = GetNumber(values, "created");
    info.passwordHash = GetText(values, "passwordHash");
    info.algorithm = GetText(values, "algorithm");
    info.compressLevel = static_cast<uint32_t>(GetNumber(values, "compressLevel"));
    return 0;
}

int WritePointInfo(const std::string& rpDir, const PointInfo& info) {
    KeyValues values;
    values["state"] = PointStateText(info.state);
    values["name"] = info.name;
    values["node"] = info.node;
    values["nodeUUID"] = info.nodeUUID;
    values["format"] = std::to_string(info.format);
    values["created"] = std::to_string(info.created);
    values["passwordHash"] = info.passwordHash;
    values["algorithm"] = info.algorithm;
    values["compressLevel"] = std::to_string(info.compressLevel);
    return WriteKeyValueFile(JoinPath(rpDir, kStateFile), values);
}

bool IsCompletePoint(const std::string& rpDir) {
    PointInfo info;
    return ReadPointInfo(rpDir, info) == 0 && info.state == PointState::Closed;
}

namespace {
const char kRemovingPrefix[] = ".removing-";
}

int RemovePoint(const std::string& rpDir) {
    std::string doomed = JoinPath(DirName(rpDir), kRemovingPrefix + BaseName(rpDir));
    RemoveTree(doomed);
    if (rename(rpDir.c_str(), doomed.c_str()) != 0) return errno;
    SyncDirectory(DirName(rpDir));
    return RemoveTree(doomed);
}

void RemoveLeftovers(const std::string& sessionDir) {
    std::vector<std::string> names;
    if (ListDirectory(sessionDir, names) != 0) return;
    for (const std::string& name : names)
        if (name.compare(0, sizeof kRemovingPrefix - 1, kRemovingPrefix) == 0) RemoveTree(JoinPath(sessionDir, name));
}

const char* ImageStateText(ImageState state) {
    switch (state) {
    case ImageState::Open: return "open";
    case ImageState::Failed: return "failed";
    case ImageState::Good: return "good";
    default: return "unknown";
    }
}

static ImageState ParseImageState(const std::string& text) {
    if (text == "open") return ImageState::Open;
    if (text == "failed") return ImageState::Failed;
    if (text == "good") return ImageState::Good;
    return ImageState::Unknown;
}

KeyValues ImageInfoValues(const ImageInfo& info) {
    KeyValues values;
    values["name"] = info.name;
    values["state"] = ImageStateText(info.state);
    values["volumeId"] = HexText(info.volumeId, 16);
    values["session"] = HexText(info.session, 16);
    values["capacity"] = std::to_string(info.capacity);
    values["full"] = info.full ? "1" : "0";
    values["compressed"] = info.compressed ? "1" : "0";
    values["parent"] = info.parent;
    values["parentPoint"] = info.parentPoint;
    values["created"] = std::to_string(info.created);
    values["index"] = info.hasIndex ? "1" : "0";
    values["sums"] = info.hasSums ? "1" : "0";
    return values;
}

int ReadImageInfo(const std::string& rpDir, const std::string& name, ImageInfo& info) {
    KeyValues values;
    int rc = ReadKeyValueFile(ImageInfoPath(rpDir, name), values);
    if (rc) return rc;
    info = ImageInfo();
    info.name = GetText(values, "name");
    if (info.name != name) return EINVAL;
    info.state = ParseImageState(GetText(values, "state"));
    if (!ParseHex(GetText(values, "volumeId"), info.volumeId, 16) ||
        !ParseHex(GetText(values, "session"), info.session, 16))
        return EINVAL;
    info.capacity = GetNumber(values, "capacity");
    info.full = GetNumber(values, "full") != 0;
    info.compressed = GetNumber(values, "compressed") != 0;
    info.parent = GetText(values, "parent");
    info.parentPoint = GetText(values, "parentPoint");
    info.created = GetNumber(values, "created");
    info.hasIndex = GetNumber(values, "index") != 0;
    info.hasSums = GetNumber(values, "sums") != 0;
    return 0;
}

int WriteImageInfo(const std::string& rpDir, const ImageInfo& info) {
    return WriteKeyValueFile(ImageInfoPath(rpDir, info.name), ImageInfoValues(info));
}

int ListImages(const std::string& rpDir, std::vector<ImageInfo>& images,
               std::vector<std::pair<std::string, int>>* unreadable) {
    images.clear();
    std::vector<std::string> names;
    int rc = ListDirectory(rpDir, names);
    if (rc) return rc;
    std::sort(names.begin(), names.end());
    const size_t suffix = strlen(kImageInfoSuffix);
    for (const std::string& file : names) {
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kImageInfoSuffix) != 0)
            continue;
        ImageInfo info;
        const std::string name = file.substr(0, file.size() - suffix);
        if (int rc = ReadImageInfo(rpDir, name, info)) {
            if (unreadable) unreadable->emplace_back(name, rc);
            continue;
        }
        images.push_back(info);
    }
    return 0;
}

}  // namespace zelstore
