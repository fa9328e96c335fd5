// The remote I/O back-end: while its switch is on, the calls that touch the
// backup destination go to one client object of libzelsvc.so, which carries
// them to a remote I/O server, instead of the local kernel.
//
// Every routed call site follows one pattern and tests the switch afresh at
// each call:
//
//     int fd = zelsvc_enabled() ? _cswrap_open(ZELSVC_AT, path, flags, mode)
//                               : open(path, flags, mode);
//     int err = zelsvc_enabled() ? _cswrap__errno(ZELSVC_AT, -1) : errno;
//
// With the switch on and no usable connection every wrapper fails at once
// with its failure value (-1, null, 0 for fread/fwrite, nothing for void);
// nothing falls back to the local file system. The wrappers never set the
// local errno: the remote error number comes from _cswrap__errno.
//
// libzelsvc.so is found by the dynamic loader (LD_LIBRARY_PATH, the calling
// object's run path, the system directories) when the back-end is first
// switched on.
//
// All names here are exported with their parameter types in their symbol
// names (C++ linkage).
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <string>

#include "libzelsvc.h"
#include "zel_export.h"

// The three trace arguments every wrapper takes first: the caller's source
// line, source file and function.
#define ZELSVC_AT __LINE__, __FILE__, __func__

// --- Back-end control -------------------------------------------------------

// The switch.
ZEL_API bool zelsvc_enabled();
// Switches the back-end on and connects a new client (replacing an earlier
// one). Returns the connection's cookie in a process-wide buffer of 48 bytes
// (overwritten by the next call), or null on failure; the switch stays on
// after a failure, so routed calls fail instead of going local. A non-null
// token marks a reconnection and is handed to the client unchanged.
ZEL_API const char* zelsvc_enable(const char* remote, int port, const char* node, const char* job,
                                  const char* server, const char* token);
// Loads libzelsvc.so and resolves its factory, each once per process.
ZEL_API bool zelsvc_initlib();
// The current client, or null.
ZEL_API const void* zelsvc_clientobj();
// Switches the back-end off and deletes the client.
ZEL_API void zelsvc_disable();
// True when a client exists and says it is connected.
ZEL_API bool zelsvc_connected();
// Sets the client's read-ahead (write-back) cache size in bytes, 0 = off;
// only logs when there is no connection.
ZEL_API void zelsvc_readahead(int size);
ZEL_API void zelsvc_writeback(int size);
// Copies a local file or directory tree to the remote path (to another local
// path while the switch is off). True when everything was copied; stops at
// the first failure (logged). Each file goes to a new name beside its target
// and is renamed over it: what was at the target is never opened or written.
// Only directories of the copy's own are used (new ones get mode 0755).
ZEL_API bool zelsvc_dup(const char* l, const char* r);

// Holds the back-end's process-wide lock for its lifetime; at its end a
// client that is no longer connected is deleted (the switch stays on). Every
// wrapper holds one around its client call. Never call a wrapper while
// holding one: the lock is not recursive.
class ZEL_API InvokeHook {
public:
    InvokeHook();
    ~InvokeHook();
    InvokeHook(const InvokeHook&) = delete;
    InvokeHook& operator=(const InvokeHook&) = delete;
};

// The connection test and trace line of every wrapper: false (logged at
// level 0) when there is no usable connection.
ZEL_API bool _rpctrace(const int dbgln, const char* dbgfile, const char* dbgfunc,
                       const char* targetFunc);

// --- Wrappers: (line, file, function) followed by the wrapped call's own
// arguments -----------------------------------------------------------------

// The error number of the last remote call (pass -1); -1 without a usable
// connection.
ZEL_API int _cswrap__errno(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           int seterrno);

ZEL_API int _cswrap_open(const int dbgln, const char* dbgfile, const char* dbgfunc,
                         const char* pathname, int flags, mode_t mode);
ZEL_API int _cswrap_close(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd);
ZEL_API ssize_t _cswrap_read(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                             void* buf, size_t count);
ZEL_API ssize_t _cswrap_write(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                              const void* buf, size_t count);
ZEL_API off_t _cswrap_lseek(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                            off_t offset, int whence);
ZEL_API ssize_t _cswrap_pread(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                              void* buf, size_t count, off_t offset);
ZEL_API ssize_t _cswrap_pwrite(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                               const void* buf, size_t count, off_t offset);
ZEL_API int _cswrap_mkdir(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* pathname, mode_t mode);
ZEL_API DIR* _cswrap_opendir(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             const char* name);
ZEL_API int _cswrap_closedir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp);
ZEL_API struct dirent* _cswrap_readdir(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                       DIR* dirp);
ZEL_API void _cswrap_seekdir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp,
                             long loc);
ZEL_API long _cswrap_telldir(const int dbgln, const char* dbgfile, const char* dbgfunc, DIR* dirp);
ZEL_API int _cswrap_remove(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* pathname);
ZEL_API int _cswrap_rmdir(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* pathname);
ZEL_API int _cswrap_unlink(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* pathname);
ZEL_API int _cswrap_rename(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* oldpath, const char* newpath);
ZEL_API int _cswrap_access(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* path, int mode);
ZEL_API FILE* _cswrap_fopen(const int dbgln, const char* dbgfile, const char* dbgfunc,
                            const char* path, const char* mode);
