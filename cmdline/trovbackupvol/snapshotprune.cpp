// Deleting excluded files inside a mounted snapshot.
#include "snapshotprune.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "excludeitem.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace {

using trov::UniqueFd;

// Walks a mounted snapshot through directory descriptors only, to delete entries named by
// component paths or matched by name patterns, and to create directories. Walker::Expand resolves
// components step by step, listing a directory with ListNames when a component is a pattern,
// opening each step with OpenDirectory, and handing every final entry to a Visit callback.
// SnapshotPruner supplies that callback: RemoveWhole deletes an entry with everything under it,
// and RemoveMatching searches a subtree for pattern names. Each failure is logged through Failed
// and makes the result false, but the walk goes on with the other entries.
constexpr mode_t kDirectoryMode = 0755;

// An empty dir stands for the root, so top-level paths get no leading slash: Join("", "a") is "a",
// and Join("a", "b") is "a/b".
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The directory name inside parent, opened without following a link; it
// must be a directory of the device. Invalid with errno set otherwise
// (EXDEV for another device).
UniqueFd OpenDirectory(int parent, const std::string& name, dev_t device) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP and O_DIRECTORY makes a non-directory fail
    // with ENOTDIR, so only a real directory opens.
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return UniqueFd();
    // A mount point inside the snapshot shows another st_dev. Refusing it keeps the walk on the
    // snapshot's file system.
    if (st.st_dev != device) {
        errno = EXDEV;
        return UniqueFd();
    }
    return fd;
}

// The entry names of the directory, without "." and "..".
bool ListNames(int dirFd, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and dirFd stays open for the caller.
    UniqueFd copy(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    trov::UniqueDir dir(fdopendir(copy.get()));
    if (!dir) return false;
    // Only now does UniqueDir own the descriptor; had fdopendir failed, copy would still close it.
    copy.release();
    // The duplicate shares its file offset with dirFd, so an earlier listing may have left it at
    // the end. Rewinding gives every name again.
    rewinddir(dir.get());
    names.clear();
    // readdir returns null both at the end and on error. Clearing errno before each call tells the
    // two apart.
    errno = 0;
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        errno = 0;
    }
    return errno == 0;
}

// Called for every entry a path expands to: its parent directory, its
// name, what fstatat says of it and its path relative to the root.
using Visit = std::function<bool(int parent, const std::string& name, const struct stat& st, const std::string& path)>;

class Walker {
public:
    Walker(dev_t device) : device_(device) {}

