// The root directory a mount point shows, from /proc/self/mountinfo.
#include "mountroot.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "excludeitem.h"

namespace {

// A field of mountinfo with its octal escapes (\040 and the like) undone.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> MountRootIn(const std::string& mountinfo, const std::string& mountPoint,
                                                    dev_t device) {
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::optional<std::vector<std::string>> root;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, rootField, pointField;
        if (!(fields >> id >> parent >> numbers >> rootField >> pointField)) continue;
        if (Unescape(pointField) != mountPoint) continue;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::istringstream pair(numbers);
        const bool same = (pair >> major >> colon >> minor) && colon == ':' && makedev(major, minor) == device;
        // A later mount at the same place covers the earlier ones.
        if (same) {
            root = PathComponents(Unescape(rootField));
        } else {
            root.reset();
        }
    }
    return root;
}

std::optional<std::vector<std::string>> MountRootOf(const std::string& mountPoint, dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return MountRootIn(text.str(), mountPoint, device);
}
