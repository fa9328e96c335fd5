// Paths and directories on the backup destination.
#include "destpath.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "zellog.h"

int ComposeDestinationPath(std::string& out, std::initializer_list<std::string_view> parts) {
    size_t length = parts.size() ? parts.size() - 1 : 0;
    for (std::string_view part : parts) length += part.size();
    if (length > kMaxDestinationPath) {
        const std::string_view head = parts.size() ? *parts.begin() : std::string_view();
        ZEL_LOG(0, "Destination path of %zu characters refused (at most %zu) below %.*s\n", length,
                kMaxDestinationPath, static_cast<int>(std::min<size_t>(head.size(), 512)), head.data());
        return -1;
    }
    std::string path;
    path.reserve(length);
    for (auto part = parts.begin(); part != parts.end(); ++part) {
        if (part != parts.begin()) path += '/';
        path += *part;
    }
    out = std::move(path);
    return 0;
}
