// The stand-in client: carries every operation out on this machine's file
// system below its root directory, which plays the remote side.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libzelsvc.h"
#include "settings.h"

namespace zelsvc_standin {

// Writes lines to the journal file named by its path; the factory builds one from the settings to
// record each create request, and each client keeps its own as journal_.
class Journal {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    void Write(const std::string& line) const;

private:
    std::string path_;
};

// Implements every ZelsvcClient operation; descriptors, streams and directory handles it gives out
// are its own values, resolved through fds_, streams_ and dirs_, so they only mean something when
// handed back to the same client.
class StandinClient : public ZelsvcClient {
public:
    // The factory passes the port unchanged and a cookie that is either the configured one or one
    // it generated.
    StandinClient(Settings settings, std::string remote, int port, std::string cookie);
    ~StandinClient() override;

    std::string cookie() override;
    bool connected() override;
    int start() override;
    int setopt(int kind, void* value) override;
    int lasterror() override;
    int stop() override;
    int _errno(int seterrno) override;

    int open(const char* pathname, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    int64_t lseek(int fd, int64_t offset, int whence) override;
    ssize_t pread(int fd, void* buf, size_t count, int64_t offset) override;
    ssize_t pwrite(int fd, const void* buf, size_t count, int64_t offset) override;
    int mkdir(const char* pathname, mode_t mode) override;
    DIR* opendir(const char* name) override;
    int closedir(DIR* dirp) override;
    struct dirent* readdir(DIR* dirp) override;
    void seekdir(DIR* dirp, long loc) override;
    long telldir(DIR* dirp) override;
    int remove(const char* pathname) override;
    int rmdir(const char* pathname) override;
    int unlink(const char* pathname) override;
    int rename(const char* oldpath, const char* newpath) override;
    int access(const char* path, int mode) override;
    FILE* fopen(const char* path, const char* mode) override;
    FILE* fdopen(int fd, const char* mode) override;
    FILE* freopen(const char* path, const char* mode, FILE* stream) override;
    int fclose(FILE* fp) override;
    int fflush(FILE* stream) override;
    int fseek(FILE* stream, long offset, int whence) override;
    long ftell(FILE* stream) override;
    size_t fread(void* ptr, size_t size, size_t nmemb, FILE* stream) override;
    size_t fwrite(const void* ptr, size_t size, size_t nmemb, FILE* stream) override;
    void clearerr(FILE* stream) override;
    int feof(FILE* stream) override;
    int ferror(FILE* stream) override;
    int fileno(FILE* stream) override;
    int fseeko(FILE* stream, int64_t offset, int whence) override;
    int64_t ftello(FILE* stream) override;
    int stat(const char* path, struct stat* buf) override;
    int fstat(int fd, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override;
    int statvfs(const char* path, struct statvfs* buf) override;
    int fstatvfs(int fd, struct statvfs* buf) override;
    int truncate(const char* path, int64_t length) override;
    int ftruncate(int fd, int64_t length) override;
    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override;
    ssize_t fgetxattr(int filedes, const char* name, void* value, size_t size) override;
    int setxattr(const char* path, const char* name, const void* value, size_t size,
                 int flags) override;
    int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                  int flags) override;
    int fsetxattr(int filedes, const char* name, const void* value, size_t size,
                  int flags) override;
    int chmod(const char* path, mode_t mode) override;
    int fcntl(int fd, int cmd, void* arg, int arg_size) override;
    void sync() override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int mount(const char* source, const char* target, const char* filesystemtype,
              unsigned long mountflags, const void* data) override;
    int umount(const char* target, int flags) override;
    int uname(struct utsname* buf) override;
    int setenv(const char* name, const char* value, int overwrite) override;
    int unsetenv(const char* name) override;
    char* getenv(const char* name) override;
    int MountSessionLocation(const char* sessLocation, const char* sessLocationUserName,
                             const char* sessLocationPasswd, char* newMountPoint,
                             bool& realMountFlag, const char* recoveryPoint, bool isRpsShare,
                             int sessLocationType) override;
    int UmountSessionLocation(const char* mountPoint) override;
    int ExecuteCmd(ExecuteCmdType type, const char* args, std::string& output) override;

private:
    // Per-handle records for open streams and directories, owned by streams_ and dirs_.
    struct Stream;
    struct Dir;

    // Runs one operation: connection state, injected failures, journal.
    template <typename R, typename F>
    R Call(const char* op, const std::string& detail, R failure, F body);
    // Same pattern for operations without a result, such as sync and seekdir.
    template <typename F>
    void CallVoid(const char* op, const std::string& detail, F body);
    // Returns whether the named operation may run, and fills breakAfter as a second result for the
    // caller.
    bool Admit(const char* op, const std::string& detail, bool* breakAfter);
    void Break();

    // The local path of a remote path; false (EACCES) when it would leave
    // the root.
    bool Map(const char* remote, std::string& local);
    // Looks a remote descriptor up in fds_ to get the local one it stands for.
    int RealFd(int remoteFd);
    // Records a local descriptor in fds_ under a new remote number taken from nextFd_, which
    // starts at 7000.
    int AddFd(int realFd);
    // FindStream and FindDir turn a handle back into its record through streams_ and dirs_.
    Stream* FindStream(FILE* handle);
    Dir* FindDir(DIR* handle);
    // Registers a local stream in streams_ and returns the handle callers pass to the stream
    // operations.
    FILE* AddStream(FILE* real);
    // Closes the descriptor that fileno handed out for a stream.
    void ForgetStreamFd(Stream* s);
    // Records errno of a failed call as the remote error number.
    void SaveErrno() { lastErrno_ = errno; }

    // Moved in by the factory after it has loaded the settings.
    Settings settings_;
    Journal journal_;
    std::string remote_;
    int port_;
    std::string cookie_;
    // Starts false, so a new client begins disconnected.
    bool connected_ = false;
    int lastError_ = 0;
    // Holds the errno that SaveErrno captured from the last failed local call, kept apart from
    // lastError_.
    int lastErrno_ = 0;
    long calls_ = 0;
    // Atomic, unlike the other counters such as calls_.
    std::atomic<int> inFlight_{0};
    int nextFd_ = 7000;
    std::map<int, int> fds_;  // remote descriptor -> local descriptor
    // Each Stream is owned by its unique_ptr and keyed by its own address, so a lookup by pointer
    // finds it and erasing the entry frees the record.
    std::map<Stream*, std::unique_ptr<Stream>> streams_;
    // Same ownership scheme for directory records.
    std::map<Dir*, std::unique_ptr<Dir>> dirs_;
    std::map<std::string, std::string> environment_;
};

}  // namespace zelsvc_standin
