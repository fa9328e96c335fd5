// Failure reporting, fault switches, the call trace and small shared helpers
// of the engine stand-in.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine.h"
#include "store/files.h"
#include "store/keyvalue.h"
#include "trovcpp/unique_fd.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace zel {

namespace {

std::mutex g_faultMutex;
Faults g_faults;
std::atomic<int> g_writes{0};

void ApplyFault(Faults& f, const std::string& key, const std::string& value) {
    int number = atoi(value.c_str());
    if (key == "write_fail") {
        f.writeFailAt = number;
        size_t colon = value.find(':');
        if (colon != std::string::npos) f.writeFailCode = atoi(value.c_str() + colon + 1);
    } else if (key == "wait_rc") {
        f.waitResult = number;
    } else if (key == "save_fail") {
        f.saveFail = number;
    } else if (key == "close_image_fail") {
        f.closeFail = number;
    } else if (key == "slow_write_ms") {
        f.slowWriteMs = number;
    } else if (key == "hold_write") {
        f.holdWrites.clear();
        for (const std::string& n : zelstore::SplitText(value, '/')) f.holdWrites.push_back(atoi(n.c_str()));
    } else if (key == "hold_dir") {
        f.holdDir = value;
    } else if (key == "nolock") {
        f.noLock = number != 0;
    } else if (key == "connect_fail") {
        f.connectFail = number;
    } else if (key == "clock_offset") {
        f.clockOffset = atoll(value.c_str());
    } else if (key == "settings_fail") {
        f.settingsFail = number;
    } else if (key == "trace") {
        f.trace = value;
    } else if (key == "trace_clock") {
        f.traceClock = number != 0;
    } else if (key == "trace_writes") {
        f.traceWrites = number != 0;
    } else {
        ZEL_LOG(0, "libzel: unknown fault switch %s ignored.\n", key.c_str());
    }
}

// Blocks the write until the test creates <hold_dir>/release-N.
void HoldWrite(int n, const std::string& dir) {
    std::string held = zelstore::JoinPath(dir, "held-" + std::to_string(n));
    std::string release = zelstore::JoinPath(dir, "release-" + std::to_string(n));
    zelstore::WriteFileAtomic(held, std::to_string(getpid()) + "\n");
    ZEL_LOG(3, "libzel: write %d held until %s exists.\n", n, release.c_str());
    while (!zelstore::PathExists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

uint64_t Now() {
    long long offset = 0;
    {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        offset = g_faults.clockOffset;
    }
    return static_cast<uint64_t>(static_cast<long long>(time(nullptr)) + offset);
}

int FormatOf(PZELOptions options, const char* host) {
    if (options) {
        int f = options->formatType;
        return (f >= ZEL_TROV_F && f <= ZEL_SLICE_F) ? f : ZEL_TROV_F;
    }
    return (host && *host) ? ZEL_RPS_F : ZEL_TROV_F;
}

int FailAt(const char* file, int line, int code, const char* func, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ZELLogFunction(0, file, line, "%s: %s (code %d)\n", func, text, code);
    Trace("  %s failed: %s (code %d)", func, text, code);
    setZELLastError(code);
    return -1;
}

int Succeed() {
    setZELLastError(0);
    return 0;
}

void Trace(const char* fmt, ...) {
    std::string path;
    bool clock = false;
    {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        path = g_faults.trace;
        clock = g_faults.traceClock;
    }
    if (path.empty()) return;
    char line[2048];
    int stamp = 0;
    if (clock) {
        // The stamp of the driver emulation's and trovagent's traces, so that
        // the three can be merged.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        stamp = snprintf(line, 48, "%lld.%09ld ", static_cast<long long>(now.tv_sec), now.tv_nsec);
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + stamp, sizeof line - 1 - stamp, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    n += stamp;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    trov::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) (void)!write(fd.get(), line, static_cast<size_t>(n));
}

void LoadFaults(bool resetWrites) {
    if (resetWrites) g_writes = 0;
    Faults f;
    const char* spec = getenv("TROV_ZEL_FAULTS");
    std::string text = spec ? spec : "";
    if (!text.empty() && text[0] == '@') {
        std::string file;
        if (zelstore::ReadWholeFile(text.substr(1), file) != 0) file.clear();
        text = file;
    }
    for (char& c : text)
        if (c == '\n') c = ',';
    for (const std::string& item : zelstore::SplitText(text, ',')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) ApplyFault(f, item.substr(0, eq), item.substr(eq + 1));
    }
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_faults = f;
}

const Faults& CurrentFaults() { return g_faults; }

bool TraceWrites() {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    return g_faults.traceWrites && !g_faults.trace.empty();
}

int CountedWrite() {
    int n = ++g_writes;
    Faults f;
    {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        f = g_faults;
    }
    if (f.slowWriteMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.slowWriteMs));
    if (!f.holdDir.empty() && std::find(f.holdWrites.begin(), f.holdWrites.end(), n) != f.holdWrites.end()) {
        HoldWrite(n, f.holdDir);
    }
    if (f.writeFailAt == n) return f.writeFailCode ? f.writeFailCode : ZEL_RC_FAULT;
    return 0;
}

int LockFile(const std::string& path, int* fd, bool* unsupported) {
    *unsupported = false;
    *fd = -1;
    if (CurrentFaults().noLock) {
        *unsupported = true;
        return ENOLCK;
    }
    trov::UniqueFd lockFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lockFd) return errno;
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(lockFd.get(), F_OFD_SETLK, &lk) != 0) {
        int err = errno;
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) *unsupported = true;
        return err;
    }
    *fd = lockFd.release();
    return 0;
}

int NodeDirectory(ZELHandle handle, const ZELTargetMachineDef& node, std::string* dir) {
    size_t len = strnlen(node.nodename, sizeof node.nodename);
    if (len == 0 || len == sizeof node.nodename) return ZEL_RC_INVALID_PARAM;
    std::string name(node.nodename, len);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return ZEL_RC_INVALID_PARAM;
    *dir = zelstore::JoinPath(handle->rootPath, name);
    return 0;
}

std::string ParentPointDir(const ZelConnection* conn) {
    std::vector<zelstore::RecoveryPointRef> points;
    if (zelstore::ListRecoveryPoints(conn->sessionDir, points) != 0) return std::string();
    ZELRecoveryPointConfigDef config;
    std::string why;
    for (auto p = points.rbegin(); p != points.rend(); ++p)
        if (p->number < conn->pointNumber && ReadPointConfig(p->path, &config, &why) == 0) return p->path;
    return std::string();
}

}  // namespace zel
