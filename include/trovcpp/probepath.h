// Where the platform probes read the system's own files. The defaults are
// the real places; tests point them at fixtures (internal, not exported).
#pragma once

namespace trov {

enum class ProbeFile {
    Cpuinfo,      // "/proc/cpuinfo"
    XenDir,       // "/proc/xen" (its "capabilities" file is read too)
    MemDevice,    // "/dev/mem" (the SMBIOS table)
    ProcVersion,  // "/proc/version" (distribution tests)
};

// The path to read for file; never null.
const char* ProbePath(ProbeFile file);
// Replaces the path; null restores the default.
void SetProbePath(ProbeFile file, const char* path);

}  // namespace trov
