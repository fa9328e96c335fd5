// Failures of the engine's calls on stored files that cannot be read.

#include <errno.h>

#include "engine.h"
#include "store/files.h"

namespace zel {

int StoredFailureCode(int rc) {
    if (rc == ENOENT || rc == ENOTDIR) return ZEL_RC_NOT_FOUND;
    if (rc == EINVAL || rc == ELOOP || rc == EISDIR || rc == EFBIG) return ZEL_RC_CORRUPT;
    return rc;
}

int FailStoredAt(const char* file, int line, const char* func, const std::string& path, int rc) {
    return FailAt(file, line, StoredFailureCode(rc), func, "%s: %s", path.c_str(), zelstore::ReadProblem(path, rc).c_str());
}

}  // namespace zel
