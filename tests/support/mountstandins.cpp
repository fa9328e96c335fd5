#include "mountstandins.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "trovtest.h"

namespace trovtest {

namespace {
const char* const kPrograms[] = {"mount", "umount", "mount.cifs", "mount.s3"};
}

MountStandins::MountStandins(const std::string& baseDir)
    : bin_(baseDir + "/standin-bin"), state_(baseDir + "/standin-state") {
    mkdir(bin_.c_str(), 0755);
    mkdir(state_.c_str(), 0755);
    char* real = realpath((SourceDir() + "/tests/support/standins/mount-standin.sh").c_str(), nullptr);
    if (!real) throw std::runtime_error("mount-standin.sh not found (TROV_SOURCE_DIR?)");
    std::string script = real;
    free(real);
    for (const char* prog : kPrograms) {
        std::string link = bin_ + "/" + prog;
        unlink(link.c_str());
        if (symlink(script.c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
    }
}

std::string MountStandins::SearchPath() const {
    const char* path = getenv("PATH");
    return bin_ + ":" + (path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void MountStandins::Activate() const {
    setenv("PATH", SearchPath().c_str(), 1);
    setenv("TROV_STANDIN_DIR", state_.c_str(), 1);
}

void MountStandins::SetResults(const std::string& prog, const std::vector<int>& statuses) const {
    std::string text;
    for (int s : statuses) text += std::to_string(s) + "\n";
    WriteFile(state_ + "/" + prog + ".results", text);
}

void MountStandins::SetOutput(const std::string& prog, const std::string& text) const {
    WriteFile(state_ + "/" + prog + ".out", text);
}

void MountStandins::SetTmpfsOptions(const std::string& options) const {
    WriteFile(state_ + "/tmpfs.opts", options + "\n");
}

std::vector<StandinCall> MountStandins::Calls(const std::string& prog) const {
    std::vector<StandinCall> calls;
    for (int n = 1;; ++n) {
        std::string base = state_ + "/" + prog + "." + std::to_string(n);
        if (!Exists(base + ".args")) break;
        StandinCall call;
        std::string raw = ReadFile(base + ".args");
        size_t start = 0;
        for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
            call.args.push_back(raw.substr(start, nul - start));
        }
        call.input = ReadFile(base + ".in");
        calls.push_back(call);
    }
    return calls;
}

void MountStandins::Reset() const { Sh("rm -f '" + state_ + "'/*"); }

}  // namespace trovtest
