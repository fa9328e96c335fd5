// Reading the GRUB legacy boot record: the mount check, the disk's own
// sector 0, stage1 from the boot file system and stage1.5 from the
// program's own directory.
#include "trovmbr.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "trovmbr_report.h"
#include "zeldirs.h"

namespace {

// The mount table that TROVCheckBootable scans for the root and boot mounts.
const char kMountTable[] = "/etc/mtab";
const char kStage1Path[] = "/boot/grub/stage1";
const char kStage15Reiserfs[] = "stage1_5_reiserfs.img";
const char kStage15Ext[] = "stage1_5_e2fs.img";
const char kMenuRoot[] = "/boot/grub/stage2 /boot/grub/menu.lst";
const char kMenuBootDir[] = "/grub/stage2 /grub/menu.lst";
// The menu string, with its terminator, is written here in the stage1.5 buffer. The longer string,
// kMenuRoot, ends well inside kStage15Size.
constexpr size_t kStage15MenuOffset = 539;

// Offsets of the stage1 fields.
constexpr size_t kJumpOpcode = 0;
constexpr size_t kJumpOffset = 1;
constexpr size_t kStage2Address = 66;
// Four bytes, little-endian. TROVLoadStage1 sets it to 1 with the upper three bytes zero.
constexpr size_t kStage2Sector = 68;
constexpr size_t kStage2Segment = 72;

// name resolved through links, or name itself when that fails.
std::string Resolved(const char* name) {
    char resolved[PATH_MAX];
    return realpath(name, resolved) ? std::string(resolved) : std::string(name);
}

// Reads up to size bytes from the start of fd (fewer at its end); the count,
// or -1 with errno set.
ssize_t ReadUpTo(int fd, unsigned char* buf, size_t size) {
    // Retries on EINTR and stops at end of file. A count below size therefore means the data
    // ended, not an error.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Little-endian store: 0x2000 gives at[0]=0x00, at[1]=0x20.
void PutLe16(unsigned char* at, unsigned value) {
    at[0] = value & 0xff;
    at[1] = (value >> 8) & 0xff;
}

bool IsLe16(const unsigned char* at, unsigned value) { return at[0] == (value & 0xff) && at[1] == ((value >> 8) & 0xff); }

// True for a file that only root can change: owned by root, writable by no
// one else (the group only when it is root's).
bool OnlyRootCanWrite(const struct stat& st) {
    // Group write permission is allowed only when the group is root's (gid 0).
    if (st.st_uid != 0) return false;
    if (st.st_mode & S_IWOTH) return false;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
    return true;
}

// The stage1.5 image for kind beside the running program; empty when the
// program's directory is unknown.
std::string Stage15Path(int kind) {
    // Any kind other than kBootKindReiserfs selects the ext image.
    char dir[4096] = {};
    if (!GetProcessModulePath(dir, sizeof dir)) return {};
    return std::string(dir) + "/" + (kind == kBootKindReiserfs ? kStage15Reiserfs : kStage15Ext);
}

}  // namespace

int TROVCheckBootable(const char* dev, int* kind, int* layout) {
    // Reset first, so kind stays "other" unless a matching mount is reiserfs.
    if (kind) *kind = kBootKindOther;
    FILE* table = setmntent(kMountTable, "r");
    if (!table) {
        const int err = errno;
        TROVMBR_REPORT("setmntent(%s) failed [%d][%s].\n", kMountTable, err, strerror(err));
        return -1;
    }
    bool rootFound = false, bootFound = false, separateBoot = false;
    struct mntent entry;
    char strings[3 * PATH_MAX];
    // getmntent_r keeps the entry's strings in this buffer, which has room for several path-length
    // fields.
    while (getmntent_r(table, &entry, strings, sizeof strings)) {
        // A null dev matches no entry, so the result is 1.
        const bool mine = dev && strcmp(entry.mnt_fsname, dev) == 0;
        const bool onRoot = strcmp(entry.mnt_dir, "/") == 0;
        const bool onBoot = strcmp(entry.mnt_dir, "/boot") == 0;
        // A different device on "/boot" rules out the root layout even when dev is mounted on "/".
        if (onBoot && !mine) separateBoot = true;
        if (!mine || !(onRoot || onBoot)) continue;
        (onRoot ? rootFound : bootFound) = true;
        if (kind && strcmp(entry.mnt_type, "reiserfs") == 0) *kind = kBootKindReiserfs;
    }
    endmntent(table);

    int found = -1;
    // For example, dev on "/" with sdb1 on "/boot" gives neither case, so 1. dev on "/boot" alone
    // gives the boot-directory layout. dev on both "/" and "/boot" gives the root layout.
    if (rootFound && !separateBoot)
        found = kBootLayoutRoot;
    else if (!rootFound && bootFound)
        found = kBootLayoutBootDir;
    // layout is left untouched when 1 is returned.
    if (found < 0) return 1;
    if (layout) *layout = found;
    return 0;
}

int TROVIsBootFirstPartition(const char* dev) {
    if (!dev || !*dev) return -1;
    const std::string name = Resolved(dev);
    struct stat st;
    // A name of at least two characters keeps name[n-2] in range.
    if (name.size() <= 1 || stat(name.c_str(), &st) != 0) {
        TROVMBR_REPORT("Invalid boot device [%s]\n", name.c_str());
        return -1;
    }
    const size_t n = name.size();
    const char before = name[n - 2];
    // Examples: "/dev/sda1" passes ('a' before '1'), "/dev/sda2" gives 0, and "/dev/sd11" gives 0
    // (a digit before '1').
    if (name[n - 1] != '1' || before < 'a' || before > 'z') return 0;
    // "p1" after a digit (c0d0p1, nvme0n1p1) is the first partition of a disk
    // whose own name holds digits: not a disk TROVLoadNativeMBR can find.
    if (before == 'p' && n >= 3 && isdigit(static_cast<unsigned char>(name[n - 3]))) return 0;
    return 1;
}

int TROVLoadNativeMBR(const char* dev, unsigned char* buf, int size) {
    // A null buf is reported with size 0.
    if (!buf || size < kBootSectorSize) {
        TROVMBR_REPORT("Incorrect Master Boot Record buffer size [%d][%d]\n", buf ? size : 0, kBootSectorSize);
        return -1;
    }
    if (!dev) {
        TROVMBR_REPORT("Invalid boot device name.\n");
        return -1;
    }
    std::string disk = Resolved(dev);
    // Cuts at the first digit anywhere in the resolved name, for example "/dev/sda1" becomes
    // "/dev/sda".
    const size_t digit = disk.find_first_of("0123456789");
    if (digit != std::string::npos) disk.resize(digit);

    trov::UniqueFd fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        TROVMBR_REPORT("Open file [%s] failed [%d][%s]\n", disk.c_str(), err, strerror(err));
        return -1;
    }
    // All 512 bytes are required. A short read logs error 0 and "short read".
    const ssize_t n = ReadUpTo(fd.get(), buf, kBootSectorSize);
    if (n != kBootSectorSize) {
        const int err = n < 0 ? errno : 0;
        TROVMBR_REPORT("Read file [%s] failed [%d][%s]\n", disk.c_str(), err, n < 0 ? strerror(err) : "short read");
        return -1;
    }
    return 0;
}

