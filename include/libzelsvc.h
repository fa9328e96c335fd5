// Interface of the remote I/O client library libzelsvc.so (an outside
// component). The utility library loads it by name at run time with dlopen,
// resolves the factory CreateZelsvcClientImpl and uses the client only
// through the virtual operations below. Their order is the library's binary
// interface: never reorder, insert or remove an operation.
//
// Operations 9 to 65 carry one file, directory, stdio, extended-attribute,
// mount, uname or environment call each: same arguments in the same order
// (a 64-bit offset or length as one 64-bit argument), same result type and
// meaning as the local call. The error number of the last remote call comes
// from _errno(-1). FILE*, DIR* and descriptor values returned by the client
// are handles of the remote side: they are only ever passed back to it.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <string>

// Commands the remote side runs for ExecuteCmd.
enum ExecuteCmdType {
    RM_RF = 0,  // remove a tree (args: the path)
    DU_SB = 1,  // bytes used below a path, as "du -s --block-size=1" prints them
};

// Option kinds of ZelsvcClient::setopt; the value points to an int.
#define ZELSVC_OPT_READAHEAD 1  // read-ahead cache size in bytes, 0 = off
#define ZELSVC_OPT_WRITEBACK 2  // write-back cache size in bytes, 0 = off

// The symbol of the factory in libzelsvc.so.
#define ZELSVC_FACTORY_SYMBOL "CreateZelsvcClientImpl"
// The library's file name, as the loader looks it up.
#define ZELSVC_LIBRARY_NAME "libzelsvc.so"

class ZelsvcClient {
public:
    /* 1 */ virtual ~ZelsvcClient() {}
    /* 2 */ virtual std::string cookie() = 0;
    /* 3 */ virtual bool connected() = 0;
    /* 4 */ virtual int start() = 0;
    /* 5 */ virtual int setopt(int kind, void* value) = 0;
    /* 6 */ virtual int lasterror() = 0;
    /* 7 */ virtual int stop() = 0;
    /* 8 */ virtual int _errno(int seterrno) = 0;

