// The emulation's state directory: settings, fault switches, the lock that
// serialises requests between processes, the trace, and one directory per
// registered source device.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace trovemu {

// key=value lines of a file; blank lines and lines starting with '#' are
// skipped. An unreadable file gives an empty map.
std::map<std::string, std::string> ReadKeyValues(const std::string& path);
// Writes key=value lines to path through a temporary file and a rename.
// false with errno on failure.
bool WriteKeyValues(const std::string& path, const std::map<std::string, std::string>& values);
bool WriteWholeFile(const std::string& path, const std::string& data);
std::optional<std::string> ReadWholeFile(const std::string& path);

struct Settings {
    uint32_t size4bit = 65536;        // 4 KiB, 16 KiB, 32 KiB, 64 KiB, 128 KiB or 1 MiB
    bool strict = false;              // poison the units a needed-unit bitmap drops
    bool keep_pushes = false;         // keep every pushed needed-unit bitmap under pushes/
    std::optional<uint32_t> instbmr_endio;  // address answered by "/dev/instbmrctl"
    std::string problem;              // a bad line, when there is one
};

class StateDir {
public:
    explicit StateDir(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // The directory exists and is one (errno ENOTDIR or ENOENT otherwise).
    bool Usable() const;
    Settings ReadSettings() const;

    // The value of a fault switch for one device: "key@major:minor" wins
    // over "key". Empty when the switch is not set.
    std::string Fault(const std::string& key, dev_t dev) const;
    std::map<std::string, std::string> Faults() const;

    // Directory of a registered device's state.
    std::string DeviceDir(dev_t dev) const;

    // Appends one line (a newline is added) to the trace.
    void Trace(const std::string& line) const;

private:
    std::string path_;
};

// Holds the state directory's lock (flock on its file "lock") for a scope.
class StateLock {
public:
    explicit StateLock(const StateDir& dir);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string DevText(dev_t dev);  // "major:minor"
bool ParseDevText(const std::string& text, dev_t* dev);
std::string HexBytes(const uint8_t* bytes, size_t n);
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n);
// Monotonic clock as "seconds.nanoseconds".
std::string MonotonicStamp();

}  // namespace trovemu
