// Questions asked about mounted volumes: supported file-system types, loop
// and product-made devices, which program is running, and slash
// normalisation of paths.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "trovcpp/mount.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"
#include "zelmount.h"

namespace {

const char kProductMarker[] = "velmoratrov_";
const size_t kProductMarkerLen = sizeof kProductMarker - 1;

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// All characters of [begin, end) are digits (an empty range counts).
bool AllDigits(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p) {
        if (!isdigit((unsigned char)*p)) return false;
    }
    return true;
}

bool AllDigits(const char* text) { return AllDigits(text, text + strlen(text)); }

// The /dev/mapper/ part of IsRARAMountedDevice: 1 or 0 when one of its
// tests applies, -1 when the next test is to be tried.
int MapperDeviceVerdict(const char* rest) {
    if (StartsWithNoCase(rest, "loop")) {
        if (const char* p = strchr(rest + 4, 'p')) {
            return AllDigits(rest + 4, p) && AllDigits(p + 1) ? 1 : 0;
        }
    }
    if (const char* marker = strstr(rest, kProductMarker)) {
        const char* tail = marker + kProductMarkerLen;
        const char* dash = strchr(tail, '-');
        if (!dash) return 1;
        return AllDigits(tail, dash) ? 1 : 0;
    }
    return -1;
}

// Collapses runs of '/' in place, keeping up to keepLeading slashes at the
// start, then drops one trailing '/' unless only slashes are left.
char* NormaliseSlashes(char* str, size_t keepLeading) {
    if (!str || !*str) return str;
    size_t leading = strspn(str, "/");
    size_t out = 0;
    size_t in = 0;
    if (leading > 0) {
        size_t keep = leading < keepLeading ? 1 : keepLeading;
        for (size_t i = 0; i < keep; ++i) str[out++] = '/';
        in = leading;
    }
    for (; str[in]; ++in) {
        if (str[in] == '/' && out > 0 && str[out - 1] == '/') continue;
        str[out++] = str[in];
    }
    str[out] = '\0';
    if (out > 1 && str[out - 1] == '/' && strspn(str, "/") != out) str[out - 1] = '\0';
    return str;
}

}  // namespace

namespace trov::mnt {

bool IsProductMdDevice(const std::string& mdName, const char* mdDir) {
    UniqueDir dir(opendir(mdDir));
    if (!dir) return false;
    std::string marker = std::string("_") + kProductMarker;
    while (struct dirent* entry = readdir(dir.get())) {
        const char* found = strstr(entry->d_name, marker.c_str());
        if (!found || !isdigit((unsigned char)found[marker.size()])) continue;
        std::string link = std::string(mdDir) + "/" + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char* base = strrchr(target, '/');
        if (strcmp(base ? base + 1 : target, mdName.c_str()) == 0) return true;
    }
    return false;
}

bool ReadProgramName(const char* cmdlinePath, std::string& name) {
    UniqueFile file(fopen(cmdlinePath, "re"));
    if (!file) {
        int err = errno;
        ZEL_LOG(0, "%s: %s failed: %s[%d].\n", "IsPerformingRestore", cmdlinePath, strerror(err), err);
        return false;
    }
    char line[4096] = {};
    if (!fgets(line, sizeof line, file.get())) {
        int err = errno;
        ZEL_LOG(0, "%s: fgets failed: %s[%d].\n", "IsPerformingRestore", strerror(err), err);
        return false;
    }
    // The text up to the first NUL is the program's path.
    const char* slash = strrchr(line, '/');
    name = slash ? slash + 1 : line;
    return true;
}

}  // namespace trov::mnt

extern "C" {

int IsSupportedFSType(const char* type) {
    if (!type) return 0;
    static const char* const kTypes[] = {"ext2", "ext3", "ext4", "reiserfs", "xfs", "btrfs"};
    for (const char* t : kTypes) {
        if (strcasecmp(type, t) == 0) return 1;
    }
    return 0;
}

int IsNumber(const char* str) { return str && *str && AllDigits(str) ? 1 : 0; }

int IsLoopDevice(const char* devName, const char* devOpt) {
    if (!devName && !devOpt) return 0;
    if (devName && strlen(devName) >= 9 && StartsWithNoCase(devName, "/dev/loop") &&
        (devName[9] == '\0' || IsNumber(devName + 9))) {
        return 1;
    }
    return devOpt && *devOpt && strstr(devOpt, "loop=") ? 1 : 0;
}

int IsRARAMountedDevice(const char* devName) {
    if (!devName) return 0;
    if (StartsWithNoCase(devName, "/dev/mapper/")) {
        int verdict = MapperDeviceVerdict(devName + 12);
        if (verdict >= 0) return verdict;
    }
    if (StartsWithNoCase(devName, "/dev/md/")) {
        if (const char* marker = strstr(devName + 8, kProductMarker)) {
            return AllDigits(marker + kProductMarkerLen) ? 1 : 0;
        }
    }
    if (StartsWithNoCase(devName, "/dev/md")) {
        if (!AllDigits(devName + 7)) return 0;
        // A product-made array has a marked link in /dev/md/ that points to it.
        return trov::mnt::IsProductMdDevice(devName + 5, "/dev/md") ? 1 : 0;
    }
    return 0;
}

bool IsPerformingRestore(void) {
    std::string name;
    if (!trov::mnt::ReadProgramName("/proc/self/cmdline", name)) {
        ZEL_LOG(0, "%s: For safty considerations we'll take this is backup prcess for more strict mount options.\n",
                __func__);
        return false;
    }
    return name.find("trovbackup") == std::string::npos;
}

char* format_string_with_slash(char* str) { return NormaliseSlashes(str, 1); }

char* trim_slash(char* str) { return NormaliseSlashes(str, 2); }

}  // extern "C"
