// Directories from the environment, with their defaults and process-wide
// buffers; path_join and mkpath.

#include "zeldirs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zellog.h"
#include "zelsvc.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kTmpDirSize = 512;
constexpr const char* kDefaultDir = "/tmp";
constexpr const char* kDefaultZelRoot = "/ZEL_ROOT/";
constexpr const char* kDefaultServerDir = "/opt/Velmora/trovserver/";
constexpr const char* kDefaultTmpDir = "/tmp/trov";
constexpr const char* kClientKitName = "linux-trov-client";
constexpr mode_t kDirMode = 0755;

char workDir[kPathSize];
char bootstrapDir[kPathSize];
char clientKitDir[kPathSize];
char eaTarget[kPathSize];
char serverDir[kPathSize];
char modulePath[kPathSize];
char tmpDir[kTmpDirSize] = "/tmp/trov";
int nonDudupRpsReadBufferSize = 524288;

bool Empty(const char* s) { return !s || !*s; }

// Fills an empty cache from a directory variable: its value (or "/tmp",
// which is then put into the environment) joined with "/".
const char* CachedEnvDir(char* cache, const char* variable) {
    if (cache[0]) return cache;
    const char* value = getenv(variable);
    if (!Empty(value) && path_join(value, "/", cache, kPathSize)) return cache;
    if (!Empty(value)) {
        ZEL_LOG(0, "%s: %s is too long (%zu characters), using %s.\n", __func__, variable,
                strlen(value), kDefaultDir);
    }
    path_join(kDefaultDir, "/", cache, kPathSize);
    setenv(variable, kDefaultDir, 1);
    return cache;
}

bool IsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir on the side that mkpath was asked for; errno (local or remote) into
// *err on failure.
int MakeDir(const char* path, bool remote, int* err) {
    if (remote) {
        int rc = _cswrap_mkdir(ZELSVC_AT, path, kDirMode);
        if (rc != 0) *err = _cswrap__errno(ZELSVC_AT, -1);
        return rc;
    }
    int rc = mkdir(path, kDirMode);
    if (rc != 0) *err = errno;
    return rc;
}

int MakePath(const char* path, int rpc) {
    if (Empty(path)) return 0;
    bool remote = rpc && zelsvc_enabled();
    int err = 0;
    if (MakeDir(path, remote, &err) == 0) return 0;
    if (err == EEXIST) return 0;
    if (err != ENOENT) {
        ZEL_LOG(0, "Create directory %s failed: %s(%d)\n", path, strerror(err), err);
        return 1;
    }
    const char* slash = strrchr(path, '/');
    if (!slash) {
        ZEL_LOG(0, "mkpath failed due to ENOENT and no parent path found.\n");
        return 1;
    }
    std::string parent(path, (size_t)(slash - path));
    if (MakePath(parent.c_str(), rpc) != 0) return 1;
    // Once more now that the parent exists. EEXIST counts as success here
    // too: a path with a trailing "/" names the parent just made, and another
    // process may have created the directory meanwhile.
    if (MakeDir(path, remote, &err) == 0 || err == EEXIST) return 0;
    ZEL_LOG(0, "Create directory %s failed: %s(%d)\n", path, strerror(err), err);
    return -1;
}

}  // namespace

