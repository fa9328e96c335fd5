// Internal pieces of the mount-table reader and the session-location
// mounting, kept apart so that tests can drive them with their own tables,
// directories and program runners.
#pragma once

#include <stdint.h>

#include <mntent.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelmount.h"

struct mntent;

namespace trov::mnt {

// A mount table opened with setmntent, closed with endmntent.
struct MntTableCloser {
    void operator()(FILE* f) const {
        if (f) endmntent(f);
    }
};
using UniqueMntTable = std::unique_ptr<FILE, MntTableCloser>;

// Room for one mount-table line; longer lines (overlay mounts with many
// layers) would otherwise be cut.
inline constexpr size_t kMountEntryBuffer = 65536;

// The five debug-log lines that show one mount-table entry.
void LogMountEntry(int level, const struct mntent* e);

// GetMountedDevices over the mount table at tablePath.
int ReadMountedDevices(const char* tablePath, pMountedDevices* ppDevices, int* count);

// True when mdDir holds a link whose name carries "_velmoratrov_" and a
// digit and which points to the md device mdName ("md127").
bool IsProductMdDevice(const std::string& mdName, const char* mdDir);

// The program name of /proc/<self>/cmdline at cmdlinePath; false when it
// cannot be read.
bool ReadProgramName(const char* cmdlinePath, std::string& name);

// Decodes the octal escapes (\040 and the like) of a /proc/mounts field.
std::string UnescapeMountField(const std::string& field);

// Reads "major.minor.patch" (two digits each at most) from a release text;
// 0, or -1 when not even major and minor are there.
int ParseKernelRelease(const char* release, int* mainv, int* subv, int* patchv);

// Estimate of one volume's session data from its used bytes.
uint64_t EstimateVolumeSessionSize(uint64_t usedBytes, int compress);

// Parent directory of a local location ("/a/b/" -> "/a"; "a" -> "a").
std::string LocalParentDirectory(const std::string& location);

// Runs a mount program by argument vector with input on its standard input;
// returns its exit status (the signal number when killed, -1 when it could
// not be started).
using MountRunner = std::function<int(const std::vector<std::string>& argv, const std::string& input)>;

// The runner used by the library: SIGCHLD at its default action meanwhile,
// output collected into the debug log, never onto standard output.
int RunMountProgram(const std::vector<std::string>& argv, const std::string& input, bool logCommand);

// What the CIFS and S3 option text is made of.
struct CifsOptionInput {
    bool restore = false;            // IsPerformingRestore()
    bool olderKernel = false;        // kernel below 3.7
    const char* port = nullptr;      // TROV_SMBD_PORT, null when unset
    bool rpsShare = false;
    const char* userName = nullptr;  // may carry "DOMAIN/" or "DOMAIN\"
    const char* extra = nullptr;     // TROV_MOUNTOPTION, null when unset
};

// Builds the option text; false (with a reason) when a value would break
// the option list.
bool BuildCifsOptions(const CifsOptionInput& in, std::string& options, std::string& reason);

// One CIFS or S3 mount with its retry ladder.
struct CifsMount {
    std::string program;     // "mount.cifs" or "mount.s3"
    std::string location;
    std::string mountPoint;
    bool hide = false;       // "-n"
    std::string options;     // first attempt's option text
    bool olderKernel = false;
    std::string password;    // written to standard input
};

// Runs the attempts; the last attempt's status.
int RunCifsLadder(const CifsMount& mount, const MountRunner& run);

// NFS mount argument vector.
std::vector<std::string> NfsMountArgv(const std::string& location, const std::string& mountPoint, bool hide,
                                      const char* extra);

// Checks of texts that end up as program arguments or option values.
bool HasControlChars(const char* text);
bool SafeCommandArgument(const char* text);  // non-empty, no control chars, no leading '-'
bool SafeOptionValue(const char* text);      // no ',' and no control chars

}  // namespace trov::mnt
