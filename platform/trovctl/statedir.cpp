/*
 * Keeps the emulation's state as plain files under one directory. Settings, faults and per-device
 * state are key=value text; whole files are replaced by rename; the trace is append-only; and an
 * flock lock serialises requests. StateDir resolves names inside the directory and rereads
 * settings and fault overrides on each call. Helpers convert device numbers, byte strings and
 * monotonic time to and from text.
 */
#include "statedir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "trovcpp/unique_fd.h"

namespace trovemu {

// Blank lines and lines starting with # are skipped. A line without = becomes a key with an empty
// value, and a repeated key keeps its last value. A missing file gives an empty map.
std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            values[line] = "";
            continue;
        }
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
    // The temporary name carries the pid, so two processes writing the same path do not share a
    // temporary, and rename replaces path in one step. On any failure the temporary is removed,
    // and errno is that of the failing call.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    trov::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            unlink(temp.c_str());
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fd.close() != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keys are written in map order, which is sorted.
bool WriteKeyValues(const std::string& path, const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [key, value] : values) text += key + "=" + value + "\n";
    return WriteWholeFile(path, text);
}

// A path that exists but is not a directory sets errno to ENOTDIR; a stat failure leaves stat's
// errno.
bool StateDir::Usable() const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Accepted keys: size4bit from a fixed list of sizes, strict and keep_pushes as 0 or 1, and
// instbmr_endio up to 0xFFFFFFFF. strtoull uses base 0, so 0x10000 reads as 65536. The first entry
// that matches none of these is kept in problem, and valid entries still apply.
Settings StateDir::ReadSettings() const {
    Settings settings;
    for (const auto& [key, value] : ReadKeyValues(File("settings"))) {
        char* end = nullptr;
        errno = 0;
        unsigned long long number = strtoull(value.c_str(), &end, 0);
        bool numeric = !value.empty() && end && *end == '\0' && errno == 0;
        if (key == "size4bit" && numeric &&
            (number == 4096 || number == 16384 || number == 32768 || number == 65536 || number == 131072 ||
             number == 1048576)) {
            settings.size4bit = static_cast<uint32_t>(number);
        } else if (key == "strict" && (value == "0" || value == "1")) {
            settings.strict = value == "1";
        } else if (key == "keep_pushes" && (value == "0" || value == "1")) {
            settings.keep_pushes = value == "1";
        } else if (key == "instbmr_endio" && numeric && number <= 0xFFFFFFFFull) {
            settings.instbmr_endio = static_cast<uint32_t>(number);
        } else if (settings.problem.empty()) {
            settings.problem = key + "=" + value;
        }
    }
    return settings;
}

std::map<std::string, std::string> StateDir::Faults() const { return ReadKeyValues(File("faults")); }

// A key scoped to one device, e.g. take_errno@8:1, overrides the plain key. The faults file is
// reread on every call, so edits apply to the next request.
std::string StateDir::Fault(const std::string& key, dev_t dev) const {
    auto faults = Faults();
    auto scoped = faults.find(key + "@" + DevText(dev));
    if (scoped != faults.end()) return scoped->second;
    auto global = faults.find(key);
    return global == faults.end() ? std::string() : global->second;
}

std::string StateDir::DeviceDir(dev_t dev) const {
    return File("dev-" + std::to_string(major(dev)) + "-" + std::to_string(minor(dev)));
}

// Each line is appended with O_APPEND; failures to open or write are ignored.
void StateDir::Trace(const std::string& line) const {
    trov::UniqueFd fd(open(File("trace").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return;
    std::string text = line + "\n";
    (void)!write(fd.get(), text.data(), text.size());
}

// Blocks until the exclusive lock is held, retrying when interrupted. On any other failure, fd_ is
// -1.
StateLock::StateLock(const StateDir& dir) {
    fd_ = open(dir.File("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
}

std::string DevText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The %c catches anything after the minor: 8:1 gives 2 conversions and is accepted, while 8:1x
// gives 3 and is rejected.
bool ParseDevText(const std::string& text, dev_t* dev) {
    unsigned int ma = 0, mi = 0;
    char tail = 0;
    if (sscanf(text.c_str(), "%u:%u%c", &ma, &mi, &tail) != 2) return false;
    *dev = makedev(ma, mi);
    return true;
}

std::string HexBytes(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Needs exactly 2n hex digits.
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned int byte = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &byte) != 1) return false;
        out[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// Seconds, then nanoseconds padded to nine digits, e.g. 12.000000345.
std::string MonotonicStamp() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[48];
    snprintf(text, sizeof(text), "%lld.%09ld", static_cast<long long>(now.tv_sec), now.tv_nsec);
    return text;
}

}  // namespace trovemu
