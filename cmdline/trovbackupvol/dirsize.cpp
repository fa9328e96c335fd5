// Total size of a directory tree, without following symbolic links.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "hostops.h"
#include "zellog.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The total size of the files below path (symbolic links count their own
// size), logged when the walk of path is complete. A directory that cannot be
// opened gives 0; an entry that cannot be examined ends the walk of its
// directory with the sum so far (the directory above goes on).
uint64_t TreeSize(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) {
        ZEL_LOG(0, "%s opendir failed, ec=%d!\n", "get_dir_total_size", errno);
        return 0;
    }
    uint64_t total = 0;
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = prefix + entry->d_name;
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) {
            ZEL_LOG(0, "%s stat64 failed, ec=%d!\n", "get_dir_total_size", errno);
            return total;
        }
        total += S_ISDIR(st.st_mode) ? TreeSize(child) : static_cast<uint64_t>(st.st_size);
    }
    ZEL_LOG(3, "%s total size of dir %s is %lld\n", "get_dir_total_size", path.c_str(), static_cast<long long>(total));
    return total;
}

}  // namespace

uint64_t get_dir_total_size(const char* dirname) { return dirname ? TreeSize(dirname) : 0; }
