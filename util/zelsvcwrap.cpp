// The remote I/O wrappers: each carries one call to the back-end's client
// under the back-end's lock, or fails at once with the call's failure value
// when there is no usable connection.

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "zellog.h"
#include "zelsvc.h"
#include "zelsvc_internal.h"

namespace {

void LogNotReady(int ln, const char* file, const char* func, const char* name) {
    ZEL_LOG(0, "[RPC %4d:%s %s] RPC connection broken or not ready while invoking %s!\n", ln,
            file ? file : "", func ? func : "", name);
}

// The pattern of every wrapper: connection test and trace, the lock, the
// call. Another thread's guard may have dropped the client between the test
// and the lock: the client is looked up again under the lock.
template <typename R, typename Op>
R Carry(int ln, const char* file, const char* func, const char* name, R failure, Op op) {
    if (!_rpctrace(ln, file, func, name)) return failure;
    InvokeHook guard;
    ZelsvcClient* client = zelsvc_client_locked();
    if (!client) {
        LogNotReady(ln, file, func, name);
        return failure;
    }
    return op(*client);
}

template <typename Op>
void CarryVoid(int ln, const char* file, const char* func, const char* name, Op op) {
    if (!_rpctrace(ln, file, func, name)) return;
    InvokeHook guard;
    ZelsvcClient* client = zelsvc_client_locked();
    if (!client) {
        LogNotReady(ln, file, func, name);
        return;
    }
    op(*client);
}

}  // namespace

bool _rpctrace(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* targetFunc) {
    if (!zelsvc_connected()) {
        LogNotReady(dbgln, dbgfile, dbgfunc, targetFunc);
        return false;
    }
    ZEL_LOG(5, "[RPC %4d:%s %s] INFO: invoking rpc %s.\n", dbgln, dbgfile ? dbgfile : "",
            dbgfunc ? dbgfunc : "", targetFunc);
    return true;
}

#define AT dbgln, dbgfile, dbgfunc

int _cswrap__errno(const int dbgln, const char* dbgfile, const char* dbgfunc, int seterrno) {
    return Carry(AT, "_errno", -1, [&](ZelsvcClient& c) { return c._errno(seterrno); });
}

int _cswrap_open(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* pathname,
                 int flags, mode_t mode) {
    return Carry(AT, "open", -1, [&](ZelsvcClient& c) { return c.open(pathname, flags, mode); });
}

int _cswrap_close(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd) {
    return Carry(AT, "close", -1, [&](ZelsvcClient& c) { return c.close(fd); });
}

ssize_t _cswrap_read(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd, void* buf,
                     size_t count) {
    return Carry(AT, "read", (ssize_t)-1, [&](ZelsvcClient& c) { return c.read(fd, buf, count); });
}

ssize_t _cswrap_write(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                      const void* buf, size_t count) {
    return Carry(AT, "write", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.write(fd, buf, count); });
}

off_t _cswrap_lseek(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                    off_t offset, int whence) {
    return Carry(AT, "lseek", (off_t)-1,
                 [&](ZelsvcClient& c) { return (off_t)c.lseek(fd, offset, whence); });
}

ssize_t _cswrap_pread(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                      void* buf, size_t count, off_t offset) {
    return Carry(AT, "pread", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.pread(fd, buf, count, offset); });
}

ssize_t _cswrap_pwrite(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                       const void* buf, size_t count, off_t offset) {
    return Carry(AT, "pwrite", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.pwrite(fd, buf, count, offset); });
}

int _cswrap_mkdir(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* pathname,
                  mode_t mode) {
    return Carry(AT, "mkdir", -1, [&](ZelsvcClient& c) { return c.mkdir(pathname, mode); });
}

DIR* _cswrap_opendir(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* name) {
    return Carry(AT, "opendir", (DIR*)nullptr, [&](ZelsvcClient& c) { return c.opendir(name); });
}

int _cswrap_closedir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp) {
    return Carry(AT, "closedir", -1, [&](ZelsvcClient& c) { return c.closedir(dirp); });
}

struct dirent* _cswrap_readdir(const int dbgln, const char* dbgfile, const char* dbgfunc,
                               DIR* dirp) {
    return Carry(AT, "readdir", (struct dirent*)nullptr,
                 [&](ZelsvcClient& c) { return c.readdir(dirp); });
}

void _cswrap_seekdir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp,
                     long loc) {
    CarryVoid(AT, "seekdir", [&](ZelsvcClient& c) { c.seekdir(dirp, loc); });
}

long _cswrap_telldir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp) {
    return Carry(AT, "telldir", -1L, [&](ZelsvcClient& c) { return c.telldir(dirp); });
}

int _cswrap_remove(const int dbgln, const char* dbgfile, const char* dbgfunc,
                   const char* pathname) {
    return Carry(AT, "remove", -1, [&](ZelsvcClient& c) { return c.remove(pathname); });
}

