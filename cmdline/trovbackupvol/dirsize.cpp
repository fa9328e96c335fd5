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

enum class Walk { Done, NotOpened, Stopped };

// Adds the sizes below path to total. Stopped when an entry could not be
// examined: the walk ends there. A directory that cannot be opened adds
// nothing.
Walk AddTree(const std::string& path, uint64_t& total) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) {
        ZEL_LOG(0, "%s opendir failed, ec=%d!\n", "get_dir_total_size", errno);
        return Walk::NotOpened;
    }
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = prefix + entry->d_name;
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) {
            ZEL_LOG(0, "%s stat64 failed, ec=%d!\n", "get_dir_total_size", errno);
            return Walk::Stopped;
        }
        if (S_ISDIR(st.st_mode)) {
            if (AddTree(child, total) == Walk::Stopped) return Walk::Stopped;
        } else {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    return Walk::Done;
}

}  // namespace

uint64_t get_dir_total_size(const char* dirname) {
    if (!dirname) return 0;
    uint64_t total = 0;
    if (AddTree(dirname, total) == Walk::Done) {
        ZEL_LOG(3, "%s total size of dir %s is %lld\n", __func__, dirname, static_cast<long long>(total));
    }
    return total;
}