int TROVIsExpectedStage1(const unsigned char* sector, int size) {
    if (!sector || size < kBootSectorSize) return 0;
    // Checks the jump opcode and offset and the little-endian address and segment. The stage2
    // sector field is not examined.
    return sector[kJumpOpcode] == 0xEB && sector[kJumpOffset] == 0x48 && IsLe16(sector + kStage2Address, 0x8000) &&
                   IsLe16(sector + kStage2Segment, 0x0800)
               ? 1
               : 0;
}

int TROVLoadStage1(const char* /*dev*/, unsigned char* buf, int size) {
    if (!buf) return 0;
    if (size < kBootSectorSize) {
        TROVMBR_REPORT("Incorrect stage1 buffer size [%d][%d]\n", size, kBootSectorSize);
        return -1;
    }
    trov::UniqueFd fd(open(kStage1Path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        TROVMBR_REPORT("Open file [%s] failed [%d][%s]\n", kStage1Path, err, strerror(err));
        return -1;
    }
    // Zeroed first, so a file shorter than a sector leaves a zero tail. Unlike the native sector,
    // a short file is not an error here.
    memset(buf, 0, kBootSectorSize);
    if (ReadUpTo(fd.get(), buf, kBootSectorSize) < 0) {
        const int err = errno;
        TROVMBR_REPORT("Read file [%s] failed [%d][%s]\n", kStage1Path, err, strerror(err));
        return -1;
    }
    // Load stage1.5, embedded right after sector 0, in place of stage2.
    PutLe16(buf + kStage2Address, 0x2000);
    // Sector field set to 1, as a four-byte little-endian value.
    buf[kStage2Sector] = 1;
    buf[kStage2Sector + 1] = buf[kStage2Sector + 2] = buf[kStage2Sector + 3] = 0;
    PutLe16(buf + kStage2Segment, 0x0200);
    return 0;
}

int TROVLoadStage15(int kind, unsigned char* buf, int size, int layout) {
    if (!buf) return 0;
    if (size < kStage15Size) {
        TROVMBR_REPORT("Incorrect stage15 buffer size [%d][%d]\n", size, kStage15Size);
        return -1;
    }
    const std::string path = Stage15Path(kind);
    if (path.empty()) {
        TROVMBR_REPORT("The program's directory is unknown.\n");
        return -1;
    }
    // Not through a link, and without waiting on a FIFO put in its place.
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // An open failure returns -1 without a report, including a path that is a symbolic link.
    if (!fd) return -1;
    struct stat st;
    // fstat on the opened descriptor checks the very file that is then read, not the path again.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !OnlyRootCanWrite(st)) {
        TROVMBR_REPORT("Refused file [%s]: not owned by root or writable by others.\n", path.c_str());
        return -1;
    }
    memset(buf, 0, kStage15Size);
    if (ReadUpTo(fd.get(), buf, kStage15Size) < 0) {
        const int err = errno;
        TROVMBR_REPORT("Read file [%s] failed [%d][%s]\n", path.c_str(), err, strerror(err));
        return -1;
    }
    const char* menu = layout == kBootLayoutRoot ? kMenuRoot : kMenuBootDir;
    // Copies the terminator too, over the image's bytes from kStage15MenuOffset.
    memcpy(buf + kStage15MenuOffset, menu, strlen(menu) + 1);
    return 0;
}

