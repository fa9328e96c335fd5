// Showing a boot sector (hexdump -C layout, on standard error) and saving
// it to a file of the caller's choice.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "trovmbr.h"
#include "trovmbr_report.h"

namespace {

constexpr size_t kBytesPerLine = 16;

// Writes all of data to fd; false with errno set when that fails.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Saves the sector in a file made for it at path; an existing name (file or
// link) is refused. A file that cannot be written whole is removed.
void SaveSector(const unsigned char* sector, const char* path) {
    trov::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        TROVMBR_REPORT("Open file [%s] failed [%d][%s]\n", path, err, strerror(err));
        return;
    }
    if (!WriteAll(fd.get(), sector, kBootSectorSize) || fsync(fd.get()) != 0 || fd.close() != 0) {
        const int err = errno;
        TROVMBR_REPORT("Write file [%s] failed [%d][%s]\n", path, err, strerror(err));
        unlink(path);
    }
}

}  // namespace

std::string FormatHexDump(const unsigned char* data, size_t size) {
    std::string text;
    char piece[32];
    for (size_t line = 0; line < size; line += kBytesPerLine) {
        snprintf(piece, sizeof piece, "%08zx  ", line);
        text += piece;
        const size_t count = size - line < kBytesPerLine ? size - line : kBytesPerLine;
        for (size_t i = 0; i < kBytesPerLine; ++i) {
            if (i < count) {
                snprintf(piece, sizeof piece, "%02x ", data[line + i]);
                text += piece;
            } else {
                text += "   ";
            }
            if (i == 7) text += ' ';
        }
        text += " |";
        for (size_t i = 0; i < count; ++i) {
            const unsigned char c = data[line + i];
            text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        text += "|\n";
    }
    if (size > 0) {
        snprintf(piece, sizeof piece, "%08zx\n", size);
        text += piece;
    }
    return text;
}

void TROVDumpMBRToFile(const unsigned char* sector, const char* path) {
    if (!sector) {
        TROVMBR_REPORT("No sector to dump.\n");
        return;
    }
    if (path) SaveSector(sector, path);
    const std::string dump = FormatHexDump(sector, kBootSectorSize);
    fputs(dump.c_str(), stderr);
    fflush(stderr);
}
