// Paths and directories on the backup destination. Every path the job
// composes there goes through ComposeDestinationPath, which refuses what
// would not fit a path buffer of the system (4,096 bytes with the
// terminator) instead of cutting it. The directories and files the job
// makes there (destfiles.h) are writable by their owner only.
#pragma once

#include <stddef.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <string_view>

// The longest path the job composes on the destination, in characters.
inline constexpr size_t kMaxDestinationPath = 4095;

// Joins parts with "/" between them into out: 0, or -1 (logged, out left
// as it was) when the path would be longer than kMaxDestinationPath.
int ComposeDestinationPath(std::string& out, std::initializer_list<std::string_view> parts);

// The same into a fixed buffer of the job (at least 4,096 bytes).
template <size_t N>
int ComposeDestinationPath(char (&out)[N], std::initializer_list<std::string_view> parts) {
    static_assert(N > kMaxDestinationPath, "a destination path buffer holds 4,096 bytes");
    std::string path;
    if (ComposeDestinationPath(path, parts) != 0) return -1;
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

// Permissions of what the job makes on the destination: nothing there is
// writable by the group or by others.
inline constexpr unsigned kDestinationDirectoryMode = 0755;
inline constexpr unsigned kDestinationFileMode = 0644;
