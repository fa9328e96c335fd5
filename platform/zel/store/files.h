// File helpers of the engine's storage: crash-safe replacement, whole-file
// reads, directory listings and removal without following links.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zelstore {

// Writes data to path through a temporary file beside it that is flushed and
// renamed over path; the directory is flushed too. 0, or an errno value.
int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode = 0644);
inline int WriteFileAtomic(const std::string& path, const std::string& text) {
    return WriteFileAtomic(path, text.data(), text.size());
}

// Creates path exclusively with data, flushed with its directory. 0, EEXIST
// when path exists, or another errno value.
int CreateFileExclusive(const std::string& path, const void* data, size_t size);

// Opens a stored file for reading as hostile: a symbolic link at its name is
// not followed (ELOOP), a FIFO or device is opened without waiting for a
// peer and refused like anything else that is no regular file (EINVAL;
// EISDIR for a directory). The descriptor (close-on-exec), or -1 with errno.
int OpenStoredFile(const std::string& path);

// Reads a whole stored file (OpenStoredFile) of at most limit bytes; a
// longer one is refused before anything is read or allocated. 0, or an
// errno value (EFBIG when it is longer).
int ReadWholeFile(const std::string& path, std::string& out, size_t limit = 64u << 20);

// Why a stored file could not be read (rc from the functions above), for a
// message: "a FIFO, not a regular file", "a symbolic link, not a regular
// file", ..., "damaged" for EINVAL on a regular file (the readers of stored
// records give EINVAL for a record they cannot parse), or the text of rc.
std::string ReadProblem(const std::string& path, int rc);

// fsync of a directory. 0, or an errno value.
int SyncDirectory(const std::string& dir);

// rename(2) followed by a flush of the target's directory. 0, or errno.
int RenameDurably(const std::string& from, const std::string& to);

// Removes path and, for a directory, everything below it, never following
// symbolic links. 0, or the first errno value met.
int RemoveTree(const std::string& path);

// Creates dir and its missing parents (mode 0755). 0, or errno.
int MakeDirectories(const std::string& dir);

// Names in dir (without "." and ".."). 0, or errno.
int ListDirectory(const std::string& dir, std::vector<std::string>& names);

bool IsDirectory(const std::string& path);
bool PathExists(const std::string& path);

std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
// realpath(3), or an empty string.
std::string RealPath(const std::string& path);

}  // namespace zelstore
