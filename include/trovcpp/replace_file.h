// Replacing a file's contents so that a crash or a full disk never leaves it
// half written (internal helper, not exported).
#pragma once

#include <string>

namespace trov {

// Replaces the contents of the existing regular file at path (a symbolic
// link is followed) with text: writes a temporary file beside it, gives it
// the original's mode and owner, flushes it to disk, renames it over the
// original and flushes the directory. On any failure the original stays
// untouched, the temporary file is removed and the failing step is logged.
// 0, or -1.
int ReplaceFileContents(const std::string& path, const std::string& text);

}  // namespace trov
