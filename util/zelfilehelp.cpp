// File and directory helpers: full reads and writes (locally or through the
// remote I/O back-end), file properties, listings.

#include "zelfilehelp.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelsvc.h"

namespace {

constexpr int kWaitMs = 1000;        // longest wait for input on a local descriptor
constexpr int kRemoteRetryMs = 10;   // pause before retrying a remote EAGAIN
// Created-file and directory modes, both further reduced by the process umask.
constexpr mode_t kEmptyFileMode = 0640;
constexpr mode_t kDirMode = 0755;

// Set by set_job_down_flag; while nonzero, readn gives up on any error, even EINTR or EAGAIN.
int g_job_down_flag = 0;
// One pattern for the whole process, shared by FileFilter and GetFilteredFileList; it stays set
// after a listing.
std::string g_filterPattern;

// Evaluated on every read or write attempt, not once per call.
bool Routed(int rpc) { return rpc && zelsvc_enabled(); }

int LastErrno(bool remote, int localErrno) {
    return remote ? _cswrap__errno(ZELSVC_AT, -1) : localErrno;
}

// A descriptor without data yet: wait until it is readable (or a while) so
// the retry does not spin.
void WaitForInput(int fd, bool remote) {
    if (remote) {
        usleep(kRemoteRetryMs * 1000);
        return;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // The poll result is ignored; the caller retries either way.
    poll(&p, 1, kWaitMs);
}

struct FileStatus {
    bool ok = false;
    struct stat st = {};
};

FileStatus StatPath(const char* file, bool remote, bool followLinks) {
    FileStatus fs;
    int rc;
    if (followLinks) {
        rc = remote ? _cswrap_stat(ZELSVC_AT, file, &fs.st) : stat(file, &fs.st);
    } else {
        rc = remote ? _cswrap_lstat(ZELSVC_AT, file, &fs.st) : lstat(file, &fs.st);
    }
    fs.ok = rc == 0;
    return fs;
}

// A property not asked for holds trivially; e.g. iprop = FILE_REGULAR | FILE_READABLE checks only
// those two.
bool Holds(unsigned long iprop, unsigned long property, bool value) {
    return !(iprop & property) || value;
}

}  // namespace

extern "C" {

// Returns the bytes read, fewer than n only when a read returns 0; -1 on error even after part of
// the data arrived. E.g. n = 100 with reads of 60 then 0 returns 60.
ssize_t readn(int fd, void* vptr, ssize_t n, int rpc) {
    if (n < 0) return -1;
    char* pos = static_cast<char*>(vptr);
    size_t left = (size_t)n;
    while (left > 0) {
        bool remote = Routed(rpc);
        ssize_t got = remote ? _cswrap_read(ZELSVC_AT, fd, pos, left) : read(fd, pos, left);
        if (got > 0) {
            pos += got;
            left -= (size_t)got;
            continue;
        }
        if (got == 0) break;
        // The local errno is captured before any later call can change it.
        int err = LastErrno(remote, errno);
        if (g_job_down_flag) return -1;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            WaitForInput(fd, remote);
            continue;
        }
        return -1;
    }
    return n - (ssize_t)left;
}

// A write returning 0 ends the loop with a short count; EINTR retries, and any other error gives
// -1.
ssize_t writen(int fd, const void* vptr, ssize_t n, int rpc) {
    if (n < 0) return -1;
    const char* pos = static_cast<const char*>(vptr);
    size_t left = (size_t)n;
    while (left > 0) {
        bool remote = Routed(rpc);
        ssize_t put = remote ? _cswrap_write(ZELSVC_AT, fd, pos, left) : write(fd, pos, left);
        if (put > 0) {
            pos += put;
            left -= (size_t)put;
            continue;
        }
        if (put == 0) break;
        int err = LastErrno(remote, errno);
        // Logged on each failure, EINTR retries included.
        ZEL_LOG(0, "writen error:%d\n", err);
        if (err == EINTR) continue;
        return -1;
    }
    return n - (ssize_t)left;
}

void set_job_down_flag(int flag) { g_job_down_flag = flag; }

// All requested properties must hold at once; returns 1 or 0. Permission bits are the owner's, not
// an access check for the caller, and the empty and non-empty tests constrain only regular files,
// so a directory passes both.
int CheckFileProperty(const char* file, unsigned long iprop, int rpc) {
    if (!file || !*file) return 0;
    bool remote = Routed(rpc);
    // The link itself only when asked about links: everything else is about
    // the file the path leads to.
    bool isLink = false;
    if (iprop & FILE_LINK) {
        FileStatus link = StatPath(file, remote, false);
        isLink = link.ok && S_ISLNK(link.st.st_mode);
    }
    FileStatus target = StatPath(file, remote, true);
    if (!target.ok) {
        // A dangling link still is a link.
        return iprop == FILE_LINK && isLink ? 1 : 0;
    }
    mode_t mode = target.st.st_mode;
    bool regular = S_ISREG(mode);
    return Holds(iprop, FILE_REGULAR, regular) && Holds(iprop, FILE_DIRECTORY, S_ISDIR(mode)) &&
           Holds(iprop, FILE_BLOCK, S_ISBLK(mode)) && Holds(iprop, FILE_CHARACTER, S_ISCHR(mode)) &&
           Holds(iprop, FILE_LINK, isLink) && Holds(iprop, FILE_FIFO, S_ISFIFO(mode)) &&
           Holds(iprop, FILE_SOCKET, S_ISSOCK(mode)) &&
           Holds(iprop, FILE_READABLE, mode & S_IRUSR) &&
           Holds(iprop, FILE_WRITABLE, mode & S_IWUSR) &&
           Holds(iprop, FILE_EXECUTABLE, mode & S_IXUSR) &&
           Holds(iprop, FILE_EMPTY, !regular || target.st.st_size == 0) &&
           Holds(iprop, FILE_NON_EMPTY, !regular || target.st.st_size > 0);
}

// Counts every entry but "." and "..", hidden names and subdirectories included; -1 if the
// directory cannot be opened.
int GetFileCount(const char* pathname) {
    if (!pathname) return -1;
    trov::UniqueDir dir(opendir(pathname));
    if (!dir) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
    }
    return count;
}

