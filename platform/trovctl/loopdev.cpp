#include "loopdev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "trovcpp/unique_fd.h"

namespace trovemu {

namespace {

constexpr unsigned int kLoopMajor = 7;

std::string LoopPath(uint32_t minor) { return "/dev/loop" + std::to_string(minor); }

// Opens /dev/loopN when it is that block device.
trov::UniqueFd OpenLoop(uint32_t minor, int flags) {
    trov::UniqueFd fd(open(LoopPath(minor).c_str(), flags | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(kLoopMajor, minor)) {
        errno = ENODEV;
        return trov::UniqueFd();
    }
    return fd;
}

// Binds file to loop device minor in one step. 0, or an errno (EBUSY when
// another user took it first).
int Configure(uint32_t minor, int file_fd, const std::string& file, uint32_t block_size, bool* direct_io) {
    trov::UniqueFd loop = OpenLoop(minor, O_RDWR);
    if (!loop) return errno;
    struct loop_config config;
    memset(&config, 0, sizeof(config));
    config.fd = static_cast<uint32_t>(file_fd);
    // Without a block size the kernel would take the sector size of the
    // file system under file (4096 on many), which the copied volume's own
    // file system may not mount with.
    config.block_size = block_size;
    config.info.lo_flags = LO_FLAGS_DIRECT_IO;
    snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s", file.c_str());
    if (ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) return errno;
    struct loop_info64 info;
    *direct_io = ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_DIRECT_IO);
    if (!*direct_io) {
        // The kernel leaves direct I/O off when the file's block size does
        // not fit; ask once more through the dedicated request.
        *direct_io = ioctl(loop.get(), LOOP_SET_DIRECT_IO, 1ul) == 0;
    }
    return 0;
}

}  // namespace

uint32_t AttachLoop(const std::string& file, uint32_t block_size, bool* direct_io) {
    if (block_size < 512 || block_size > 4096 || (block_size & (block_size - 1))) {
        errno = EINVAL;
        return 0;
    }
    trov::UniqueFd file_fd(open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!file_fd) return 0;
    trov::UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return 0;
    for (int attempt = 0; attempt < 256; ++attempt) {
        int free_minor = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (free_minor < 0) return 0;
        if (free_minor > 0) {
            int error = Configure(static_cast<uint32_t>(free_minor), file_fd.get(), file, block_size, direct_io);
            if (error == 0) return static_cast<uint32_t>(free_minor);
            if (error != EBUSY) {
                errno = error;
                return 0;
            }
            continue;  // taken meanwhile by another process
        }
        // loop0 is the free one, and minor 0 is never answered: look above it.
        for (uint32_t minor = 1; minor < 4096; ++minor) {
            int error = Configure(minor, file_fd.get(), file, block_size, direct_io);
            if (error == ENOENT || error == ENXIO) {
                if (ioctl(control.get(), LOOP_CTL_ADD, minor) < 0 && errno != EEXIST) continue;
                error = Configure(minor, file_fd.get(), file, block_size, direct_io);
            }
            if (error == 0) return minor;
        }
        errno = EAGAIN;
        return 0;
    }
    errno = EAGAIN;
    return 0;
}

int DetachLoop(uint32_t minor, const std::string& file) {
    trov::UniqueFd loop = OpenLoop(minor, O_RDONLY);
    if (!loop) return errno == ENOENT || errno == ENXIO || errno == ENODEV ? 0 : errno;
    struct loop_info64 info;
    struct stat st;
    if (ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) return 0;  // no longer bound
    // Never detach a loop device that carries someone else's file now.
    if (stat(file.c_str(), &st) != 0 || info.lo_device != st.st_dev || info.lo_inode != st.st_ino) return 0;
    if (ioctl(loop.get(), LOOP_CLR_FD, 0) != 0) return errno;
    return 0;
}

bool LoopInUse(uint32_t minor) {
    trov::UniqueFd fd = OpenLoop(minor, O_RDONLY | O_EXCL);
    return !fd && errno == EBUSY;
}

int ParseErrno(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    if (*end == '\0' && n > 0 && n < 4096) return static_cast<int>(n);
    for (int e = 1; e < 200; ++e) {
        const char* name = strerrorname_np(e);
        if (name && text == name) return e;
    }
    return 0;
}

}  // namespace trovemu
