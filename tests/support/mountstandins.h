// Recording stand-ins for the mount programs (mount, umount, mount.cifs,
// mount.s3): a test puts them first on PATH, says how each call ends and
// reads back the arguments and standard input of every call. A successful
// mount mounts a tmpfs named after the location, so use them only inside a
// private mount namespace (RunInNamespaces with CLONE_NEWNS).
#pragma once

#include <string>
#include <vector>

namespace trovtest {

struct StandinCall {
    std::vector<std::string> args;  // without the program name
    std::string input;              // what arrived on standard input
};

class MountStandins {
public:
    // Creates baseDir/standin-bin (the programs) and baseDir/standin-state.
    explicit MountStandins(const std::string& baseDir);

    const std::string& binDir() const { return bin_; }
    const std::string& stateDir() const { return state_; }
    // PATH with the stand-ins first.
    std::string SearchPath() const;
    // Sets PATH and the stand-ins' state directory in this process.
    void Activate() const;

    // Exit statuses of the next calls of prog, in order (later calls: 0).
    void SetResults(const std::string& prog, const std::vector<int>& statuses) const;
    // Text that every call of prog prints on standard output.
    void SetOutput(const std::string& prog, const std::string& text) const;
    // Options of the tmpfs that a successful mount mounts ("mode=0755").
    void SetTmpfsOptions(const std::string& options) const;
    // Every call of prog so far, in order.
    std::vector<StandinCall> Calls(const std::string& prog) const;
    // Forgets the calls and results so far.
    void Reset() const;

private:
    std::string bin_;
    std::string state_;
};

}  // namespace trovtest
