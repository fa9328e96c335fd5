// Which directory of its file system a mount point shows: a second mount of
// a device, or a bind mount, may show a directory below the file system's
// root. Read from the process's own /proc/self/mountinfo.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The root of the mount that is visible at mountPoint (the last one mounted
// there), as components below the file system's root (empty for the root
// itself); nullopt when nothing of the block device `device` is mounted
// there or the table cannot be read.
std::optional<std::vector<std::string>> MountRootOf(const std::string& mountPoint, dev_t device);

// The same over the text of a mountinfo table.
std::optional<std::vector<std::string>> MountRootIn(const std::string& mountinfo, const std::string& mountPoint,
                                                    dev_t device);
