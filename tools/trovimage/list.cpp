// trovimage list: the nodes, recovery points and images of a destination.

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "jobbase.h"
#include "libzel.h"
#include "store/files.h"
#include "imagetool.h"

namespace trovimage {

namespace {

bool HasPoints(const std::string& dir) {
    std::vector<zelstore::RecoveryPointRef> points;
    return zelstore::ListRecoveryPoints(dir, points) == 0 && !points.empty();
}

std::string When(uint64_t seconds) {
    if (!seconds) return "-";
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return "-";
    return buf;
}

// The backup type the job recorded in the recovery point's configuration
// (written when the point is saved): "full", "incremental", "verify", or
// "-" while there is none.
std::string PointType(const std::string& dir, bool* unreadable) {
    const std::string path = zelstore::JoinPath(dir, zelstore::kConfigFile);
    std::string raw;
    const int rc = zelstore::ReadWholeFile(path, raw, sizeof(ZELRecoveryPointConfigDef));
    if (rc == ENOENT) return "-";
    if (rc || raw.size() != sizeof(ZELRecoveryPointConfigDef)) {
        *unreadable = true;
        return "(" + std::string(zelstore::kConfigFile) + ": " + zelstore::ReadProblem(path, rc ? rc : EINVAL) + ")";
    }
    switch (raw[offsetof(ZELRecoveryPointConfigDef, jobType)]) {
    case JOBTYPE_BACKUP_FULL: return "full";
    case JOBTYPE_BACKUP_INCREMENTAL: return "incremental";
    case JOBTYPE_BACKUP_VERIFY: return "verify";
    default: return "-";
    }
}

// The point's state as list shows it.
std::string StateText(const std::string& dir, zelstore::PointInfo* info, bool* unreadable) {
    const int rc = zelstore::ReadPointInfo(dir, *info);
    if (rc == ENOENT) return "INCOMPLETE (no state)";
    if (rc) {
        *unreadable = true;
        const std::string path = zelstore::JoinPath(dir, zelstore::kStateFile);
        return "INCOMPLETE (" + std::string(zelstore::kStateFile) + ": " + zelstore::ReadProblem(path, rc) + ")";
    }
    return info->state == zelstore::PointState::Closed ? "complete"
           : info->state == zelstore::PointState::Saved ? "INCOMPLETE (saved, not closed)"
                                                        : "INCOMPLETE (open)";
}

// Lists the recovery points of a session directory; false when a stored
// file of one could not be read (each is shown with its reason).
bool ListSession(const std::string& node, const std::string& sessionDir) {
    printf("node %s  (%s)\n", node.c_str(), sessionDir.c_str());
    bool unreadable = false;
    std::vector<zelstore::RecoveryPointRef> points;
    zelstore::ListRecoveryPoints(sessionDir, points);
    for (const auto& point : points) {
        zelstore::PointInfo info;
        const std::string state = StateText(point.path, &info, &unreadable);
        const std::string type = PointType(point.path, &unreadable);
        printf("  %s  %s  %s  %s%s\n", point.entry.c_str(), state.c_str(), type.c_str(), When(info.created).c_str(),
               !info.passwordHash.empty() ? "  password" : "");
        std::vector<zelstore::ImageInfo> images;
        std::vector<std::pair<std::string, int>> bad;
        zelstore::ListImages(point.path, images, &bad);
        for (const auto& image : images) {
            struct stat st;
            std::string file = image.state == zelstore::ImageState::Good
                                   ? zelstore::ImagePath(point.path, image.name)
                                   : zelstore::ImagePartPath(point.path, image.name);
            uint64_t stored = lstat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
            // An image that builds on its parent is of the point's type.
            const char* kind = image.full ? "full" : type == "verify" ? "verify" : "incremental";
            printf("    %s  %s  %s (%llu bytes)  stored %s  %s  parent %s\n", image.name.c_str(), kind,
                   HumanSize(image.capacity).c_str(), static_cast<unsigned long long>(image.capacity),
                   HumanSize(stored).c_str(), zelstore::ImageStateText(image.state),
                   image.parent.empty() ? "-" : image.parent.c_str());
        }
        for (const auto& [name, rc] : bad) {
            const std::string file = zelstore::ImageInfoPath(point.path, name);
            printf("    %s  UNREADABLE (%s: %s)\n", name.c_str(), zelstore::BaseName(file).c_str(),
                   zelstore::ReadProblem(file, rc).c_str());
            unreadable = true;
        }
    }
    return !unreadable;
}

}  // namespace

int List(const std::string& destination) {
    if (!zelstore::IsDirectory(destination)) {
        Problem("%s is no directory", destination.c_str());
        return 1;
    }
    if (HasPoints(destination)) {
        std::string name = zelstore::BaseName(zelstore::RealPath(destination));
        if (name == "ZIzire") name = zelstore::BaseName(zelstore::DirName(zelstore::RealPath(destination)));
        return ListSession(name, destination) ? 0 : 1;
    }
    std::vector<std::string> names;
    if (zelstore::ListDirectory(destination, names) != 0) {
        Problem("cannot list %s", destination.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    int nodes = 0;
    bool readable = true;
    for (const std::string& name : names) {
        std::string dir = zelstore::JoinPath(destination, name);
        if (!zelstore::IsDirectory(dir)) continue;
        for (const std::string& session : {dir, zelstore::JoinPath(dir, "ZIzire")}) {
            if (!HasPoints(session)) continue;
            readable = ListSession(name, session) && readable;
            ++nodes;
        }
    }
    if (!nodes) printf("no recovery points below %s\n", destination.c_str());
    return readable ? 0 : 1;
}

}  // namespace trovimage
