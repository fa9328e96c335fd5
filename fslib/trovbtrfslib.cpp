// btrfs volumes: probes that ask the btrfs tool about a path.

#include <string>
#include <vector>

#include "trovcpp/process.h"
#include "trovfs.h"
#include "zellog.h"

namespace {

// Runs the btrfs tool with the given arguments and the path (after "--", so
// a path that starts with '-' stays a path); its output is discarded. True
// when it exits with status 0.
bool BtrfsCommandSucceeds(std::vector<std::string> argv, const char* path) {
    argv.insert(argv.begin(), "btrfs");
    argv.emplace_back("--");
    argv.emplace_back(path);
    int rc = trov::RunQuiet(argv);
    ZEL_LOG(5, "Execute command [btrfs %s %s %s] result: %d.\n", argv[1].c_str(), argv[2].c_str(),
            path, rc);
    return rc == 0;
}

}  // namespace

extern "C" {

int btrfs_is_path_on_btrfs_filesystem(const char* path) {
    if (!path) return 0;
    if (BtrfsCommandSucceeds({"subvolume", "list"}, path)) {
        ZEL_LOG(4, "%s is on btrfs subvolume.\n", path);
        return 1;
    }
    ZEL_LOG(4, "%s is not on btrfs subvolume.\n", path);
    return 0;
}

int btrfs_is_mount_point(const char* subvolume) {
    if (!subvolume) return 0;
    if (BtrfsCommandSucceeds({"fi", "show"}, subvolume)) {
        ZEL_LOG(4, "%s is a btrfs subvolume.\n", subvolume);
        return 1;
    }
    ZEL_LOG(4, "%s is not a btrfs subvolume.\n", subvolume);
    return 0;
}

}  // extern "C"
