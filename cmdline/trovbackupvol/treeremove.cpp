// Removing a local directory tree.
#include "treeremove.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zellog.h"

namespace {

// nftw has no context argument; the walk runs on one thread at a time.
thread_local int t_firstError = 0;

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    const bool directory = type == FTW_DP || type == FTW_DNR;
    const int rc = directory ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT) {
        const int err = errno;
        ZEL_LOG(0, "%s: cannot remove %s: %s(%d).\n", __func__, path, strerror(err), err);
        if (t_firstError == 0) t_firstError = err;
    }
    return 0;  // go on with the other entries
}

}  // namespace

int RemoveLocalTree(const char* path) {
    if (!path || !*path) return EINVAL;
    t_firstError = 0;
    constexpr int kOpenDirectories = 16;
    if (nftw(path, RemoveEntry, kOpenDirectories, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) {
        const int err = errno;
        if (err == ENOENT) return 0;
        ZEL_LOG(0, "%s: cannot walk %s: %s(%d).\n", __func__, path, strerror(err), err);
        return err;
    }
    return t_firstError;
}