int _cswrap_rmdir(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* pathname) {
    return Carry(AT, "rmdir", -1, [&](ZelsvcClient& c) { return c.rmdir(pathname); });
}

int _cswrap_unlink(const int dbgln, const char* dbgfile, const char* dbgfunc,
                   const char* pathname) {
    return Carry(AT, "unlink", -1, [&](ZelsvcClient& c) { return c.unlink(pathname); });
}

int _cswrap_rename(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* oldpath,
                   const char* newpath) {
    return Carry(AT, "rename", -1, [&](ZelsvcClient& c) { return c.rename(oldpath, newpath); });
}

int _cswrap_access(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                   int mode) {
    return Carry(AT, "access", -1, [&](ZelsvcClient& c) { return c.access(path, mode); });
}

FILE* _cswrap_fopen(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                    const char* mode) {
    return Carry(AT, "fopen", (FILE*)nullptr, [&](ZelsvcClient& c) { return c.fopen(path, mode); });
}

FILE* _cswrap_fdopen(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                     const char* mode) {
    return Carry(AT, "fdopen", (FILE*)nullptr, [&](ZelsvcClient& c) { return c.fdopen(fd, mode); });
}

FILE* _cswrap_freopen(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                      const char* mode, FILE* stream) {
    return Carry(AT, "freopen", (FILE*)nullptr,
                 [&](ZelsvcClient& c) { return c.freopen(path, mode, stream); });
}

int _cswrap_fclose(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* fp) {
    return Carry(AT, "fclose", -1, [&](ZelsvcClient& c) { return c.fclose(fp); });
}

int _cswrap_fflush(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "fflush", -1, [&](ZelsvcClient& c) { return c.fflush(stream); });
}

int _cswrap_fseek(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream,
                  long offset, int whence) {
    return Carry(AT, "fseek", -1, [&](ZelsvcClient& c) { return c.fseek(stream, offset, whence); });
}

long _cswrap_ftell(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "ftell", -1L, [&](ZelsvcClient& c) { return c.ftell(stream); });
}

size_t _cswrap_fread(const int dbgln, const char* dbgfile, const char* dbgfunc, void* ptr,
                     size_t size, size_t nmemb, FILE* stream) {
    return Carry(AT, "fread", (size_t)0,
                 [&](ZelsvcClient& c) { return c.fread(ptr, size, nmemb, stream); });
}

size_t _cswrap_fwrite(const int dbgln, const char* dbgfile, const char* dbgfunc, const void* ptr,
                      size_t size, size_t nmemb, FILE* stream) {
    return Carry(AT, "fwrite", (size_t)0,
                 [&](ZelsvcClient& c) { return c.fwrite(ptr, size, nmemb, stream); });
}

void _cswrap_clearerr(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    CarryVoid(AT, "clearerr", [&](ZelsvcClient& c) { c.clearerr(stream); });
}

int _cswrap_feof(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "feof", -1, [&](ZelsvcClient& c) { return c.feof(stream); });
}

int _cswrap_ferror(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "ferror", -1, [&](ZelsvcClient& c) { return c.ferror(stream); });
}

int _cswrap_fileno(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "fileno", -1, [&](ZelsvcClient& c) { return c.fileno(stream); });
}

int _cswrap_fseeko(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream,
                   off_t offset, int whence) {
    return Carry(AT, "fseeko", -1,
                 [&](ZelsvcClient& c) { return c.fseeko(stream, offset, whence); });
}

off_t _cswrap_ftello(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream) {
    return Carry(AT, "ftello", (off_t)-1, [&](ZelsvcClient& c) { return (off_t)c.ftello(stream); });
}

int _cswrap_stat(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                 struct stat* buf) {
    return Carry(AT, "stat", -1, [&](ZelsvcClient& c) { return c.stat(path, buf); });
}

int _cswrap_fstat(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                  struct stat* buf) {
    return Carry(AT, "fstat", -1, [&](ZelsvcClient& c) { return c.fstat(fd, buf); });
}

int _cswrap_lstat(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                  struct stat* buf) {
    return Carry(AT, "lstat", -1, [&](ZelsvcClient& c) { return c.lstat(path, buf); });
}

int _cswrap_statvfs(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                    struct statvfs* buf) {
    return Carry(AT, "statvfs", -1, [&](ZelsvcClient& c) { return c.statvfs(path, buf); });
}

int _cswrap_fstatvfs(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                     struct statvfs* buf) {
    return Carry(AT, "fstatvfs", -1, [&](ZelsvcClient& c) { return c.fstatvfs(fd, buf); });
}

int _cswrap_truncate(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                     off_t length) {
    return Carry(AT, "truncate", -1, [&](ZelsvcClient& c) { return c.truncate(path, length); });
}

int _cswrap_ftruncate(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                      off_t length) {
    return Carry(AT, "ftruncate", -1, [&](ZelsvcClient& c) { return c.ftruncate(fd, length); });
}

