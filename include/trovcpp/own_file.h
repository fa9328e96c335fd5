// Files of fixed names that the product's processes make for themselves in a
// directory others can write to (the volume lock files in /tmp, the cache
// files of a copy-on-write directory that is /tmp or like it). Whatever
// another user may have put at such a name before is never opened, followed
// or written into, and never blocks the name for ever: it is set aside and
// the file made anew (internal helper, not exported). Nothing but a regular
// file of ours is ever opened there: a device node is only looked at.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace trov {

// Renames from to the name to beside it (both below dirfd) without ever
// replacing an entry there: with RENAME_NOREPLACE, and where the file system
// refuses the flag (EINVAL: the NFS client refuses every rename flag, CIFS
// some) with a plain rename right after finding the name free. 0, or the
// error number: EEXIST when to is taken (try another name), ENOENT when
// from is gone.
int RenameToFreeNameAt(int dirfd, const char* from, const char* to);

// For tests: while on, every rename with a flag in this process fails with
// EINVAL, as on an NFS destination.
void PlayRenameWithoutFlags(bool on);

// True for a file of ours at a fixed name: a regular file of the calling
// user with no other name.
bool IsOwnPlainFile(const struct stat& st);

// What st is, for a log line: "a symbolic link", "a FIFO", "a file of user
// 1000", "a file with 2 names", ...
std::string DescribeEntry(const struct stat& st);

// Opens name (below dirfd, or a path with AT_FDCWD) with flags (O_RDONLY,
// O_WRONLY or O_RDWR, and O_APPEND; O_CLOEXEC is always added) when it is a
// file of ours; otherwise the entry there is set aside (a directory renamed
// to a name of its own beside it, anything else unlinked), with a debug
// line, and the file created with O_CREAT|O_EXCL|O_NOFOLLOW and exactly
// mode. A few rounds settle races with other processes. Never blocks on a
// FIFO. The descriptor, or -1 with errno (EAGAIN when the rounds did not
// settle it).
// guarded: for lock files. Making and setting aside happen under a lock
// that the product's root processes share (in /var/run), so that no two of
// them ever remove each other's new file.
// setAside: nothing is logged (for the debug log's own file); what was set
// aside is described there instead.
int OpenOwnFileAt(int dirfd, const char* name, int flags, mode_t mode, bool guarded = false,
                  std::string* setAside = nullptr);

// Opens the directory name below dirfd when it is a directory of ours that
// nobody else can write to, never through a link (O_DIRECTORY|O_NOFOLLOW);
// whatever else is there (a link, a directory of another user or one that
// others can write to, ...) is set aside as above and the directory made
// anew with mode (under the process's file-creation mask). setAside: as for
// OpenOwnFileAt. The descriptor, or -1 with errno.
int OpenOwnDirectoryAt(int dirfd, const char* name, mode_t mode, std::string* setAside = nullptr);

}  // namespace trov
