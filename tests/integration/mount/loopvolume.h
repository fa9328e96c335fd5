// A file system in a sparse image file on a loop device, detached again at
// the end of the test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "trovtest.h"

// Owns a loop device backed by a sparse image formatted with fsType. ok() reports whether every
// setup step succeeded, and the destructor detaches the device.
class LoopVolume {
public:
    LoopVolume(const std::string& image, const std::string& fsType, int sizeMiB) {
        // mkfs.xfs forces with -f, the other mkfs tools with -F; -q keeps both quiet.
        std::string mkfs = fsType == "xfs" ? "mkfs.xfs -q -f " : "mkfs." + fsType + " -q -F ";
        if (trovtest::Sh("truncate -s " + std::to_string(sizeMiB) + "M '" + image + "' && " + mkfs + "'" + image +
                         "' >/dev/null 2>&1") != 0) {
            return;
        }
        // losetup -f --show picks the first free loop device and prints its path. Trailing newline
        // and spaces are stripped before the path is used.
        std::string out = trovtest::ShOutput("losetup -f --show '" + image + "'");
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        struct stat st;
        // device_ is set only once stat confirms the node exists. Any earlier failure therefore
        // leaves ok() false and makes the destructor do nothing.
        if (out.empty() || stat(out.c_str(), &st) != 0) return;
        device_ = out;
        // The device number is kept so tests can mknod nodes of their own for the same volume.
        rdev_ = st.st_rdev;
    }
    ~LoopVolume() {
        if (!device_.empty()) trovtest::Sh("losetup -d " + device_);
    }
    // Copies are deleted because each copy would run losetup -d on the same device.
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    dev_t rdev() const { return rdev_; }

private:
    std::string device_;
    dev_t rdev_ = 0;
};
