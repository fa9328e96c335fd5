// A tmpfs laid over a directory that the source or build tree lies below (a
// checkout under /tmp, /root, /home, ...): the trees stay reachable at their
// own paths, each as an overlay whose lower layer is the real tree and whose
// upper layer is a small tmpfs of the namespace. Neither is a file system a
// backup job takes for a volume, so a job run in the sandbox sees the same
// volumes wherever the checkout lies; and whatever the sandbox writes into a
// tree stays in the sandbox.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "trovtest.h"

namespace trovtest {

namespace {

// A directory on the way from the covered directory down to a tree (the
// tree itself last), with the mode and owner it has on the host.
struct Step {
    std::string path;
    mode_t mode = 0755;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct KeptTree {
    std::string path;
    trov::UniqueFd real;  // the real tree, reached after it is covered
    std::vector<Step> steps;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

bool Below(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The path with every link resolved (as given when it cannot be resolved).
std::string Resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string resolved = real;
    free(real);
    return resolved;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

KeptTree Remember(const std::string& dir, const std::string& tree) {
    KeptTree kept;
    kept.path = tree;
    kept.real.reset(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!kept.real) Fail("cannot open " + tree);
    for (size_t slash = tree.find('/', dir.size() + 1);; slash = tree.find('/', slash + 1)) {
        Step step;
        step.path = tree.substr(0, slash);
        struct stat st {};
        if (stat(step.path.c_str(), &st) != 0) Fail("cannot stat " + step.path);
        step.mode = st.st_mode & 07777;
        step.uid = st.st_uid;
        step.gid = st.st_gid;
        kept.steps.push_back(step);
        if (slash == std::string::npos) break;
    }
    return kept;
}

// The directory as the host has it (mode and owner), made when missing.
void Make(const Step& step) {
    if (mkdir(step.path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;  // an outer tree brought it back already
        Fail("cannot make " + step.path);
    }
    if (chown(step.path.c_str(), step.uid, step.gid) != 0 || chmod(step.path.c_str(), step.mode) != 0) {
        Fail("cannot set the owner and mode of " + step.path);
    }
}

trov::UniqueFd MakeLayerDir(const std::string& path, const Step& like) {
    if (mkdir(path.c_str(), 0700) != 0) Fail("cannot make " + path);
    if (chown(path.c_str(), like.uid, like.gid) != 0 || chmod(path.c_str(), like.mode) != 0) {
        Fail("cannot set the owner and mode of " + path);
    }
    trov::UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) Fail("cannot open " + path);
    return fd;
}

// Brings the tree back at its path. The layers' directories are reached
// through descriptors, so no character of a path can upset the options.
void BringBack(const KeptTree& kept) {
    for (const Step& step : kept.steps) Make(step);
    if (mount("tmpfs", kept.path.c_str(), "tmpfs", 0, "mode=0700") != 0) Fail("cannot mount a tmpfs on " + kept.path);
    const Step& top = kept.steps.back();
    const trov::UniqueFd upper = MakeLayerDir(kept.path + "/upper", top);
    const trov::UniqueFd work = MakeLayerDir(kept.path + "/work", top);
    const std::string options = "lowerdir=" + FdPath(kept.real.get()) + ",upperdir=" + FdPath(upper.get()) +
                                ",workdir=" + FdPath(work.get());
    if (mount("overlay", kept.path.c_str(), "overlay", 0, options.c_str()) != 0) {
        Fail("cannot lay the overlay of " + kept.path);
    }
}

}  // namespace

void MountTmpfsKeepingTrees(const std::string& dir, const char* options) {
    const std::string covered = Resolved(dir);
    std::vector<std::string> trees;
    for (const std::string& tree : {Resolved(SourceDir()), Resolved(BuildDir())}) {
        if (Below(tree, covered) && std::find(trees.begin(), trees.end(), tree) == trees.end()) trees.push_back(tree);
    }
    // Outer trees first: a build tree inside the source tree is laid over
    // the source tree's overlay.
    std::sort(trees.begin(), trees.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<KeptTree> kept;
    for (const std::string& tree : trees) kept.push_back(Remember(covered, tree));
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) Fail("cannot mount a tmpfs on " + dir);
    for (const KeptTree& tree : kept) BringBack(tree);
}

}  // namespace trovtest
