// Opening state files that may lie in a directory other users can write to
// (the work directory may be /tmp, a destination may be a share): no
// symbolic links, regular files only, and nothing else at a name is ever
// opened (opening a device node can act on its device: rewind a tape, arm
// a watchdog, take a terminal).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace trov {

// Looks at name (below dirfd, or a path with AT_FDCWD) without following a
// last link and without opening what is there (O_PATH|O_NOFOLLOW): a
// descriptor that stands for the entry, its status in st. -1 with errno
// (ENOENT when there is nothing at the name).
int LookAt(int dirfd, const char* name, struct stat& st);

// Opens the entry that pathfd stands for (from LookAt of name below dirfd,
// st its status) with flags (O_CREAT and O_EXCL are dropped), only when it
// is a regular file: ELOOP for a link, EISDIR for a directory, EINVAL for
// anything else, none of them opened. The very file looked at (EAGAIN when
// that cannot be had), opened with O_NOCTTY|O_NONBLOCK|O_CLOEXEC, O_NONBLOCK
// taken off again unless flags hold it. The descriptor, or -1 with errno.
int OpenLookedAt(int dirfd, const char* name, int pathfd, const struct stat& st, int flags);

// open(2) of a regular file only: a symbolic link as the last path
// component is refused (ELOOP), a directory (EISDIR) and anything else
// (EINVAL) too, each without being opened. With O_CREAT a missing file is
// made with O_EXCL and mode under the process's file-creation mask; with
// O_EXCL as well an existing one gives EEXIST. O_CLOEXEC is always added.
// Returns the descriptor, or -1 with errno set.
int OpenRegularFile(const char* path, int flags, mode_t mode = 0);

// A file that root keeps in a directory of another user (the agent's work
// directory, when the agent runs as that user and the job as root through
// sudo) is given to that user: the directory's owner may replace the file
// anyway, and must be able to read and empty it; nobody else may write it.
// Nothing changes when not root, for a file of another owner or with more
// than one name, or in a directory of root.
void GiveToDirectoryOwner(int fd, const char* path);

// True when the open file has more than one name: writing or emptying it
// through one name would change a file that lies elsewhere.
bool HasOtherNames(int fd);

// True while fd is still the file that path names: not unlinked nor
// replaced since it was opened.
bool StillNamedBy(int fd, const char* path);

}  // namespace trov