    // Expands components[i...] below the directory dirFd (at path).
    bool Expand(int dirFd, const std::string& path, const std::vector<std::string>& components, size_t i,
                const Visit& visit) {
        // i must be below components.size(); both callers reject an empty list before calling.
        const std::string& component = components[i];
        const bool last = i + 1 == components.size();
        // These names could leave the current directory, so the component fails with EINVAL.
        if (component == "." || component == ".." || component.find('/') != std::string::npos) {
            errno = EINVAL;
            return Failed("follow the path component", Join(path, component));
        }
        std::vector<std::string> names;
        const bool pattern = HasWildcard(component);
        if (pattern) {
            std::vector<std::string> all;
            if (!ListNames(dirFd, all)) return Failed("read directory", path);
            for (const std::string& name : all) {
                // With FNM_PERIOD, "*.o" matches "a.o" but not ".o"; a leading dot must be written
                // out.
                if (fnmatch(component.c_str(), name.c_str(), FNM_PERIOD) == 0) names.push_back(name);
            }
        } else {
            // A plain name is not checked here. fstatat or OpenDirectory below reports ENOENT for
            // a missing name, which is skipped silently.
            names.push_back(component);
        }
        bool ok = true;
        for (const std::string& name : names) {
            const std::string child = Join(path, name);
            if (last) {
                struct stat st;
                if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) ok = Failed("examine", child);
                    continue;
                }
                // visit is placed before && so it still runs after an earlier failure; the same
                // holds for the recursive Expand below.
                ok = visit(dirFd, name, st, child) && ok;
                continue;
            }
            UniqueFd sub = OpenDirectory(dirFd, name, device_);
            if (!sub) {
                // A missing entry, a file or a symbolic link on the way is nothing to do, not an
                // error.
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                    if (errno != ENOENT) ZEL_LOG(3, "%s is no directory of the snapshot; not followed.\n", child.c_str());
                    continue;
                }
                ok = Failed("open directory", child);
                continue;
            }
            ok = Expand(sub.get(), child, components, i + 1, visit) && ok;
        }
        return ok;
    }

    // Removes the entry name of parent (st: what fstatat said of it) whole.
    bool RemoveWhole(int parent, const std::string& name, const struct stat& st, const std::string& path) {
        // Non-directories, symbolic links included, are unlinked themselves, because st came from
        // fstatat without following links.
        if (!S_ISDIR(st.st_mode)) return Unlink(parent, name, 0, path);
        if (st.st_dev != device_) {
            errno = EXDEV;
            return Failed("remove (another file system)", path);
        }
        // Depth-first with an explicit stack: each frame holds an open directory and the names it
        // still has to handle. A directory is removed once its list is empty.
        struct Frame {
            UniqueFd fd;
            std::vector<std::string> pending;
            std::string name, path;
        };
        std::vector<Frame> stack;
        bool ok = true;
        auto enter = [&](int from, const std::string& entry, const std::string& entryPath) {
            UniqueFd fd = OpenDirectory(from, entry, device_);
            std::vector<std::string> names;
            if (!fd || !ListNames(fd.get(), names)) return Failed("open directory", entryPath);
            stack.push_back({std::move(fd), std::move(names), entry, entryPath});
            return true;
        };
        if (!enter(parent, name, path)) return false;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.pending.empty()) {
                const std::string dirName = top.name, dirPath = top.path;
                stack.pop_back();
                // The popped directory is unlinked from the frame below it, or from parent when it
                // is the entry named at the start.
                const int from = stack.empty() ? parent : stack.back().fd.get();
                ok = Unlink(from, dirName, AT_REMOVEDIR, dirPath) && ok;
                continue;
            }
            // Names are taken from the back, so a listing is handled in reverse order. A name
            // listed but gone since gives ENOENT and is skipped.
            const std::string entry = top.pending.back();
            top.pending.pop_back();
            const std::string entryPath = Join(top.path, entry);
            struct stat est;
            if (fstatat(top.fd.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) ok = Failed("examine", entryPath);
                continue;
            }
            if (!S_ISDIR(est.st_mode)) {
                ok = Unlink(top.fd.get(), entry, 0, entryPath) && ok;
            } else if (!enter(top.fd.get(), entry, entryPath)) {
                ok = false;
            }
        }
        return ok;
    }

    // Searches below the directory dirFd (at path) for entries matching a
    // pattern and removes them whole.
    bool RemoveMatching(int dirFd, const std::string& path, const std::vector<std::string>& patterns) {
        struct Frame {
            UniqueFd fd;
            std::vector<std::string> pending;
            std::string path;
        };
        std::vector<Frame> stack;
        bool ok = true;
        auto enter = [&](UniqueFd fd, const std::string& dirPath) {
            std::vector<std::string> names;
            if (!ListNames(fd.get(), names)) return Failed("read directory", dirPath);
            stack.push_back({std::move(fd), std::move(names), dirPath});
            return true;
        };
        // The duplicate lets the first frame own a descriptor without closing the caller's dirFd.
        UniqueFd start(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!start || !enter(std::move(start), path)) return false;
        while (!stack.empty()) {
            Frame& top = stack.back();
            // Nothing is removed on the way out: only matched entries are deleted, never the
            // directories that were searched.
            if (top.pending.empty()) {
                stack.pop_back();
                continue;
            }
            const std::string entry = top.pending.back();
            top.pending.pop_back();
            const std::string entryPath = Join(top.path, entry);
            struct stat st;
            if (fstatat(top.fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) ok = Failed("examine", entryPath);
                continue;
            }
            bool matches = false;
            // No flags here, unlike Expand, so "*" also matches names that start with a dot. Only
            // single names are tried against each pattern.
            for (const std::string& pattern : patterns) matches = matches || fnmatch(pattern.c_str(), entry.c_str(), 0) == 0;
            // A match is removed whole and not searched. A non-matching directory on the same
            // device is entered; a symbolic link or a directory of another device never is.
            if (matches) {
                ok = RemoveWhole(top.fd.get(), entry, st, entryPath) && ok;
            } else if (S_ISDIR(st.st_mode) && st.st_dev == device_) {
                UniqueFd sub = OpenDirectory(top.fd.get(), entry, device_);
                if (!sub) {
                    ok = Failed("open directory", entryPath);
                } else if (!enter(std::move(sub), entryPath)) {
                    ok = false;
                }
            }
        }
        return ok;
    }

