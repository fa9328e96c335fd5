// Deleting excluded files inside a mounted snapshot without ever leaving it.
//
// Everything is reached from the descriptor of the snapshot's root
// directory: each directory is opened relative to its parent with
// O_NOFOLLOW, each entry examined with fstatat(AT_SYMLINK_NOFOLLOW) and
// removed with unlinkat. A symbolic link is never followed (a link that
// matches is removed itself), ".." is never resolved, and a directory of
// another device than the root's is never entered. Paths are given as
// components relative to the root and are expanded like the shell: a
// component holding '*', '?' or '[' is a pattern whose wildcards do not
// match a leading '.'; any other component names one entry.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SnapshotPruner {
public:
    // rootFd: the snapshot's root directory (kept open by the caller for
    // as long as the pruner is used).
    SnapshotPruner(int rootFd, dev_t device);

    // Removes every entry the components name (expanded), each whole. True
    // when every match was removed; a path that names nothing, or leads
    // through a file or a symbolic link, is nothing to do.
    bool RemovePath(const std::vector<std::string>& components);

    // Below every directory that start names (expanded; the root when
    // empty), removes whole every entry whose name matches one of the
    // patterns (fnmatch, no flags) and looks no further inside it; other
    // directories are searched. True when every match was removed.
    bool RemoveNames(const std::vector<std::string>& start, const std::vector<std::string>& patterns);

    // Creates the directories the components name where missing (mode
    // 0755), without following links. True when the last one exists as a
    // directory of the snapshot.
    bool MakeDirectories(const std::vector<std::string>& components);

private:
    int root_;
    dev_t device_;
};
