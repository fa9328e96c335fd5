// Control-device seam: the real devices, or the driver emulation named by
// TROV_DRIVER_EMULATION.
#include "trovctl_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "trovctlemu.h"
#include "zellog.h"

namespace {

// library is non-null only in a record whose three entry points were all found. It serves as the
// loaded flag.
struct Emulation {
    void* library = nullptr;
    trovctlemu_open_fn open = nullptr;
    trovctlemu_ioctl_fn ioctl = nullptr;
    trovctlemu_close_fn close = nullptr;
};

// The emulation's state directory, or null when the real devices are used.
const char* EmulationDirectory() {
    // Read on each call, so every seam call chooses between real and emulated devices from the
    // environment at that moment. An empty value means the real devices.
    const char* dir = getenv(TROVCTLEMU_ENV);
    return dir && *dir ? dir : nullptr;
}

std::string ProgramDirectory() {
    char path[PATH_MAX];
    // readlink does not terminate the text, so exactly n bytes are used. A failure or a path
    // without '/' gives an empty directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// Loads the library once per process: beside the program, then by name on
// the library path. Null when it cannot be loaded (logged each time asked).
const Emulation* LoadEmulation() {
    // The mutex guards the static record. Only a success is cached, so after a failure each later
    // call tries to load again and logs again.
    static std::mutex lock;
    static Emulation emulation;
    static std::string failure;
    std::lock_guard<std::mutex> guard(lock);
    if (emulation.library) return &emulation;

    std::string beside = ProgramDirectory() + "/" TROVCTLEMU_LIBRARY;
    // The path beside the program is tried only when a file exists there. Otherwise the bare name
    // goes through the dynamic loader's library-path search.
    void* library = access(beside.c_str(), F_OK) == 0 ? dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    std::string loaded = beside;
    if (!library) {
        library = dlopen(TROVCTLEMU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        loaded = TROVCTLEMU_LIBRARY;
    }
    if (!library) {
        const char* why = dlerror();
        ZEL_LOG(0, "%s: %s is set, but the driver emulation %s cannot be loaded: %s.\n", __func__, TROVCTLEMU_ENV,
                TROVCTLEMU_LIBRARY, why ? why : "not found");
        return nullptr;
    }
    Emulation found;
    found.library = library;
    found.open = reinterpret_cast<trovctlemu_open_fn>(dlsym(library, "trovctlemu_open"));
    found.ioctl = reinterpret_cast<trovctlemu_ioctl_fn>(dlsym(library, "trovctlemu_ioctl"));
    found.close = reinterpret_cast<trovctlemu_close_fn>(dlsym(library, "trovctlemu_close"));
    // A library missing any of the three entry points is closed and not cached.
    if (!found.open || !found.ioctl || !found.close) {
        ZEL_LOG(0, "%s: %s lacks its entry points.\n", __func__, loaded.c_str());
        dlclose(library);
        return nullptr;
    }
    // Stored only after every check passed, so a caller never sees a half-filled record.
    emulation = found;
    ZEL_LOG(0, "Snapshot driver EMULATION in use (%s=%s, library %s): no kernel driver is involved.\n",
            TROVCTLEMU_ENV, EmulationDirectory() ? EmulationDirectory() : "", loaded.c_str());
    return &emulation;
}

}  // namespace

int trovctl_open(const char* path, int flags) {
    const char* dir = EmulationDirectory();
    if (!dir) return ::open(path, flags);
    const Emulation* emulation = LoadEmulation();
    if (!emulation) {
        errno = ELIBACC;
        return -1;
    }
    // The emulation also receives the state directory, besides the device path and flags.
    return emulation->open(dir, path, flags);
}

int trovctl_ioctl(int fd, unsigned long request, void* arg) {
    if (!EmulationDirectory()) return ::ioctl(fd, request, arg);
    const Emulation* emulation = LoadEmulation();
    if (!emulation) {
        errno = ELIBACC;
        return -1;
    }
    return emulation->ioctl(fd, request, arg);
}

int trovctl_close(int fd) {
    if (!EmulationDirectory()) return ::close(fd);
    const Emulation* emulation = LoadEmulation();
    // Unlike open and ioctl, close does not fail with ELIBACC when the library cannot be loaded.
    // The descriptor goes to the system close instead.
    if (!emulation) return ::close(fd);
    return emulation->close(fd);
}