    /* 9 */ virtual int open(const char* pathname, int flags, mode_t mode) = 0;
    /* 10 */ virtual int close(int fd) = 0;
    /* 11 */ virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    /* 12 */ virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    /* 13 */ virtual int64_t lseek(int fd, int64_t offset, int whence) = 0;
    /* 14 */ virtual ssize_t pread(int fd, void* buf, size_t count, int64_t offset) = 0;
    /* 15 */ virtual ssize_t pwrite(int fd, const void* buf, size_t count, int64_t offset) = 0;
    /* 16 */ virtual int mkdir(const char* pathname, mode_t mode) = 0;
    /* 17 */ virtual DIR* opendir(const char* name) = 0;
    /* 18 */ virtual int closedir(DIR* dirp) = 0;
    /* 19 */ virtual struct dirent* readdir(DIR* dirp) = 0;
    /* 20 */ virtual void seekdir(DIR* dirp, long loc) = 0;
    /* 21 */ virtual long telldir(DIR* dirp) = 0;
    /* 22 */ virtual int remove(const char* pathname) = 0;
    /* 23 */ virtual int rmdir(const char* pathname) = 0;
    /* 24 */ virtual int unlink(const char* pathname) = 0;
    /* 25 */ virtual int rename(const char* oldpath, const char* newpath) = 0;
    /* 26 */ virtual int access(const char* path, int mode) = 0;
    /* 27 */ virtual FILE* fopen(const char* path, const char* mode) = 0;
    /* 28 */ virtual FILE* fdopen(int fd, const char* mode) = 0;
    /* 29 */ virtual FILE* freopen(const char* path, const char* mode, FILE* stream) = 0;
    /* 30 */ virtual int fclose(FILE* fp) = 0;
    /* 31 */ virtual int fflush(FILE* stream) = 0;
    /* 32 */ virtual int fseek(FILE* stream, long offset, int whence) = 0;
    /* 33 */ virtual long ftell(FILE* stream) = 0;
    /* 34 */ virtual size_t fread(void* ptr, size_t size, size_t nmemb, FILE* stream) = 0;
    /* 35 */ virtual size_t fwrite(const void* ptr, size_t size, size_t nmemb, FILE* stream) = 0;
    /* 36 */ virtual void clearerr(FILE* stream) = 0;
    /* 37 */ virtual int feof(FILE* stream) = 0;
    /* 38 */ virtual int ferror(FILE* stream) = 0;
    /* 39 */ virtual int fileno(FILE* stream) = 0;
    /* 40 */ virtual int fseeko(FILE* stream, int64_t offset, int whence) = 0;
    /* 41 */ virtual int64_t ftello(FILE* stream) = 0;
    /* 42 */ virtual int stat(const char* path, struct stat* buf) = 0;
    /* 43 */ virtual int fstat(int fd, struct stat* buf) = 0;
    /* 44 */ virtual int lstat(const char* path, struct stat* buf) = 0;
    /* 45 */ virtual int statvfs(const char* path, struct statvfs* buf) = 0;
    /* 46 */ virtual int fstatvfs(int fd, struct statvfs* buf) = 0;
    /* 47 */ virtual int truncate(const char* path, int64_t length) = 0;
    /* 48 */ virtual int ftruncate(int fd, int64_t length) = 0;
    /* 49 */ virtual ssize_t getxattr(const char* path, const char* name, void* value,
                                      size_t size) = 0;
    /* 50 */ virtual ssize_t lgetxattr(const char* path, const char* name, void* value,
                                       size_t size) = 0;
    /* 51 */ virtual ssize_t fgetxattr(int filedes, const char* name, void* value,
                                       size_t size) = 0;
    /* 52 */ virtual int setxattr(const char* path, const char* name, const void* value,
                                  size_t size, int flags) = 0;
    /* 53 */ virtual int lsetxattr(const char* path, const char* name, const void* value,
                                   size_t size, int flags) = 0;
    /* 54 */ virtual int fsetxattr(int filedes, const char* name, const void* value, size_t size,
                                   int flags) = 0;
    /* 55 */ virtual int chmod(const char* path, mode_t mode) = 0;
    // arg points to the command's argument (for a lock: a struct flock of
    // the 64-bit-offset form) of arg_size bytes, carried there and back.
    /* 56 */ virtual int fcntl(int fd, int cmd, void* arg, int arg_size) = 0;
    /* 57 */ virtual void sync() = 0;
    /* 58 */ virtual int fsync(int fd) = 0;
    /* 59 */ virtual int fdatasync(int fd) = 0;
    /* 60 */ virtual int mount(const char* source, const char* target, const char* filesystemtype,
                               unsigned long mountflags, const void* data) = 0;
    /* 61 */ virtual int umount(const char* target, int flags) = 0;
    /* 62 */ virtual int uname(struct utsname* buf) = 0;
    /* 63 */ virtual int setenv(const char* name, const char* value, int overwrite) = 0;
    /* 64 */ virtual int unsetenv(const char* name) = 0;
    /* 65 */ virtual char* getenv(const char* name) = 0;

    // The session-location mount of the remote side, with the arguments and
    // result codes of the local MountSessionLocation.
    /* 66 */ virtual int MountSessionLocation(const char* sessLocation,
                                              const char* sessLocationUserName,
                                              const char* sessLocationPasswd, char* newMountPoint,
                                              bool& realMountFlag, const char* recoveryPoint,
                                              bool isRpsShare, int sessLocationType) = 0;
    /* 67 */ virtual int UmountSessionLocation(const char* mountPoint) = 0;
    // 0 when the command ran; for DU_SB output receives "<bytes>\t<path>\n".
    /* 68 */ virtual int ExecuteCmd(ExecuteCmdType type, const char* args, std::string& output) = 0;
};

// The factory: a new client for the server at remote:port, or null.
typedef ZelsvcClient* (*CreateZelsvcClientFunc)(const char* remote, int port, const char* node,
                                                const char* job, const char* server,
                                                const char* token);
