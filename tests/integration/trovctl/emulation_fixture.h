// Test fixture for the snapshot-driver emulation: a state directory, source
// loop devices that are always detached again, and the driver requests of
// one registered device through the backup program's seam.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovctl_def.h"
#include "trovctl_seam.h"
#include "trovctlemu.h"
#include "trovtest.h"

namespace emutest {

using Bytes = std::vector<uint8_t>;

// Drops trailing newlines and spaces, as shell output such as losetup's ends with them.
inline std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A loop device over an image file, detached at the end.
class SourceLoop {
public:
    // sectorSize 0: the kernel's default (512).
    explicit SourceLoop(const std::string& image, unsigned sectorSize = 0) {
        // The option is passed only when a size is given, so 0 keeps losetup's default.
        const std::string sectors = sectorSize ? "--sector-size " + std::to_string(sectorSize) + " " : "";
        // losetup -f --show attaches the image to the first free loop device and prints its path.
        device_ = Trimmed(trovtest::ShOutput("losetup -f --show " + sectors + "'" + image + "'"));
        struct stat st;
        // An empty path marks a failed attach, so ok() is false and the destructor detaches
        // nothing; rdev_ keeps the device number for a Session.
        if (device_.empty() || stat(device_.c_str(), &st) != 0) device_.clear();
        else rdev_ = st.st_rdev;
    }
    ~SourceLoop() {
        if (!device_.empty()) trovtest::Sh("losetup -d " + device_);
    }
    SourceLoop(const SourceLoop&) = delete;
    SourceLoop& operator=(const SourceLoop&) = delete;
    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    dev_t rdev() const { return rdev_; }

private:
    std::string device_;
    dev_t rdev_ = 0;
};

inline Bytes ReadDevice(const std::string& path, size_t length, off_t offset = 0) {
    Bytes data(length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // Drops cached pages of the device first, so the read shows what was written to it by another
    // path, such as the emulation.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ssize_t n = pread(fd, data.data(), length, offset);
    close(fd);
    // A failed open or a short read both return an empty vector.
    if (n != static_cast<ssize_t>(length)) return {};
    return data;
}

inline bool WriteDevice(const std::string& path, const Bytes& data, off_t offset) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // fsync makes the data reach the device before another path reads it; true only when the whole
    // buffer was written and synced.
    bool ok = pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

inline Bytes Random(size_t n, unsigned seed) {
    Bytes data(n);
    // Reseeds the global rand state, so the same seed gives the same bytes within one C library.
    srand(seed);
    for (auto& b : data) b = static_cast<uint8_t>(rand());
    return data;
}

// The snapshot device is the loop device whose minor the driver reports in trovssbd_minor.
inline std::string SnapshotDevice(const volinfo& info) { return "/dev/loop" + std::to_string(info.trovssbd_minor); }

// The requests of one device, on one control descriptor.
class Session {
public:
    explicit Session(dev_t dev) : dev_(dev) {
        fd_ = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);
        devno id{major(dev), minor(dev)};
        // IOCTL_INIT registers the source device by major and minor; an EEXIST answer means it was
        // already registered and still counts as ok.
        if (fd_ >= 0) init_ = Call(IOCTL_INIT, &id);
    }
    ~Session() {
        if (fd_ >= 0) trovctl_close(fd_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return fd_ >= 0 && (init_ == 0 || init_ == EEXIST); }

    int Call(unsigned long code, void* arg) {
        errno = 0;
        // errno is cleared first so the result is 0 on success and the call's errno on failure.
        return trovctl_ioctl(fd_, code, arg) == 0 ? 0 : errno;
    }
    int Take(volinfo* info, int64_t length, bool freeze = true) {
        memset(info, 0, sizeof(*info));
        // Only volume_len is set; everything else the request carries is zero.
        info->volume_len = length;
        return Call(freeze ? IOCTL_TAKE_SNAPSHOT : IOCTL_TAKE_SNAPSHOT_NOFREEZE, info);
    }
    int Check() {
        volinfo info{};
        return Call(IOCTL_CHECK_SNAPSHOT, &info);
    }
    int Release(int result, uint8_t fill = 0) {
        resultinfo record{};
        record.result = result;
        // The 16-byte uuid is filled with one byte value, 0 by default.
        memset(record.uuid, fill, 16);
        return Call(IOCTL_RELEASE_SNAPSHOT, &record);
    }
    // A bitmap request in the given layout ("native", "i386" or "x86-64");
    // the buffer lies below 4 GiB so that both layouts can carry it.
    int Bitmap(unsigned int nr, Bytes* buffer, const char* layout = "native", uint64_t start_pos = 0) {
        // One byte more than the buffer, so an empty buffer still maps; MAP_32BIT, where defined,
        // keeps the address within 32 bits for the i386 layout.
        void* low = mmap(nullptr, buffer->size() + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
#ifdef MAP_32BIT
                                                                                   | MAP_32BIT
#endif
                         , -1, 0);
        if (low == MAP_FAILED) return ENOMEM;
        memcpy(low, buffer->data(), buffer->size());
        // The snapshot bitmap request both reads and writes the buffer; the others only pass it
        // in.
        unsigned int dir = nr == TROVCTL_NR_GET_SNAPBITMAP ? (TROVCTL_IOC_READ | TROVCTL_IOC_WRITE) : TROVCTL_IOC_WRITE;
        // start_pos at offset 0 (8 bytes) and buflen at 8 (4 bytes); the pointer follows at 12 for
        // i386, giving 16 bytes, or at 16 for x86-64, giving 24, and that size goes into the
        // request code.
        uint8_t record[24] = {};
        uint32_t buflen = static_cast<uint32_t>(buffer->size());
        memcpy(record, &start_pos, 8);
        memcpy(record + 8, &buflen, 4);
        uintptr_t address = reinterpret_cast<uintptr_t>(low);
        std::string form = layout;
        if (form == "native") form = sizeof(void*) == 4 ? "i386" : "x86-64";
        unsigned int size;
        if (form == "i386") {
            uint32_t p32 = static_cast<uint32_t>(address);
            memcpy(record + 12, &p32, 4);
            size = 16;
        } else {
            uint64_t p64 = address;
            memcpy(record + 16, &p64, 8);
            size = 24;
        }
        int answer = Call(TROVCTL_IOC(dir, nr, size), record);
        // Copies back whatever the driver left in the buffer, also when the request failed.
        memcpy(buffer->data(), low, buffer->size());
        munmap(low, buffer->size() + 1);
        return answer;
    }
    int fd() const { return fd_; }

private:
    dev_t dev_;
    int fd_ = -1;
    int init_ = -1;
};

// Bits are taken least significant first: unit 10 is bit 2 of byte 1.
inline bool Bit(const Bytes& map, uint64_t u) { return (map[u / 8] >> (u % 8)) & 1; }

// Every chunk of TROVCTLEMU_POISON_LEN bytes must equal the poison pattern; empty data counts as
// poison.
inline bool IsPoison(const Bytes& data) {
    for (size_t i = 0; i < data.size(); i += TROVCTLEMU_POISON_LEN)
        if (memcmp(data.data() + i, TROVCTLEMU_POISON, TROVCTLEMU_POISON_LEN) != 0) return false;
    return true;
}

class EmulatedDriver : public ::testing::Test {
protected:
    // Without root the test is skipped; the emulation finds its state directory through the
    // TROVCTLEMU_ENV variable.
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root and loop devices";
        state = work / "state";
        mkdir(state.c_str(), 0700);
        setenv(TROVCTLEMU_ENV, state.c_str(), 1);
    }
    void TearDown() override {
        // Whatever a failed test left held is detached and removed.
        for (const std::string& dev : trovtest::SplitLines(trovtest::ShOutput(
                 "ls '" + state + "' 2>/dev/null | sed -n 's/^dev-\\([0-9]*\\)-\\([0-9]*\\)$/\\1:\\2/p'")))
            trovtest::Sh(Tool() + " reset " + dev + " >/dev/null");
        unsetenv(TROVCTLEMU_ENV);
    }
    std::string Tool() const { return "'" + trovtest::BuildDir() + "/linux-trov-client/trovctlemu' -d '" + state + "'"; }
    // Settings and faults are files in the state directory that the emulation reads.
    void Settings(const std::string& text) { trovtest::WriteFile(state + "/settings", text); }
    void Faults(const std::string& text) { trovtest::WriteFile(state + "/faults", text); }
    std::string Trace() { return trovtest::ReadFile(state + "/trace"); }
    // A raw image of random content.
    std::string RandomImage(const std::string& name, size_t size, unsigned seed) {
        std::string path = work / name;
        // The image is written at the given size with seeded random bytes, so the same seed gives
        // the same content.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Bytes data = Random(size, seed);
        EXPECT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size));
        close(fd);
        return path;
    }

    trovtest::TempDir work;
    std::string state;
};

}  // namespace emutest