int CreatEmptyFile(const char* fn) {
    if (!fn || !*fn) return -1;
    // Any existing path, of any type, counts as done and is left untouched.
    if (access(fn, F_OK) == 0) return 0;
    trov::UniqueFd fd(open(fn, O_WRONLY | O_CREAT | O_CLOEXEC, kEmptyFileMode));
    // The descriptor is closed when fd leaves scope.
    return fd ? 0 : -1;
}

int DelFile(const char* fn) {
    // Always returns 0, whether or not anything was removed.
    if (fn && access(fn, F_OK) == 0) remove(fn);
    return 0;
}

// Only the last component is created; a missing parent makes mkdir fail.
int CreateDirectory(const char* dir) {
    if (!dir || !*dir) return -1;
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        ZEL_LOG(3, "The path [%s] doesn't refer to a directory.\n", dir);
        return -1;
    }
    if (errno != ENOENT) {
        ZEL_LOG(3, "Stat [%s] error: [%s]\n", dir, strerror(errno));
        return -1;
    }
    if (mkdir(dir, kDirMode) != 0) {
        ZEL_LOG(3, "Mkdir [%s] error: [%s]\n", dir, strerror(errno));
        return -1;
    }
    return 0;
}

int FileFilter(const struct dirent* pName) {
    if (!pName) return 0;
    if (g_filterPattern.empty()) return 1;
    // fnmatch without flags: wildcards also match a leading dot.
    return fnmatch(g_filterPattern.c_str(), pName->d_name, 0) == 0 ? 1 : 0;
}

}  // extern "C"

// Names come in directory order, unsorted; the list is cleared first, even when opening then
// fails.
int GetAllFilesOfDir(char* pathname, std::list<std::string>& file_list) {
    if (!pathname) return -1;
    file_list.clear();
    trov::UniqueDir dir(opendir(pathname));
    if (!dir) {
        int err = errno;
        ZEL_LOG(0, "%s: opendir(%s) failed: [%d][%s]\n", __func__, pathname, err, strerror(err));
        return -1;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            file_list.push_back(entry->d_name);
        }
    }
    return 0;
}

int GetFilteredFileList(std::string path, std::string pattern, std::vector<std::string>& fileList) {
    fileList.clear();
    struct dirent** entries = nullptr;
    int n;
    if (!pattern.empty()) {
        // The pattern is stored process-wide before the scan; an empty pattern leaves the stored
        // one unchanged but filters nothing.
        SetFilterPattern(pattern);
        n = scandir(path.c_str(), &entries, FileFilter, alphasort);
    } else {
        n = scandir(path.c_str(), &entries, nullptr, alphasort);
    }
    if (n < 0) {
        ZEL_LOG(0, "%s: scandir failed(%s).\n", __func__, strerror(errno));
        return -1;
    }
    // Walking from the last entry gives reverse alphabetical order: a, b, c come out c, b, a. Each
    // entry is freed once copied.
    for (int i = n - 1; i >= 0; --i) {
        const char* name = entries[i]->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) fileList.push_back(name);
        free(entries[i]);
    }
    free(entries);
    return 0;
}

const std::string& GetFilterPattern() { return g_filterPattern; }

void SetFilterPattern(const std::string& pattern) { g_filterPattern = pattern; }
