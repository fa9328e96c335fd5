// The remote I/O back-end: its switch, the loading of libzelsvc.so, the one
// client object, the lock that serialises every call through it, the cache
// settings and the copy of a local tree to the remote side.
//
// The client pointer is only read or changed under the back-end's lock, so
// no thread can use a client that another thread is deleting.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelsvc.h"
#include "zelsvc_internal.h"

namespace {

constexpr size_t kTokenSize = 48;
constexpr size_t kDupBufferSize = 2097153;  // 2 MiB and one byte

std::atomic<bool> zelsvcEnabled{false};
std::mutex libraryLock;  // guards the library handle and the factory
void* libzelsvcHandle = nullptr;
CreateZelsvcClientFunc createZelsvcClient = nullptr;
std::mutex zelsvcLock;                // held around every client call
std::unique_ptr<ZelsvcClient> client;  // guarded by zelsvcLock
char zelsvcToken[kTokenSize];

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// Under zelsvcLock.
bool ClientConnectedLocked() { return client && client->connected(); }

}  // namespace

ZelsvcClient* zelsvc_client_locked() { return client.get(); }

bool zelsvc_enabled() { return zelsvcEnabled.load(); }

bool zelsvc_initlib() {
    std::lock_guard<std::mutex> guard(libraryLock);
    if (!libzelsvcHandle) {
        libzelsvcHandle = dlopen(ZELSVC_LIBRARY_NAME, RTLD_LAZY);
        if (!libzelsvcHandle) {
            const char* error = dlerror();
            ZEL_LOG(0, "Failed to load the rpc library: %s\n", error ? error : "");
            return false;
        }
    }
    if (!createZelsvcClient) {
        dlerror();
        void* symbol = dlsym(libzelsvcHandle, ZELSVC_FACTORY_SYMBOL);
        if (!symbol) {
            const char* error = dlerror();
            ZEL_LOG(0, "Failed to find required function: %s\n", error ? error : "");
            return false;
        }
        createZelsvcClient = reinterpret_cast<CreateZelsvcClientFunc>(symbol);
    }
    return true;
}

const char* zelsvc_enable(const char* remote, int port, const char* node, const char* job,
                          const char* server, const char* token) {
    ZEL_LOG(0, "[RPC] Connecting to %s:%d.\n", remote ? remote : "(null)", port);
    // On from here, also when anything below fails: routed calls must then
    // fail rather than quietly go to the local file system.
    zelsvcEnabled = true;
    if (token) ZEL_LOG(0, "[RPC] Reconnecting.\n");
    if (!zelsvc_initlib()) return nullptr;

    std::lock_guard<std::mutex> guard(zelsvcLock);
    if (client) {
        ZEL_LOG(0, "[RPC] Re-enabling?\n");
        client.reset();
    }
    client.reset(createZelsvcClient(remote, port, node, job, server, token));
    if (!client) {
        ZEL_LOG(0, "[RPC] Failed to allocate client!\n");
        return nullptr;
    }
    client->start();
    if (!client->connected()) return nullptr;
    std::string cookie = client->cookie();
    if (cookie.size() >= kTokenSize) {
        ZEL_LOG(0, "[RPC] Cookie of %zu characters cut to %zu.\n", cookie.size(), kTokenSize - 1);
    }
    memset(zelsvcToken, 0, sizeof zelsvcToken);
    memcpy(zelsvcToken, cookie.data(), std::min(cookie.size(), kTokenSize - 1));
    return zelsvcToken;
}

const void* zelsvc_clientobj() {
    std::lock_guard<std::mutex> guard(zelsvcLock);
    return client.get();
}

void zelsvc_disable() {
    zelsvcEnabled = false;
    std::lock_guard<std::mutex> guard(zelsvcLock);
    client.reset();
}

bool zelsvc_connected() {
    bool connected;
    {
        std::lock_guard<std::mutex> guard(zelsvcLock);
        connected = ClientConnectedLocked();
    }
    ZEL_LOG(6, "[RPC] Connected? %s\n", YesNo(connected));
    return connected;
}

void zelsvc_readahead(int size) {
    std::lock_guard<std::mutex> guard(zelsvcLock);
    bool connected = ClientConnectedLocked();
    ZEL_LOG(6, "[RPC] Connected? %s\n", YesNo(connected));
    if (!connected) {
        ZEL_LOG(0, "[RPC] Cannot enable readahead, connection not ready yet!\n");
        return;
    }
    ZEL_LOG(0, "[INF] Setting readahead cache size to %d.\n", size);
    client->setopt(ZELSVC_OPT_READAHEAD, &size);
}

