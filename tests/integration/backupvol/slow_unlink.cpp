// Preloaded into the backup program by the start-up tests: unlink() of the
// path named by TROVTEST_SLOW_UNLINK (compared with repeated slashes taken
// as one) waits two seconds first, whatever signals arrive meanwhile, so
// that a test can act inside the start-up step that removes that file.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

std::string OneSlash(const char* path) {
    std::string out;
    for (const char* p = path; *p; ++p)
        if (*p != '/' || out.empty() || out.back() != '/') out += *p;
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
    using UnlinkFn = int (*)(const char*);
    static UnlinkFn real = reinterpret_cast<UnlinkFn>(dlsym(RTLD_NEXT, "unlink"));
    const char* slow = getenv("TROVTEST_SLOW_UNLINK");
    if (slow && path && OneSlash(path) == OneSlash(slow)) {
        struct timespec left = {2, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path);
}