ZEL_API FILE* _cswrap_fdopen(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                             const char* mode);
ZEL_API FILE* _cswrap_freopen(const int dbgln, const char* dbgfile, const char* dbgfunc,
                              const char* path, const char* mode, FILE* stream);
ZEL_API int _cswrap_fclose(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* fp);
ZEL_API int _cswrap_fflush(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           FILE* stream);
ZEL_API int _cswrap_fseek(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream,
                          long offset, int whence);
ZEL_API long _cswrap_ftell(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           FILE* stream);
ZEL_API size_t _cswrap_fread(const int dbgln, const char* dbgfile, const char* dbgfunc, void* ptr,
                             size_t size, size_t nmemb, FILE* stream);
ZEL_API size_t _cswrap_fwrite(const int dbgln, const char* dbgfile, const char* dbgfunc,
                              const void* ptr, size_t size, size_t nmemb, FILE* stream);
ZEL_API void _cswrap_clearerr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                              FILE* stream);
ZEL_API int _cswrap_feof(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream);
ZEL_API int _cswrap_ferror(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           FILE* stream);
ZEL_API int _cswrap_fileno(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           FILE* stream);
ZEL_API int _cswrap_fseeko(const int dbgln, const char* dbgfile, const char* dbgfunc, FILE* stream,
                           off_t offset, int whence);
ZEL_API off_t _cswrap_ftello(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             FILE* stream);
ZEL_API int _cswrap_stat(const int dbgln, const char* dbgfile, const char* dbgfunc,
                         const char* path, struct stat* buf);
ZEL_API int _cswrap_fstat(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                          struct stat* buf);
ZEL_API int _cswrap_lstat(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* path, struct stat* buf);
ZEL_API int _cswrap_statvfs(const int dbgln, const char* dbgfile, const char* dbgfunc,
                            const char* path, struct statvfs* buf);
ZEL_API int _cswrap_fstatvfs(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                             struct statvfs* buf);
ZEL_API int _cswrap_truncate(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             const char* path, off_t length);
ZEL_API int _cswrap_ftruncate(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                              off_t length);
ZEL_API ssize_t _cswrap_getxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                 const char* path, const char* name, void* value, size_t size);
ZEL_API ssize_t _cswrap_lgetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                  const char* path, const char* name, void* value, size_t size);
ZEL_API ssize_t _cswrap_fgetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                  int filedes, const char* name, void* value, size_t size);
ZEL_API int _cswrap_setxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             const char* path, const char* name, const void* value, size_t size,
                             int flags);
ZEL_API int _cswrap_lsetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                              const char* path, const char* name, const void* value, size_t size,
                              int flags);
ZEL_API int _cswrap_fsetxattr(const int dbgln, const char* dbgfile, const char* dbgfunc,
                              int filedes, const char* name, const void* value, size_t size,
                              int flags);
ZEL_API int _cswrap_chmod(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* path, mode_t mode);
// arg points to the command's argument of arg_size bytes (for the lock
// commands a struct flock), carried to the remote side and back.
ZEL_API int _cswrap_fcntl(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd,
                          int cmd, void* arg, int arg_size);
ZEL_API void _cswrap_sync(const int dbgln, const char* dbgfile, const char* dbgfunc);
ZEL_API int _cswrap_fsync(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd);
ZEL_API int _cswrap_fdatasync(const int dbgln, const char* dbgfile, const char* dbgfunc, int fd);
ZEL_API int _cswrap_mount(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          const char* source, const char* target, const char* filesystemtype,
                          unsigned long mountflags, const void* data);
ZEL_API int _cswrap_umount(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* target, int flags);
ZEL_API int _cswrap_uname(const int dbgln, const char* dbgfile, const char* dbgfunc,
                          struct utsname* buf);
ZEL_API int _cswrap_setenv(const int dbgln, const char* dbgfile, const char* dbgfunc,
                           const char* name, const char* value, int overwrite);
ZEL_API int _cswrap_unsetenv(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             const char* name);
ZEL_API char* _cswrap_getenv(const int dbgln, const char* dbgfile, const char* dbgfunc,
                             const char* name);

// The remote twins of the session-location mount (same arguments and result
// codes as the local functions).
ZEL_API int _cswrap_MountSessionLocation(const int dbgln, const char* dbgfile, const char* dbgfunc,
                                         const char* sessLocation,
                                         const char* sessLocationUserName,
                                         const char* sessLocationPasswd, char* newMountPoint,
                                         bool& realMountFlag, const char* recoveryPoint,
                                         bool isRpsShare, int sessLocationType);
ZEL_API int _cswrap_UmountSessionLocation(const int dbgln, const char* dbgfile,
                                          const char* dbgfunc, const char* mountPoint);
// Runs one of the remote side's commands; for DU_SB with a path, output
// receives the bytes used below it, number first (read it with atoll).
ZEL_API int _cswrap_ExecuteCmd(const int dbgln, const char* dbgfile, const char* dbgfunc,
                               ExecuteCmdType type, const char* args, std::string& output);
