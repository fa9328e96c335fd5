// A sparse copy of an xfs volume's used blocks, for inspecting what the
// bitmap names; and the reader's formatted debug lines.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "trovfs.h"
#include "trovfsbits.h"
#include "trovfsio.h"
#include "zellog.h"

namespace {

// Blocks copied per read and write.
constexpr uint64_t kCopyBlocks = 8;

bool WriteAll(int fd, const char* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool SameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens path for the copy: a new or existing regular file of one name,
// never through a symbolic link and never the volume itself; emptied and
// sized to the volume, so the blocks not copied read as zeros.
int OpenTarget(const xfs_fs* fs, const char* path, uint64_t bytes) {
    trov::UniqueFd fd(trov::OpenRegularFile(path, O_RDWR | O_CREAT, 0600));
    if (!fd) {
        debug_print4xfs("Error: open(%s) failed, %s\n", path, strerror(errno));
        return -1;
    }
    if (trov::HasOtherNames(fd.get()) || SameFile(fd.get(), fs->fd)) {
        debug_print4xfs("Error: open(%s) failed, %s\n", path, "the file has another name or is the volume itself");
        return -1;
    }
    if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), (off_t)bytes) != 0) {
        debug_print4xfs("Error: open(%s) failed, %s\n", path, strerror(errno));
        return -1;
    }
    return fd.release();
}

}  // namespace

extern "C" {

void debug_print4xfs(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Standard output may carry data (a map, the agent's protocol): the text
    // goes to the debug log only.
    ZEL_LOG(3, "%s", text);
}

void dump_xfs_to_file(xfs_fs* fs, const char* path) {
    if (!fs || !fs->super || !fs->bitmap || !path) {
        debug_print4xfs("Error: nothing to dump (%s)\n", path ? path : "no path");
        return;
    }
    const xfs_bitmap* bm = fs->bitmap;
    const uint64_t bs = fs->blocksize;
    trov::UniqueFd out(OpenTarget(fs, path, (bm->end + 1) * bs));
    if (!out) return;
    std::vector<char> buf;
    try {
        buf.resize((size_t)(kCopyBlocks * bs));
    } catch (const std::bad_alloc&) {
        debug_print4xfs("Error: malloc(%llu) failed, %s\n", (unsigned long long)(kCopyBlocks * bs), strerror(ENOMEM));
        return;
    }
    debug_print4xfs("[dump = %s]\n", path);
    debug_print4xfs("blocksize = %llu.\n", (unsigned long long)bs);
    debug_print4xfs("bitmap_len = %llu.\n", (unsigned long long)bm->bitmap_len);

    const auto* bits = reinterpret_cast<const unsigned char*>(bm->bmp);
    const uint64_t nbits = bm->end + 1;
    uint64_t readBytes = 0, writtenBytes = 0;
    bool ok = true;
    for (uint64_t pos = trovfs::FindBit(bits, 0, nbits, true); ok && pos < nbits;) {
        uint64_t runEnd = trovfs::FindBit(bits, pos, nbits, false);
        for (; ok && pos < runEnd;) {
            uint64_t blocks = std::min(kCopyBlocks, runEnd - pos);
            size_t len = (size_t)(blocks * bs);
            if (!trovfs::ReadExact(fs->fd, buf.data(), len, pos * bs)) {
                debug_print4xfs("Error: read %lu bytes, but %lu required.\n", 0UL, (unsigned long)len);
                ok = false;
            } else if (readBytes += len, !WriteAll(out.get(), buf.data(), len, pos * bs)) {
                debug_print4xfs("Error: write %lu bytes, but %lu required.\n", 0UL, (unsigned long)len);
                ok = false;
            } else {
                writtenBytes += len;
                pos += blocks;
            }
        }
        pos = trovfs::FindBit(bits, runEnd, nbits, true);
    }
    if (out.close() != 0) debug_print4xfs("Error: close(%s) failed, %s\n", path, strerror(errno));
    debug_print4xfs("total read size = %llu.\n", (unsigned long long)readBytes);
    debug_print4xfs("total write size = %llu.\n", (unsigned long long)writtenBytes);
}

}  // extern "C"