ssize_t _cswrap_getxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                         const char* path, const char* name, void* value, size_t size) {
    return Carry(AT, "getxattr", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.getxattr(path, name, value, size); });
}

ssize_t _cswrap_lgetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* path, const char* name, void* value, size_t size) {
    return Carry(AT, "lgetxattr", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.lgetxattr(path, name, value, size); });
}

ssize_t _cswrap_fgetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc, int filedes,
                          const char* name, void* value, size_t size) {
    return Carry(AT, "fgetxattr", (ssize_t)-1,
                 [&](ZelsvcClient& c) { return c.fgetxattr(filedes, name, value, size); });
}

int _cswrap_setxattr(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                     const char* name, const void* value, size_t size, int flags) {
    return Carry(AT, "setxattr", -1,
                 [&](ZelsvcClient& c) { return c.setxattr(path, name, value, size, flags); });
}

int _cswrap_lsetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                      const char* name, const void* value, size_t size, int flags) {
    return Carry(AT, "lsetxattr", -1,
                 [&](ZelsvcClient& c) { return c.lsetxattr(path, name, value, size, flags); });
}

int _cswrap_fsetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc, int filedes,
                      const char* name, const void* value, size_t size, int flags) {
    return Carry(AT, "fsetxattr", -1,
                 [&](ZelsvcClient& c) { return c.fsetxattr(filedes, name, value, size, flags); });
}

int _cswrap_chmod(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* path,
                  mode_t mode) {
    return Carry(AT, "chmod", -1, [&](ZelsvcClient& c) { return c.chmod(path, mode); });
}

int _cswrap_fcntl(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd, int cmd,
                  void* arg, int arg_size) {
    return Carry(AT, "fcntl", -1, [&](ZelsvcClient& c) { return c.fcntl(fd, cmd, arg, arg_size); });
}

void _cswrap_sync(const int dbgln, const char* dbgfile, const char* dbgfunc) {
    CarryVoid(AT, "sync", [&](ZelsvcClient& c) { c.sync(); });
}

int _cswrap_fsync(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd) {
    return Carry(AT, "fsync", -1, [&](ZelsvcClient& c) { return c.fsync(fd); });
}

int _cswrap_fdatasync(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd) {
    return Carry(AT, "fdatasync", -1, [&](ZelsvcClient& c) { return c.fdatasync(fd); });
}

int _cswrap_mount(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* source,
                  const char* target, const char* filesystemtype, unsigned long mountflags,
                  const void* data) {
    return Carry(AT, "mount", -1, [&](ZelsvcClient& c) {
        return c.mount(source, target, filesystemtype, mountflags, data);
    });
}

int _cswrap_umount(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* target,
                   int flags) {
    return Carry(AT, "umount", -1, [&](ZelsvcClient& c) { return c.umount(target, flags); });
}

int _cswrap_uname(const int dbgln, const char* dbgfile, const char* dbgfunc, struct utsname* buf) {
    return Carry(AT, "uname", -1, [&](ZelsvcClient& c) { return c.uname(buf); });
}

int _cswrap_setenv(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* name,
                   const char* value, int overwrite) {
    return Carry(AT, "setenv", -1,
                 [&](ZelsvcClient& c) { return c.setenv(name, value, overwrite); });
}

int _cswrap_unsetenv(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* name) {
    return Carry(AT, "unsetenv", -1, [&](ZelsvcClient& c) { return c.unsetenv(name); });
}

char* _cswrap_getenv(const int dbgln, const char* dbgfile, const char* dbgfunc, const char* name) {
    return Carry(AT, "getenv", (char*)nullptr, [&](ZelsvcClient& c) { return c.getenv(name); });
}

int _cswrap_MountSessionLocation(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                 const char* sessLocation, const char* sessLocationUserName,
                                 const char* sessLocationPasswd, char* newMountPoint,
                                 bool& realMountFlag, const char* recoveryPoint, bool isRpsShare,
                                 int sessLocationType) {
    return Carry(AT, "MountSessionLocation", -1, [&](ZelsvcClient& c) {
        return c.MountSessionLocation(sessLocation, sessLocationUserName, sessLocationPasswd,
                                      newMountPoint, realMountFlag, recoveryPoint, isRpsShare,
                                      sessLocationType);
    });
}

int _cswrap_UmountSessionLocation(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                  const char* mountPoint) {
    return Carry(AT, "UmountSessionLocation", -1,
                 [&](ZelsvcClient& c) { return c.UmountSessionLocation(mountPoint); });
}

int _cswrap_ExecuteCmd(const int dbgln, const char* dbgfile, const char* dbgfunc,
                       ExecuteCmdType type, const char* args, std::string& output) {
    return Carry(AT, "ExecuteCmd", -1,
                 [&](ZelsvcClient& c) { return c.ExecuteCmd(type, args, output); });
}