void zelsvc_writeback(int size) {
    std::lock_guard<std::mutex> guard(zelsvcLock);
    bool connected = ClientConnectedLocked();
    ZEL_LOG(6, "[RPC] Connected? %s\n", YesNo(connected));
    if (!connected) {
        ZEL_LOG(0, "[RPC] Cannot enable writeback, connection not ready yet!\n");
        return;
    }
    ZEL_LOG(0, "[INF] Setting writeback cache size to %d.\n", size);
    client->setopt(ZELSVC_OPT_WRITEBACK, &size);
}

InvokeHook::InvokeHook() {
    ZEL_LOG(6, "[RPC] Waiting for lock\n");
    zelsvcLock.lock();
    ZEL_LOG(6, "[RPC] Aquired lock\n");
}

InvokeHook::~InvokeHook() {
    if (!ClientConnectedLocked()) {
        // The connection broke during the call: drop the client; the switch
        // stays on, so later calls fail until the next zelsvc_enable.
        if (client) {
            ZEL_LOG(0, "[ERR] RPC connection error %d!\n", client->lasterror());
            client.reset();
        }
    }
    zelsvcLock.unlock();
    ZEL_LOG(6, "[RPC] Released lock\n");
}

// ---------------------------------------------------------------------------
// zelsvc_dup: a breadth-first copy of a local tree. Every operation on the
// destination side tests the switch at its own call.

namespace {

bool Remote() { return zelsvc_enabled(); }

int DestErrno(int localErrno) { return Remote() ? _cswrap__errno(ZELSVC_AT, -1) : localErrno; }

int DestOpen(const char* path, int flags, mode_t mode, int* err) {
    int fd = Remote() ? _cswrap_open(ZELSVC_AT, path, flags, mode) : open(path, flags, mode);
    if (fd < 0) *err = DestErrno(errno);
    return fd;
}

ssize_t DestWrite(int fd, const void* buf, size_t count, int* err) {
    ssize_t n = Remote() ? _cswrap_write(ZELSVC_AT, fd, buf, count) : write(fd, buf, count);
    if (n != (ssize_t)count) *err = n < 0 ? DestErrno(errno) : DestErrno(EIO);
    return n;
}

int DestClose(int fd) { return Remote() ? _cswrap_close(ZELSVC_AT, fd) : close(fd); }

// What is at a path of the destination, a link not followed: 0, or -1.
int DestLstat(const char* path, struct stat* st) {
    return Remote() ? _cswrap_lstat(ZELSVC_AT, path, st) : lstat(path, st);
}

int DestFstat(int fd, struct stat* st) { return Remote() ? _cswrap_fstat(ZELSVC_AT, fd, st) : fstat(fd, st); }

int DestMkdir(const char* path, mode_t mode, int* err) {
    int rc = Remote() ? _cswrap_mkdir(ZELSVC_AT, path, mode) : mkdir(path, mode);
    if (rc != 0) *err = DestErrno(errno);
    return rc;
}

using PathPair = std::pair<std::string, std::string>;

bool DupFile(const std::string& local, const std::string& remote, mode_t mode,
             std::vector<char>& buffer) {
    const char* l = local.c_str();
    const char* r = remote.c_str();
    trov::UniqueFd in(open(l, O_RDONLY | O_CLOEXEC));
    if (!in) {
        int err = errno;
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, open local error %d[%s]\n", l, r,
                err, strerror(err));
        return false;
    }
    int err = 0;
    // Truncate: an older, longer file at the destination must not keep its
    // tail. New files get the source's permissions. Never through a link,
    // never into a FIFO or device that someone put there.
    int out = DestOpen(r, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode & 07777, &err);
    if (out < 0) {
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, open remote error %d[%s]\n", l,
                r, err, strerror(err));
        return false;
    }
    struct stat opened;
    if (DestFstat(out, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, the remote path is no regular file\n", l, r);
        DestClose(out);
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ZEL_LOG(0, "Failed duplicating local path %s to remote %s, read local error %d[%s]\n",
                    l, r, err, strerror(err));
            ok = false;
            break;
        }
        if (n == 0) {
            ZEL_LOG(5, "Finished duplicating local path %s to remote %s.\n", l, r);
            break;
        }
        if (DestWrite(out, buffer.data(), (size_t)n, &err) != n) {
            ZEL_LOG(0, "Failed duplicating local path %s to remote %s, write remote error %d[%s]\n",
                    l, r, err, strerror(err));
            ok = false;
            break;
        }
    }
    in.reset();
    if (DestClose(out) != 0 && ok) {
        err = DestErrno(errno);
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, close remote error %d[%s]\n", l,
                r, err, strerror(err));
        ok = false;
    }
    return ok;
}

