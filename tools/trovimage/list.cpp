// trovimage list: the nodes, recovery points and images of a destination.

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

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

void ListSession(const std::string& node, const std::string& sessionDir) {
    printf("node %s  (%s)\n", node.c_str(), sessionDir.c_str());
    std::vector<zelstore::RecoveryPointRef> points;
    zelstore::ListRecoveryPoints(sessionDir, points);
    for (const auto& point : points) {
        zelstore::PointInfo info;
        bool known = zelstore::ReadPointInfo(point.path, info) == 0;
        const char* state = !known ? "INCOMPLETE (no state)"
                            : info.state == zelstore::PointState::Closed ? "complete"
                            : info.state == zelstore::PointState::Saved  ? "INCOMPLETE (saved, not closed)"
                                                                         : "INCOMPLETE (open)";
        printf("  %s  %s  %s%s\n", point.entry.c_str(), state, When(known ? info.created : 0).c_str(),
               known && !info.passwordHash.empty() ? "  password" : "");
        std::vector<zelstore::ImageInfo> images;
        zelstore::ListImages(point.path, images);
        for (const auto& image : images) {
            struct stat st;
            std::string file = image.state == zelstore::ImageState::Good
                                   ? zelstore::ImagePath(point.path, image.name)
                                   : zelstore::ImagePartPath(point.path, image.name);
            uint64_t stored = stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
            printf("    %s  %s  %s (%llu bytes)  stored %s  %s  parent %s\n", image.name.c_str(),
                   image.full ? "full" : "incremental", HumanSize(image.capacity).c_str(),
                   static_cast<unsigned long long>(image.capacity), HumanSize(stored).c_str(),
                   zelstore::ImageStateText(image.state), image.parent.empty() ? "-" : image.parent.c_str());
        }
    }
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
        ListSession(name, destination);
        return 0;
    }
    std::vector<std::string> names;
    if (zelstore::ListDirectory(destination, names) != 0) {
        Problem("cannot list %s", destination.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    int nodes = 0;
    for (const std::string& name : names) {
        std::string dir = zelstore::JoinPath(destination, name);
        if (!zelstore::IsDirectory(dir)) continue;
        for (const std::string& session : {dir, zelstore::JoinPath(dir, "ZIzire")}) {
            if (!HasPoints(session)) continue;
            ListSession(name, session);
            ++nodes;
        }
    }
    if (!nodes) printf("no recovery points below %s\n", destination.c_str());
    return 0;
}

}  // namespace trovimage
