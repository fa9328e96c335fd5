// Paths of the system files that the platform probes read.

#include "trovcpp/probepath.h"

#include <string>

namespace trov {
namespace {

constexpr int kProbeFiles = 4;
const char* const kDefaults[kProbeFiles] = {"/proc/cpuinfo", "/proc/xen", "/dev/mem", "/proc/version"};

std::string& Slot(ProbeFile file) {
    static std::string paths[kProbeFiles] = {kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3]};
    return paths[static_cast<int>(file)];
}

}  // namespace

const char* ProbePath(ProbeFile file) { return Slot(file).c_str(); }

void SetProbePath(ProbeFile file, const char* path) {
    Slot(file) = path ? path : kDefaults[static_cast<int>(file)];
}

}  // namespace trov
