// File and directory helpers: whole-buffer reads and writes on descriptors,
// file-type and permission tests, directory listings and counts, empty files,
// one directory level, deletion, and a sorted, pattern-filtered listing.
//
// readn, writen and CheckFileProperty take an rpc flag: when it is set and
// the remote I/O back-end is on (zelsvc_enabled), their calls go through the
// remote wrappers, otherwise to the local system.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <list>
#include <string>
#include <vector>

#include "zel_export.h"

// Properties for CheckFileProperty, ORed together. Types are those of the
// file a path leads to (symbolic links followed), except FILE_LINK, which
// holds for the link itself. Permissions test the owner's mode bits only.
typedef enum _EnumFileProperty {
    FILE_REGULAR = 1,
    FILE_DIRECTORY = 2,
    FILE_LINK = 4,
    FILE_BLOCK = 8,
    FILE_CHARACTER = 16,
    FILE_SOCKET = 32,
    FILE_FIFO = 64,
    FILE_READABLE = 1 << 16,
    FILE_WRITABLE = 1 << 17,
    FILE_EXECUTABLE = 1 << 18,
    FILE_EMPTY = 1 << 19,      // a regular file of size 0 (ignored for other types)
    FILE_NON_EMPTY = 1 << 20,  // a regular file of size > 0 (ignored for other types)
} EnumFileProperty;

ZEL_BEGIN_C

// Reads until n bytes have arrived or the input ends: the bytes read (fewer
// than n only at the end), -1 for a negative n or a failed read. EINTR is
// retried; EAGAIN waits for input and retries. With the job-down flag set
// the first failed read returns -1.
ZEL_API ssize_t readn(int fd, void* vptr, ssize_t n, int rpc);
// Writes all n bytes: n, or -1 on a failed write (EINTR is retried); a write
// of 0 bytes ends early with the bytes written so far.
ZEL_API ssize_t writen(int fd, const void* vptr, ssize_t n, int rpc);
ZEL_API void set_job_down_flag(int flag);
// 1 when the path exists and has every property of iprop (0 = any), else 0.
ZEL_API int CheckFileProperty(const char* file, unsigned long iprop, int rpc);
// Entries of a directory other than "." and ".."; -1 for a null path or an
// unreadable directory.
ZEL_API int GetFileCount(const char* pathname);
// Creates an empty file (mode 0640 less the umask) unless the path exists.
// 0, or -1.
ZEL_API int CreatEmptyFile(const char* fn);
// Removes the file when it exists; always 0.
ZEL_API int DelFile(const char* fn);
// Creates one directory level (mode 0755) unless a directory is there. 0, or
// -1 when a non-directory is in the way or the creation fails.
ZEL_API int CreateDirectory(const char* dir);
// scandir selector: 1 when the name matches the pattern of SetFilterPattern
// (fnmatch, no flags) or the pattern is empty; 0 otherwise and for null.
ZEL_API int FileFilter(const struct dirent* pName);

ZEL_END_C

// Every entry name but "." and ".." in directory order into file_list
// (emptied first). 0, or -1 (list untouched for a null path).
ZEL_API int GetAllFilesOfDir(char* pathname, std::list<std::string>& file_list);
// The entry names but "." and ".." matching pattern (all for an empty
// pattern), in descending order of the locale's collation. 0, or -1.
ZEL_API int GetFilteredFileList(std::string path, std::string pattern,
                                std::vector<std::string>& fileList);
// The process-wide pattern of FileFilter.
ZEL_API const std::string& GetFilterPattern();
ZEL_API void SetFilterPattern(const std::string& pattern);
