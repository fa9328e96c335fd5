// Distribution tests and the device-mapper name of a "/dev/dm-N" device.

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trovcpp/probepath.h"
#include "trovcpp/process.h"
#include "zelhost.h"
#include "zellog.h"

namespace {

// Prefix of the names this file converts; its length also marks where the digits of "/dev/dm-N"
// begin.
constexpr const char kDmPrefix[] = "/dev/dm-";
constexpr const char kMapperPrefix[] = "/dev/mapper/";
// Longest mapper name kept: the result is "/dev/mapper/" plus at most 127 characters plus the
// terminator, 12 + 127 + 1 = 140 bytes in the caller's buffer.
constexpr size_t kMaxMapperName = 127;
// Cap on the captured dmsetup output, 1 << 20 = 1048576 bytes.
constexpr size_t kOutputLimit = 1 << 20;

// True when the kernel's version text contains needle.
bool VersionContains(const char* needle) {
    // An unreadable file counts as no match; otherwise the whole text is read into memory before
    // the search.
    std::ifstream in(trov::ProbePath(trov::ProbeFile::ProcVersion));
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(needle) != std::string::npos;
}

// "/dev/dm-" followed by decimal digits only.
bool IsDmDeviceName(const char* name) {
    // Skips the prefix without checking it, so callers check it first; "/dev/dm-3" leaves "3", and
    // an empty rest or more than 10 digits is refused.
    const char* digits = name + strlen(kDmPrefix);
    if (!*digits || strlen(digits) > 10) return false;
    for (const char* p = digits; *p; ++p) {
        if (!isdigit((unsigned char)*p)) return false;
    }
    return true;
}

// The device of a listing line: the text inside its last pair of
// parentheses, e.g. "dm-3" of "vg-root\t(dm-3)".
std::string DeviceOfLine(const std::string& line) {
    // rfind takes the last '(' and the last ')': "x (a) (b)" gives "b", and a ')' before the last
    // '(' gives "".
    size_t open = line.rfind('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return line.substr(open + 1, close - open - 1);
}

// The name of a listing line: its first word.
std::string NameOfLine(const std::string& line) {
    // Leading blanks and tabs are skipped; a line of only blanks yields "".
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t stop = line.find_first_of(" \t", start);
    return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace

extern "C" {

int isSLES10(void) {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    // Matches when the uname release text contains "2.6.16" anywhere; a failing uname counts as no
    // match.
    return strstr(u.release, "2.6.16") ? 1 : 0;
}

int IsRedhat(void) { return VersionContains("Red Hat") ? 1 : 0; }

int IsSuse(void) { return VersionContains("SUSE Linux") ? 1 : 0; }

int IsDebian(void) { return VersionContains("Debian") ? 1 : 0; }

char* ConvertDevName2LvmLink(char* devname) {
    if (!devname) return nullptr;
    // Names without the "/dev/dm-" prefix come back unchanged, as the same pointer.
    if (strncmp(devname, kDmPrefix, strlen(kDmPrefix)) != 0) return devname;
    if (!IsDmDeviceName(devname)) {
        ZEL_LOG(0, "%s: not a device-mapper device name: %s.\n", __func__, devname);
        return nullptr;
    }

    // Which listing entry is ours: "dm-N" by name, or on SUSE the device
    // numbers ("major, minor" or "major:minor").
    std::vector<std::string> wanted;
    // Red Hat and Debian are tested before SUSE; "/dev/dm-3" is looked for as "dm-3".
    if (IsRedhat() || IsDebian()) {
        wanted.push_back(devname + strlen("/dev/"));
    } else if (IsSuse()) {
        struct stat st;
        if (stat(devname, &st) != 0) {
            ZEL_LOG(0, "stat device error(%s): %d.\n", devname, errno);
            return nullptr;
        }
        char numbers[64];
        // Both spellings are searched, e.g. device numbers 253 and 3 give "253, 3" and "253:3".
        snprintf(numbers, sizeof numbers, "%u, %u", major(st.st_rdev), minor(st.st_rdev));
        wanted.push_back(numbers);
        snprintf(numbers, sizeof numbers, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
        wanted.push_back(numbers);
    } else {
        // On any other distribution the name is returned as given.
        return devname;
    }

    const std::vector<std::string> argv = {"dmsetup", "ls", "-o", "blkdevname"};
    ZEL_LOG(3, "Exec cmd:[dmsetup ls -o blkdevname]\n");
    trov::RunOptions options;
    options.captureOutput = true;
    options.maxOutput = kOutputLimit;
    trov::RunResult run;
    {
        // The guard lives only across the RunProcess call; its block ends right after it.
        trov::DefaultSigchld defaultSigchld;
        run = trov::RunProcess(argv, options);
    }
    if (!run.started || run.error) {
        ZEL_LOG(0, "exec command %s error: %d.\n", "dmsetup ls -o blkdevname", run.error);
        return nullptr;
    }

    std::istringstream lines(run.output);
    // The first line whose parenthesised device equals one wanted string decides; later lines are
    // not looked at.
    for (std::string line; std::getline(lines, line);) {
        std::string device = DeviceOfLine(line);
        bool match = false;
        for (const std::string& w : wanted) match = match || device == w;
        if (!match) continue;
        std::string name = NameOfLine(line).substr(0, kMaxMapperName);
        // An empty name on the matching line ends the search and fails.
        if (name.empty()) break;
        // The result overwrites the caller's buffer, which must hold 140 bytes; e.g. "vg-root"
        // gives "/dev/mapper/vg-root", and the same pointer is returned.
        snprintf(devname, strlen(kMapperPrefix) + kMaxMapperName + 1, "%s%s", kMapperPrefix, name.c_str());
        return devname;
    }
    // Reached when no line matched, the output was empty, or the matching name was empty.
    ZEL_LOG(0, "get lvm name error: %d.\n", errno);
    return nullptr;
}

}  // extern "C"
