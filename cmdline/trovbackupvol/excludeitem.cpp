// The shape of one exclude-files item.
#include "excludeitem.h"

#include <fnmatch.h>

bool SplitNameListItem(const std::string& item, std::string& dir, std::string& names) {
    if (item.empty() || item.back() != ')') return false;
    const size_t close = item.size() - 1;
    const size_t open = item.rfind('(');
    if (open == std::string::npos || open == 0 || open > close || item[open - 1] != '/') return false;
    dir = open == 1 ? std::string("/") : item.substr(0, open - 1);
    names = item.substr(open + 1, close - open - 1);
    return true;
}

std::vector<std::string> PathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool HasDotComponent(const std::string& path) {
    for (const std::string& part : PathComponents(path)) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

bool HasWildcard(const std::string& component) { return component.find_first_of("*?[") != std::string::npos; }

bool MountPointHolds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/" || path == mountPoint) return true;
    return path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           path[mountPoint.size()] == '/';
}

bool MountPointUnderDirectory(const std::string& mountPoint, const std::string& dir) {
    const std::vector<std::string> mount = PathComponents(mountPoint);
    const std::vector<std::string> pattern = PathComponents(dir);
    if (pattern.size() > mount.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool last = i + 1 == pattern.size();
        if (last && HasWildcard(pattern[i])) return fnmatch(pattern[i].c_str(), mount[i].c_str(), FNM_PERIOD) == 0;
        if (pattern[i] != mount[i]) return false;
    }
    return true;
}
