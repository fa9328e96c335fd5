// Failures of the engine's calls on stored files that cannot be read.

#include <errno.h>

#include "engine.h"
#include "store/files.h"

namespace zel {

int FailStoredAt(const char* file, int line, const char* func, const std::string& path, int rc) {
    int code = rc;
    if (rc == ENOENT || rc == ENOTDIR) code = ZEL_RC_NOT_FOUND;
    else if (rc == EINVAL || rc == ELOOP || rc == EISDIR || rc == EFBIG) code = ZEL_RC_CORRUPT;
    return FailAt(file, line, code, func, "%s: %s", path.c_str(), zelstore::ReadProblem(path, rc).c_str());
}

}  // namespace zel
