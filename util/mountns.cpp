// The private mount namespace that keeps session-location mounts out of the
// system's mount table.

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include "zellog.h"
#include "zelmount.h"

extern "C" {

int __should_hide_mount_entry = 0;

int SetHideMountEntry(void) {
    void* libc = dlopen("libc.so.6", RTLD_LAZY);
    if (!libc) {
        ZEL_LOG(0, "WRN: Cannot find glibc library. %s\n", dlerror());
        return -1;
    }
    using UnshareFunc = int (*)(int);
    auto unshareFunc = reinterpret_cast<UnshareFunc>(dlsym(libc, "unshare"));
    if (!unshareFunc) {
        ZEL_LOG(0, "WRN: Cannot find unshare symbol. %s\n", dlerror());
        return -1;
    }
    if (unshareFunc(CLONE_NEWNS) == -1) {
        ZEL_LOG(0, "WRN: Failed to unshare the namespace: %d.\n", errno);
        return -1;
    }
    // The whole tree, not only "/": mounts below a shared sub-tree would
    // otherwise still propagate to the system's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        int err = errno;
        ZEL_LOG(0, "WRN: Failed to make the mount tree private: %s(%d).\n", strerror(err), err);
        return -1;
    }
    __should_hide_mount_entry = 1;
    return 0;
}

}  // extern "C"
