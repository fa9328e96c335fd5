// Replacing a file's contents through a temporary file and rename().

#include "trovcpp/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace trov {

namespace {

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::string();
    return resolved;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int ReplaceFileContents(const std::string& path, const std::string& text) {
    const std::string target = RealPath(path);
    struct stat original;
    if (target.empty() || stat(target.c_str(), &original) != 0) {
        ZEL_LOG(0, "%s: Cannot resolve %s: %s\n", __func__, path.c_str(), strerror(errno));
        return -1;
    }
    if (!S_ISREG(original.st_mode)) {
        ZEL_LOG(0, "%s: %s is not a regular file.\n", __func__, target.c_str());
        return -1;
    }

    std::string temp = target + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(0, "%s: Cannot create a temporary file beside %s: %s\n", __func__, target.c_str(),
                strerror(errno));
        return -1;
    }
    bool renamed = false;
    ScopeExit removeTemp([&] {
        if (!renamed) unlink(temp.c_str());
    });

    const char* step = nullptr;
    if ((original.st_uid != geteuid() || original.st_gid != getegid()) &&
        fchown(fd.get(), original.st_uid, original.st_gid) != 0) {
        step = "give the owner to";
    } else if (fchmod(fd.get(), original.st_mode & 07777) != 0) {
        step = "give the mode to";
    } else if (!WriteAll(fd.get(), text)) {
        step = "write";
    } else if (fsync(fd.get()) != 0) {
        step = "flush";
    } else if (fd.close() != 0) {
        step = "close";
    } else if (rename(temp.c_str(), target.c_str()) != 0) {
        step = "rename";
    }
    if (step) {
        ZEL_LOG(0, "%s: Failed to %s %s: %s\n", __func__, step, temp.c_str(), strerror(errno));
        return -1;
    }
    renamed = true;

    // The rename itself reaches the disk with the directory.
    UniqueFd dir(open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) {
        ZEL_LOG(0, "%s: Failed to flush the directory of %s: %s\n", __func__, target.c_str(),
                strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace trov
