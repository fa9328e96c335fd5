// Opening state files that may lie in a directory other users can write to
// (the work directory may be /tmp): no symbolic links, regular files only.
#pragma once

#include <sys/types.h>

namespace trov {

// open(2) that refuses a symbolic link as the last path component (ELOOP)
// and anything that is not a regular file (EINVAL; EISDIR for a directory),
// without blocking on a FIFO or device node. O_CLOEXEC is always added.
// Returns the descriptor, or -1 with errno set.
int OpenRegularFile(const char* path, int flags, mode_t mode = 0);

// OpenRegularFile with O_CREAT for files that other users must be able to
// write or empty: a file it creates gets exactly mode, whatever the process's
// file-creation mask; an existing file keeps its mode.
int OpenSharedRegularFile(const char* path, int flags, mode_t mode);

// True when the open file has more than one name: writing or emptying it
// through one name would change a file that lies elsewhere.
bool HasOtherNames(int fd);

// True while fd is still the file that path names: not unlinked nor
// replaced since it was opened.
bool StillNamedBy(int fd, const char* path);

}  // namespace trov
