// Where the point-in-time copy of a take is made: by the program
// trovctlemu-snapcopy beside this library when it runs here (a process of
// the machine's own architecture, whose freeze request no emulator of user
// space stands between), else in this process.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "snapcopy.h"

namespace trovemu {

constexpr const char* kCopyHelper = "trovctlemu-snapcopy";

// The helper beside the code of this library (or program), or "" when there
// is none that may be run.
std::string CopyHelperPath();

// MakeCopy through the helper at helper_path; falls back to MakeCopy in this
// process when helper_path is empty or the helper cannot be started. The
// note tells which of the two made the copy.
CopyResult TakeCopy(const std::string& helper_path, int source_fd, dev_t dev, int64_t length, bool freeze,
                    const std::string& pristine_clone, const std::string& hashes_file, const std::string& snapshot);

}  // namespace trovemu
