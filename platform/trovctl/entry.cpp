// Entry points of libtrovctlemu.so: descriptors, request decoding, the state
// lock and the trace around every request.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "requests.h"
#include "statedir.h"
#include "trovctl_def.h"
#include "trovctlemu.h"
#include "wire.h"

namespace {

using trovemu::StateDir;

enum class Device { Trovctl, Instbmr };

struct Handle {
    std::string statedir;
    Device device = Device::Trovctl;
    std::optional<dev_t> bound;  // the source device of its INIT
};

std::mutex g_lock;
std::map<int, Handle> g_handles;

std::string ErrnoName(int error) {
    if (error == 0) return "0";
    const char* name = strerrorname_np(error);
    return std::string(name ? name : "E?") + "(" + std::to_string(error) + ")";
}

int Fail(int error) {
    errno = error;
    return -1;
}

void TraceRequest(const StateDir& dir, const trovemu::DecodedRequest& req, unsigned long code,
                  const std::optional<dev_t>& dev, const std::string& detail, int answer) {
    char head[96];
    snprintf(head, sizeof(head), " pid=%d %s code=0x%08lX", static_cast<int>(getpid()), req.name, code);
    std::string line = trovemu::MonotonicStamp() + head;
    if (*req.layout) line += std::string(" layout=") + req.layout;
    if (dev) line += " dev=" + trovemu::DevText(*dev);
    if (!detail.empty()) line += " " + detail;
    line += " => " + ErrnoName(answer);
    dir.Trace(line);
}

// Answers one request on the state directory; 0 or an errno.
int Answer(Handle& handle, const trovemu::DecodedRequest& req, void* arg, std::optional<dev_t>* traced,
           std::string* detail) {
    *traced = handle.bound;
    const StateDir dir(handle.statedir);
    if (handle.device == Device::Instbmr) {
        if (req.request != trovemu::Request::InstbmrGetEndio) return ENOTTY;
        auto endio = dir.ReadSettings().instbmr_endio;
        if (!endio) return ENODEV;
        memcpy(arg, &*endio, 4);
        char text[32];
        snprintf(text, sizeof(text), "endio=0x%08x", *endio);
        *detail = text;
        return 0;
    }
    using trovemu::Request;
    switch (req.request) {
    case Request::Init: {
        dev_t dev = 0;
        int answer = trovemu::HandleInit(dir, *static_cast<devno*>(arg), &dev, detail);
        *traced = dev;
        if (answer == 0 || answer == EEXIST) handle.bound = dev;
        return answer;
    }
    case Request::SetCtlParas: {
        trovemu::CtlParasArg record;
        trovemu::ReadCtlParas(arg, req.size, &record);
        return trovemu::HandleSetCtlParas(dir, record, req.layout, detail);
    }
    case Request::Unknown:
    case Request::InstbmrGetEndio:
        return ENOTTY;
    default:
        break;
    }
    // Every other request works on the device the descriptor registered.
    if (!handle.bound) return EBADFD;
    dev_t dev = *handle.bound;
    trovemu::BufferArg buffer;
    switch (req.request) {
    case Request::CheckSnapshot:
        return trovemu::HandleCheck(dir, dev, detail);
    case Request::GetVerifyInfo:
        return trovemu::HandleGetVerifyInfo(dir, dev, static_cast<volinfo*>(arg), detail);
    case Request::TakeSnapshot:
    case Request::TakeSnapshotNoFreeze:
        return trovemu::HandleTake(dir, dev, req.request == Request::TakeSnapshot, static_cast<volinfo*>(arg),
                                   detail);
    case Request::ReleaseSnapshot:
        return trovemu::HandleRelease(dir, dev, *static_cast<const resultinfo*>(arg), detail);
    case Request::SetExpBitmap:
    case Request::GetIncrBitmap:
    case Request::GetSnapBitmap: {
        if (int bad = trovemu::ReadBufferArg(arg, req.size, &buffer)) return bad;
        if (req.request == Request::SetExpBitmap) return trovemu::HandleSetExpBitmap(dir, dev, buffer, detail);
        if (req.request == Request::GetIncrBitmap) return trovemu::HandleGetIncrBitmap(dir, dev, buffer, detail);
        return trovemu::HandleGetSnapBitmap(dir, dev, buffer, detail);
    }
    default:
        return ENOTTY;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int trovctlemu_open(const char* statedir, const char* path,
                                                                      int flags) {
    if (!statedir || !path) return Fail(EINVAL);
    StateDir dir(statedir);
    if (!dir.Usable()) return Fail(errno);
    Device device;
    if (strcmp(path, TROVCTL_DEVICE) == 0) {
        device = Device::Trovctl;
    } else if (strcmp(path, TROVCTL_INSTBMR_DEVICE) == 0 && dir.ReadSettings().instbmr_endio) {
        device = Device::Instbmr;
    } else {
        // Any other device, and the boot-recovery device of a node without
        // that component, does not exist.
        return Fail(ENOENT);
    }
    // A real descriptor, so that fcntl and close work on it as on a device's.
    int fd = open(statedir, O_RDONLY | O_DIRECTORY | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    g_handles[fd] = Handle{statedir, device, std::nullopt};
    return fd;
}

extern "C" __attribute__((visibility("default"))) int trovctlemu_ioctl(int fd, unsigned long request, void* arg) {
    Handle handle;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_handles.find(fd);
        if (it == g_handles.end()) return Fail(fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY);
        handle = it->second;
    }
    trovemu::DecodedRequest req = trovemu::DecodeRequest(request);
    if (!arg && req.request != trovemu::Request::Unknown) return Fail(EFAULT);
    StateDir dir(handle.statedir);
    std::string detail;
    std::optional<dev_t> traced = handle.bound;
    int answer;
    {
        trovemu::StateLock lock(dir);
        if (!lock.held()) {
            answer = EIO;
            detail = "state directory cannot be locked";
        } else {
            answer = Answer(handle, req, arg, &traced, &detail);
        }
        TraceRequest(dir, req, request, traced, detail, answer);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_handles.find(fd);
        if (it != g_handles.end()) it->second.bound = handle.bound;
    }
    return answer == 0 ? 0 : Fail(answer);
}

extern "C" __attribute__((visibility("default"))) int trovctlemu_close(int fd) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_handles.erase(fd);
    }
    return close(fd);
}