int TROVReadMBR(const char* dev, unsigned char* mbr, int mbrSize, unsigned char* stage15, int* stage15Size) {
    int kind = kBootKindOther;
    int layout = kBootLayoutRoot;
    // Passes 1 (not holding the GRUB files) or -1 straight to the caller.
    const int bootable = TROVCheckBootable(dev, &kind, &layout);
    if (bootable != 0) return bootable;
    const int first = TROVIsBootFirstPartition(dev);
    if (first < 0) return -1;

    // The disk's own sector is kept only for a first partition whose sector 0 is the expected
    // stage1. Otherwise mbr is overwritten with the stage1 file.
    if (first == 1) {
        if (TROVLoadNativeMBR(dev, mbr, mbrSize) != 0) return -1;
        if (TROVIsExpectedStage1(mbr, mbrSize)) {
            // On this path stage15 is left untouched.
            if (stage15Size) *stage15Size = 0;
            TROVDumpMBRToFile(mbr, nullptr);
            return 0;
        }
    }
    if (TROVLoadStage1(dev, mbr, mbrSize) != 0) return -1;
    // *stage15Size on entry is the buffer's capacity. A null stage15Size gives capacity 0, so a
    // non-null stage15 is refused. A null stage15 reads nothing and succeeds.
    if (TROVLoadStage15(kind, stage15, stage15Size ? *stage15Size : 0, layout) != 0) return -1;
    if (stage15Size) *stage15Size = kStage15Size;
    // A null path shows the sector on standard error and writes no file.
    TROVDumpMBRToFile(mbr, nullptr);
    return 0;
}

int TROVGetHDType(const char* dev) {
    if (!dev || !*dev) return 0;
    const std::string name = Resolved(dev);
    // Prefix tests on the resolved name: "/dev/sdb2" gives 2, "/dev/xvda1" gives 0.
    if (name.compare(0, 7, "/dev/hd") == 0) return 1;
    if (name.compare(0, 7, "/dev/sd") == 0) return 2;
    return 0;
}