extern "C" {

const char* path_join(const char* base, const char* sub, char* des, size_t len) {
    if (Empty(base) || !des || len == 0) return nullptr;
    std::string joined(base);
    if (joined.back() != '/') joined.push_back('/');
    if (sub) joined.append(sub);
    if (joined.size() >= len) {
        ZEL_LOG(0, "%s: the joined path of %s and %s needs %zu bytes, the buffer holds %zu.\n",
                __func__, base, sub ? sub : "", joined.size() + 1, len);
        return nullptr;
    }
    memcpy(des, joined.c_str(), joined.size() + 1);
    return des;
}

const char* GetTargetWorkDir(void) { return CachedEnvDir(workDir, "TARGET_WORK_DIR"); }

const char* GetTargetBootstrapDir(void) {
    return CachedEnvDir(bootstrapDir, "TARGET_BOOTSTRAP_DIR");
}

const char* GetEnvLdLibraryPath(void) {
    if (!clientKitDir[0]) path_join(GetTargetWorkDir(), kClientKitName, clientKitDir, kPathSize);
    return clientKitDir;
}

const char* GetEATarget(void) {
    if (!eaTarget[0]) path_join(GetTargetBootstrapDir(), "trov_ea", eaTarget, kPathSize);
    return eaTarget;
}

const char* GetZelRootDir(void) {
    const char* value = getenv("ZEL_ROOT_PATH");
    return Empty(value) ? kDefaultZelRoot : value;
}

char* GetDUDEVorDir(void) {
    if (serverDir[0]) return serverDir;
    const char* value = getenv("DUDEVOR_HOME");
    if (value) {
        size_t n = strnlen(value, kPathSize - 2);
        memcpy(serverDir, value, n);
        serverDir[n] = '/';
        serverDir[n + 1] = '\0';
    } else {
        snprintf(serverDir, sizeof serverDir, "%s", kDefaultServerDir);
    }
    return serverDir;
}

char* GetSynDBToolDir(void) { return getenv("SYN_DB_TOOL_DIR"); }

char* GetProcessModulePath(char* path, int path_len) {
    char link[64];
    snprintf(link, sizeof link, "%s/%d/exe", "/proc", (int)getpid());
    ssize_t n = readlink(link, modulePath, sizeof modulePath - 1);
    if (n < 0) {
        int err = errno;
        ZEL_LOG(3, "Failed to locate process path: readlink() failed [%d][%s]\n", err,
                strerror(err));
        modulePath[0] = '\0';
        return nullptr;
    }
    modulePath[n] = '\0';
    ZEL_LOG(5, "sourcePath   = [%s]\n", link);
    ZEL_LOG(5, "resolvedPath = [%s]\n", modulePath);
    char* slash = strrchr(modulePath, '/');
    if (!slash) {
        ZEL_LOG(3, "Incorrect resolved path from readlink() : [%s]\n", modulePath);
        return nullptr;
    }
    *slash = '\0';
    ZEL_LOG(5, "resolvedPath = [%s]\n", modulePath);
    size_t len = strlen(modulePath);
    if (!path || path_len <= 0 || len >= (size_t)path_len) {
        ZEL_LOG(3, "Got Path Len is larger than input path buf len! failed !\n");
        return nullptr;
    }
    memcpy(path, modulePath, len + 1);
    return modulePath;
}

int mkpath(const char* path, int rpc) { return MakePath(path, rpc); }

int GetNonDedupRpsReadBufferSize(void) { return nonDudupRpsReadBufferSize; }

void SetNonDedupRpsReadBufferSize(int size) { nonDudupRpsReadBufferSize = size; }

}  // extern "C"

char* gettmpdir() {
    const char* value = getenv("TROV_CLN_HOME");
    // An empty value would make every path below it relative: use the
    // default instead.
    if (value) snprintf(tmpDir, sizeof tmpDir, "%s", Empty(value) ? kDefaultTmpDir : value);
    if (!IsDirectory(tmpDir) && mkpath(tmpDir, 0) != 0) {
        ZEL_LOG(0, "Failed to create directory: %s\n", tmpDir);
    }
    return tmpDir;
}

std::string GetLogResourceFile(const char* lang, bool server) {
    if (!lang) return "";
    std::string base = server ? std::string(GetDUDEVorDir())
                              : std::string(GetTargetWorkDir()) + "/" + kClientKitName;
    std::string file = base + "/nls/" + lang + "/linuxtrov.po";
    if (access(file.c_str(), R_OK) == 0) return file;
    ZEL_LOG(0, "[%s], Language resource not exist(%s).\n", __func__, file.c_str());
    return "";
}

std::string GetServerLang() {
    const char* name = "TROV_LANG";
    const char* value = getenv(name);
    if (!Empty(value)) {
        ZEL_LOG(0, "[%s], getenv(%s) success. Set Language to %s.\n", __func__, name, value);
        return value;
    }
    ZEL_LOG(0, "[%s], getenv(%s) failed. Set Language to default(C).\n", __func__, name);
    return "C";
}