private:
    bool Unlink(int parent, const std::string& name, int flags, const std::string& path) {
        // An entry that is already gone counts as removed.
        if (unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT) return true;
        return Failed("remove", path);
    }

    static bool Failed(const char* what, const std::string& path) {
        // errno is saved first, since the logging call may change it.
        const int err = errno;
        ZEL_LOG(0, "Cannot %s %s inside the snapshot: %s[%d].\n", what, path.c_str(), strerror(err), err);
        return false;
    }

    dev_t device_;
};

}  // namespace

SnapshotPruner::SnapshotPruner(int rootFd, dev_t device) : root_(rootFd), device_(device) {}

bool SnapshotPruner::RemovePath(const std::vector<std::string>& components) {
    // No components name nothing to remove.
    if (components.empty()) return true;
    Walker walker(device_);
    return walker.Expand(root_, "", components, 0,
                         [&](int parent, const std::string& name, const struct stat& st, const std::string& path) {
                             // Each final entry of the expansion is removed whole, whether file or
                             // directory.
                             return walker.RemoveWhole(parent, name, st, path);
                         });
}

bool SnapshotPruner::RemoveNames(const std::vector<std::string>& start, const std::vector<std::string>& patterns) {
    Walker walker(device_);
    // An empty start searches from the root itself.
    if (start.empty()) return walker.RemoveMatching(root_, "", patterns);
    return walker.Expand(root_, "", start, 0,
                         [&](int parent, const std::string& name, const struct stat& st, const std::string& path) {
                             // A start that names a file has nothing to search below it.
                             if (!S_ISDIR(st.st_mode)) return true;
                             UniqueFd dir = OpenDirectory(parent, name, device_);
                             if (!dir) {
                                 // st reported a directory, so these errors mean the entry changed
                                 // after fstatat; as in Expand, they are skipped.
                                 if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return true;
                                 const int err = errno;
                                 ZEL_LOG(0, "Cannot open directory %s inside the snapshot: %s[%d].\n", path.c_str(),
                                         strerror(err), err);
                                 return false;
                             }
                             return walker.RemoveMatching(dir.get(), path, patterns);
                         });
}

bool SnapshotPruner::MakeDirectories(const std::vector<std::string>& components) {
    // A duplicate, so the assignments below never close root_. With no components the result is
    // true at once; otherwise a failed dup returns false at the first component.
    UniqueFd current(fcntl(root_, F_DUPFD_CLOEXEC, 0));
    std::string path;
    for (const std::string& name : components) {
        path = Join(path, name);
        if (!current || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
        // EEXIST is accepted because the existing entry is checked next: OpenDirectory refuses a
        // file, a link or another device's directory.
        if (mkdirat(current.get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
            const int err = errno;
            ZEL_LOG(0, "Cannot create directory %s inside the snapshot: %s[%d].\n", path.c_str(), strerror(err), err);
            return false;
        }
        // Each step replaces current, which closes the parent's descriptor.
        current = OpenDirectory(current.get(), name, device_);
        if (!current) {
            const int err = errno;
            ZEL_LOG(0, "%s inside the snapshot is no directory: %s[%d].\n", path.c_str(), strerror(err), err);
            return false;
        }
    }
    return true;
}
