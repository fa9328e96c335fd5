// The remote I/O back-end: its switch, the loading of libzelsvc.so, the one
// client object, the lock that serialises every call through it and the
// cache settings (the copy of a local tree to the remote side is in
// zelsvc_dup.cpp).
//
// The client pointer is only read or changed under the back-end's lock, so
// no thread can use a client that another thread is deleting.

#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "zellog.h"
#include "zelsvc.h"
#include "zelsvc_internal.h"

namespace {

constexpr size_t kTokenSize = 48;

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
