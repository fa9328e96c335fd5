// Who owns what the job makes on a backup destination, on this machine or
// on the remote side of remote I/O (internal helper, not exported).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace trov {

// The owner that directory dir gives a file this process makes there: its
// own user on most file systems, another one on a share that maps root to
// an unprivileged user. Learnt from a probe file made with O_EXCL and
// removed again (through the remote I/O back-end while it is on); the
// process's own user when no probe can be made there.
uid_t ProbeMadeBy(const std::string& dir);

// What st is, for a log line: "a symbolic link", "a FIFO", "a device node",
// "a directory of user 1000", "a file with 2 names", ..., where ours tells
// whether an owner is the job's (asked only for a file or directory).
std::string DescribeDestEntry(const struct stat& st, const std::function<bool(uid_t)>& ours);

}  // namespace trov