bool DupDirectory(const std::string& local, const std::string& remote,
                  std::deque<PathPair>& queue) {
    const char* l = local.c_str();
    const char* r = remote.c_str();
    struct stat there;
    if (DestLstat(r, &there) == 0) {
        // A link is never followed, nor anything else taken for the
        // directory.
        if (!S_ISDIR(there.st_mode)) {
            ZEL_LOG(0, "Failed duplicating local path %s to remote %s, the remote path is no directory\n", l, r);
            return false;
        }
        ZEL_LOG(5, "Remote path %s already exists, no need to create.\n", r);
    } else {
        int err = 0;
        if (DestMkdir(r, 0777, &err) != 0) {
            ZEL_LOG(0,
                    "Failed duplicating local path %s to remote %s, remote mkdir error %d[%s]\n", l,
                    r, err, strerror(err));
            return false;
        }
        ZEL_LOG(5, "Remote path %s does not exist, created.\n", r);
    }
    trov::UniqueDir dir(opendir(l));
    if (!dir) {
        int err = errno;
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, open local dir error %d[%s]\n",
                l, r, err, strerror(err));
        return false;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        queue.emplace_back(local + "/" + entry->d_name, remote + "/" + entry->d_name);
    }
    return true;
}

// A symbolic link is copied as a link, never followed (a link back into the
// tree would make the copy endless). The remote client has no operation
// that makes a link, so with the switch on a link cannot be copied.
bool DupLink(const std::string& local, const std::string& remote) {
    const char* l = local.c_str();
    const char* r = remote.c_str();
    char target[4096];
    ssize_t n = readlink(l, target, sizeof target - 1);
    if (n < 0) {
        int err = errno;
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, readlink error %d[%s]\n", l, r,
                err, strerror(err));
        return false;
    }
    target[n] = '\0';
    if (Remote()) {
        ZEL_LOG(0,
                "Cannot duplicating local path %s to remote %s, a symbolic link (to %s) cannot be "
                "created on the remote side\n",
                l, r, target);
        return false;
    }
    if (symlink(target, r) != 0 && !(errno == EEXIST && unlink(r) == 0 && symlink(target, r) == 0)) {
        int err = errno;
        ZEL_LOG(0, "Failed duplicating local path %s to remote %s, symlink error %d[%s]\n", l, r,
                err, strerror(err));
        return false;
    }
    return true;
}

}  // namespace

bool zelsvc_dup(const char* l, const char* r) {
    if (!l || !r) {
        ZEL_LOG(0, "%s: missing path.\n", __func__);
        return false;
    }
    std::vector<char> buffer(kDupBufferSize);
    std::deque<PathPair> queue;
    queue.emplace_back(l, r);
    ZEL_LOG(5, "Duplicating local path %s to remote %s\n", l, r);
    while (!queue.empty()) {
        PathPair pair = std::move(queue.front());
        queue.pop_front();
        const std::string& local = pair.first;
        const std::string& remote = pair.second;
        struct stat st;
        if (lstat(local.c_str(), &st) != 0) {
            int err = errno;
            ZEL_LOG(0, "Failed duplicating local path %s to remote %s, stat error %d[%s]\n",
                    local.c_str(), remote.c_str(), err, strerror(err));
            return false;
        }
        bool ok;
        if (S_ISREG(st.st_mode)) {
            ok = DupFile(local, remote, st.st_mode, buffer);
        } else if (S_ISDIR(st.st_mode)) {
            ok = DupDirectory(local, remote, queue);
        } else if (S_ISLNK(st.st_mode)) {
            ok = DupLink(local, remote);
        } else {
            ZEL_LOG(0, "Cannot duplicating local path %s to remote %s, local st_mode is %d\n",
                    local.c_str(), remote.c_str(), (int)st.st_mode);
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}
