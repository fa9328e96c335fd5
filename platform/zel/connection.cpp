// Engine connections: a write connection makes recovery points under its root
// path; a read connection (ConnectSesssionDataEx2) gives access to one
// complete recovery point.

#include <string.h>

#include <map>

#include "async_writer.h"
#include "engine.h"
#include "hash.h"
#include "store/files.h"
#include "zeldirs.h"

namespace zel {

namespace {

struct HandleSlot {
    std::unique_ptr<ZELHandleStruct> handle;
    std::unique_ptr<ZelConnection> conn;
};

std::mutex g_handlesMutex;
std::map<ZELHandle, HandleSlot> g_handles;

ZELHandle NewHandle(ZelConnection::Mode mode, PZELOptions options, const char* host) {
    HandleSlot slot;
    slot.handle = std::make_unique<ZELHandleStruct>();
    slot.conn = std::make_unique<ZelConnection>();
    memset(slot.handle.get(), 0, sizeof(ZELHandleStruct));
    snprintf(slot.handle->rootPath, sizeof slot.handle->rootPath, "%s", GetZelRootDir());
    slot.handle->pOptions = options;
    slot.handle->engine = slot.conn.get();
    slot.conn->handle = slot.handle.get();
    slot.conn->mode = mode;
    slot.conn->format = FormatOf(options, host);
    ZELHandle h = slot.handle.get();
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    g_handles.emplace(h, std::move(slot));
    return h;
}

}  // namespace

ZelConnection* Connection(ZELHandle handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = g_handles.find(handle);
    return it == g_handles.end() ? nullptr : it->second.conn.get();
}

}  // namespace zel

using namespace zel;

extern "C" int ZELConnectEx(const char* host, unsigned int port, const char* user,
                            const char* password, ZELHandle* handle, PZELOptions options) {
    LoadFaults(true);
    if (!handle) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no handle to fill");
    *handle = nullptr;
    if (int code = CurrentFaults().connectFail)
        return ZEL_FAIL(code, "connection to %s:%u refused by a fault switch", host ? host : "", port);
    *handle = NewHandle(ZelConnection::Mode::Write, options, host);
    Trace("ZELConnectEx host=%s format=%d", host ? host : "", Connection(*handle)->format);
    return Succeed();
}

extern "C" int ZELSetRootPath(ZELHandle handle, const char* rootPath) {
    ZelConnection* conn = Connection(handle);
    if (!conn) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a connection");
    if (!rootPath || !*rootPath || strlen(rootPath) >= sizeof handle->rootPath)
        return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "invalid root path");
    if (conn->pointOpen) return ZEL_FAIL(ZEL_RC_BAD_STATE, "a recovery point is open");
    if (!zelstore::IsDirectory(rootPath)) return ZEL_FAIL(ENOENT, "%s is no directory", rootPath);
    snprintf(handle->rootPath, sizeof handle->rootPath, "%s", rootPath);
    Trace("ZELSetRootPath %s", rootPath);
    return Succeed();
}

extern "C" int ZELDisconnect(ZELHandle handle) {
    if (!handle) return Succeed();
    HandleSlot slot;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        auto it = g_handles.find(handle);
        if (it == g_handles.end()) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "not a connection");
        slot = std::move(it->second);
        g_handles.erase(it);
    }
    ZelConnection* conn = slot.conn.get();
    if (conn->async) conn->async->Abort();
    conn->async.reset();
    if (conn->image) AbandonImage(conn);
    // A parent recovery point's connection is told apart from the job's own.
    Trace(conn->mode == ZelConnection::Mode::Read ? "ZELDisconnect session-data" : "ZELDisconnect");
    return Succeed();
}

extern "C" int ConnectSesssionDataEx2(const char* recoveryPath, const char* password,
                                      ZELHandle* handle, PZELOptions options) {
    LoadFaults(false);
    if (!handle) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no handle to fill");
    *handle = nullptr;
    if (!recoveryPath || !*recoveryPath) return ZEL_FAIL(ZEL_RC_INVALID_PARAM, "no recovery point");
    std::string dir = zelstore::RealPath(recoveryPath);
    zelstore::PointInfo info;
    const int rc = dir.empty() ? ENOENT : zelstore::ReadPointInfo(dir, info);
    if (rc && rc != ENOENT) return ZEL_FAIL_STORED(zelstore::JoinPath(dir, zelstore::kStateFile), rc);
    if (rc) return ZEL_FAIL(ZEL_RC_NOT_FOUND, "%s is no recovery point", recoveryPath);
    if (info.state != zelstore::PointState::Closed)
        return ZEL_FAIL(ZEL_RC_BAD_STATE, "recovery point %s is incomplete (%s)", recoveryPath,
                        zelstore::PointStateText(info.state));
    if (!info.passwordHash.empty()) {
        std::string given = password ? SessionPasswordHash(password) : std::string();
        if (given != info.passwordHash)
            return ZEL_FAIL(ZEL_RC_BAD_PASSWORD, "wrong session password for %s", recoveryPath);
    }
    *handle = NewHandle(ZelConnection::Mode::Read, options, nullptr);
    ZelConnection* conn = Connection(*handle);
    conn->format = info.format;
    conn->readPointDir = dir;
    Trace("ConnectSesssionDataEx2 %s", recoveryPath);
    return Succeed();
}
