// Boot-record helpers on a disk image with a first partition at 1 MiB,
// both on loop devices, reached in a private mount namespace through nodes
// of our own names on a tmpfs /dev: /dev/sdq (the disk), /dev/sdq1 and
// /dev/sdq2 (both the partition). The partition's ext4 is mounted on /boot
// with the GRUB files; the stage1.5 images lie in a tmpfs over the test
// program's own directory; /tmp and /root are tmpfs of the namespace (a
// checkout below them reached through trovtest::MountTmpfsKeepingTrees).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "trovimage.h"
#include "trovmbr.h"
#include "trovmbr_appwriter.h"
#include "trovtest.h"

namespace test_trovmbr_boot {

namespace {

using trovtest::TempDir;

constexpr uint64_t kPartitionOffset = 1 << 20;

std::string Bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 29 + seed * 13 + (i >> 4)) & 0xff);
    return data;
}

std::string S(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A GRUB stage1 that loads stage2 directly (address 0x8000, segment 0x0800).
std::string DirectStage1(unsigned seed) {
    std::string s = Bytes(512, seed);
    s[0] = '\xeb';
    s[1] = '\x48';
    s[66] = '\x00';
    s[67] = '\x80';
    s[72] = '\x00';
    s[73] = '\x08';
    return s;
}

// Boot code of another kind (GRUB 2's jump).
std::string OtherBootCode() {
    std::string s = Bytes(512, 21);
    s[0] = '\xeb';
    s[1] = '\x63';
    return s;
}

// stage1 pointed at a stage1.5 embedded from sector 1.
std::string PointedAtStage15(std::string s) {
    const unsigned char fields[] = {0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02};
    memcpy(s.data() + 66, fields, sizeof fields);
    return s;
}

// A stage1.5 image as read: padded with zeros, the menu paths at byte 539.
std::string Stage15AsRead(const std::string& image, const std::string& menu) {
    std::string s = image;
    s.resize(kStage15Size, '\0');
    memcpy(s.data() + 539, menu.c_str(), menu.size() + 1);
    return s;
}

std::string ProgramDir() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? n : 0);
    return path.substr(0, path.rfind('/'));
}

std::string Hexdump(const std::string& data) {
    TempDir dir;
    trovtest::WriteFile(dir / "sector", data);
    return trovtest::ShOutput("hexdump -C -v " + dir / "sector");
}

bool Mount(const char* source, const char* target, const char* type, unsigned long flags = 0) {
    if (mount(source, target, type, flags, nullptr) == 0) return true;
    fprintf(stderr, "mount %s on %s: %s\n", source, target, strerror(errno));
    return false;
}

bool ReadOnly(const char* target) { return Mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY); }

bool Node(const char* path, dev_t rdev) { return mknod(path, S_IFBLK | 0600, rdev) == 0; }

bool WriteSector0(const std::string& sector) {
    int fd = open("/dev/sdq", O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pwrite(fd, sector.data(), 512, 0) == 512 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

bool Plant(const std::string& path, const std::string& data, mode_t mode = 0644) {
    trovtest::WriteFile(path, data, mode);
    return chmod(path.c_str(), mode) == 0 && trovtest::ReadFile(path) == data;
}

// The names in a directory, sorted.
std::vector<std::string> Entries(const char* path) {
    std::vector<std::string> names;
    trov::UniqueDir dir(opendir(path));
    while (dir) {
        const struct dirent* entry = readdir(dir.get());
        if (!entry) break;
        names.push_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The disk image and its two loop devices (the disk, the partition with an
// empty ext4).
class BootDisk {
public:
    BootDisk() {
        const std::string image = dir_ / "disk.img";
        if (trovtest::Sh("truncate -s 40M " + image) != 0) throw std::runtime_error("truncate");
        disk_ = std::make_unique<trovtest::LoopDevice>(image);
        part_ = std::make_unique<trovtest::LoopDevice>(image, kPartitionOffset);
        if (trovtest::Sh("mkfs.ext4 -q -F -E nodiscard " + part_->path() + " >/dev/null 2>&1") != 0)
            throw std::runtime_error("mkfs.ext4");
        struct stat st;
        if (stat(disk_->path().c_str(), &st) != 0) throw std::runtime_error("stat disk");
        diskRdev_ = st.st_rdev;
        if (stat(part_->path().c_str(), &st) != 0) throw std::runtime_error("stat partition");
        partRdev_ = st.st_rdev;
    }

    // Runs body in a new mount namespace with the nodes, tmpfs mounts and
    // standard error as described above.
    int Run(const std::function<int()>& body) const {
        const std::string programDir = ProgramDir();
        return trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
            if (!Mount("tmpfs", "/dev", "tmpfs")) return 90;
            try {
                for (const char* dir : {"/tmp", "/root"}) trovtest::MountTmpfsKeepingTrees(dir, nullptr);
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                return 90;
            }
            if (!Mount("tmpfs", programDir.c_str(), "tmpfs")) return 91;
            if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 || !Node("/dev/sdq", diskRdev_) ||
                !Node("/dev/sdq1", partRdev_) || !Node("/dev/sdq2", partRdev_))
                return 92;
            int rc = body();
            umount2("/boot", MNT_DETACH);
            umount2("/dev", MNT_DETACH);
            return rc;
        });
    }

    static std::string Stage15Path(const char* name) { return ProgramDir() + "/" + name; }

private:
    TempDir dir_;
    std::unique_ptr<trovtest::LoopDevice> disk_, part_;
    dev_t diskRdev_ = 0, partRdev_ = 0;
};

struct ReadResult {
    int rc = -2;
    std::string mbr, stage15, err;
    int stage15Size = kStage15Size;
};

ReadResult ReadMBR(const char* dev) {
    ReadResult r;
    unsigned char mbr[512];
    unsigned char stage15[kStage15Size];
    memset(mbr, 0xaa, sizeof mbr);
    memset(stage15, 0xaa, sizeof stage15);
    testing::internal::CaptureStderr();
    r.rc = TROVReadMBR(dev, mbr, sizeof mbr, stage15, &r.stage15Size);
    r.err = testing::internal::GetCapturedStderr();
    r.mbr = S(mbr, sizeof mbr);
    r.stage15 = S(stage15, sizeof stage15);
    return r;
}

}  // namespace

// /dev/sdq1 (first partition) and /dev/sdq2 mounted on /boot in turn, read
// only: the disk's own stage1 when it loads stage2 directly and the device
// is a first partition, else GRUB's files. No file is written anywhere; a
// link at the old dump path stays as it is.
TEST(BootRecord, BootMountedOnAPartition) {
    BootDisk disk;
    const std::string direct = DirectStage1(1), other = OtherBootCode();
    const std::string stage1File = DirectStage1(2);
    const std::string image = Bytes(7000, 3), decoy = Bytes(9000, 4);
    const std::string fromFiles = PointedAtStage15(stage1File);
    const std::string stage15 = Stage15AsRead(image, "/grub/stage2 /grub/menu.lst");
    const std::string directDump = Hexdump(direct), filesDump = Hexdump(fromFiles);
    const std::string programDir = ProgramDir();

    EXPECT_EQ(0, disk.Run([&]() -> int {
        // Empty, but for the way to a checkout below /root.
        const std::vector<std::string> rootEntries = Entries("/root");
        // The GRUB files: stage1 on the boot file system, stage1.5 beside
        // the program, another stage1.5 in the working directory.
        CHILD_EXPECT(Mount("/dev/sdq1", "/boot", "ext4"));
        CHILD_EXPECT(mkdir("/boot/grub", 0755) == 0 && Plant("/boot/grub/stage1", stage1File));
        CHILD_EXPECT(umount("/boot") == 0);
        CHILD_EXPECT(Plant(BootDisk::Stage15Path("stage1_5_e2fs.img"), image));
        CHILD_EXPECT(ReadOnly(programDir.c_str()));
        CHILD_EXPECT(Plant("/tmp/stage1_5_e2fs.img", decoy) && chdir("/tmp") == 0);
        CHILD_EXPECT(Plant("/tmp/precious", "keep") && symlink("/tmp/precious", "/tmp/mbr001.dump.img") == 0);

        const struct {
            const char* dev;
            const std::string& sector0;
            bool native;
        } cases[] = {{"/dev/sdq1", direct, true}, {"/dev/sdq1", other, false}, {"/dev/sdq2", direct, false}};
        for (const auto& c : cases) {
            fprintf(stderr, "case %s native %d\n", c.dev, c.native);
            CHILD_EXPECT(WriteSector0(c.sector0));
            CHILD_EXPECT(Mount(c.dev, "/boot", "ext4", MS_RDONLY));
            int kind = -1, layout = -1;
            CHILD_EXPECT(TROVCheckBootable(c.dev, &kind, &layout) == 0 && kind == 0 && layout == 0);
            ReadResult r = ReadMBR(c.dev);
            CHILD_EXPECT(r.rc == 0);
            if (c.native) {
                CHILD_EXPECT(r.mbr == direct && r.stage15Size == 0 && r.err == directDump);
                CHILD_EXPECT(r.stage15 == std::string(kStage15Size, '\xaa'));
            } else {
                CHILD_EXPECT(r.mbr == fromFiles && r.stage15Size == kStage15Size && r.err == filesDump);
                CHILD_EXPECT(r.stage15 == stage15);
            }
            CHILD_EXPECT(umount("/boot") == 0);
        }
        struct stat st;
        CHILD_EXPECT(lstat("/tmp/mbr001.dump.img", &st) == 0 && S_ISLNK(st.st_mode));
        CHILD_EXPECT(trovtest::ReadFile("/tmp/precious") == "keep");
        CHILD_EXPECT(Entries("/root") == rootEntries);

        // A link to the partition counts by what it names; its disk's
        // sector is read, not the partition's (ext4 leaves that zero).
        CHILD_EXPECT(WriteSector0(direct));
        CHILD_EXPECT(mkdir("/dev/disk", 0755) == 0 && symlink("/dev/sdq1", "/dev/disk/boot") == 0);
        CHILD_EXPECT(TROVGetHDType("/dev/disk/boot") == 2);
        CHILD_EXPECT(TROVIsBootFirstPartition("/dev/disk/boot") == 1);
        unsigned char sector[512];
        CHILD_EXPECT(TROVLoadNativeMBR("/dev/disk/boot", sector, sizeof sector) == 0);
        CHILD_EXPECT(S(sector, sizeof sector) == direct);
        return 0;
    }));
}

// Mount tables planted over /etc/mtab: which mounts hold the GRUB files,
// the reiserfs kind, the root layout's paths, and nothing read when the
// device holds no GRUB files.
TEST(BootRecord, MountTableAndRootLayout) {
    BootDisk disk;
    const std::string stage1File = DirectStage1(5);
    const std::string reiserImage = Bytes(6000, 6), extImage = Bytes(6000, 7);
    const std::string fromFiles = PointedAtStage15(stage1File);
    const std::string stage15 = Stage15AsRead(reiserImage, "/boot/grub/stage2 /boot/grub/menu.lst");
    const std::string filesDump = Hexdump(fromFiles);

    EXPECT_EQ(0, disk.Run([&]() -> int {
        CHILD_EXPECT(Mount("tmpfs", "/etc", "tmpfs") && Mount("tmpfs", "/boot", "tmpfs"));
        CHILD_EXPECT(mkdir("/boot/grub", 0755) == 0 && Plant("/boot/grub/stage1", stage1File));
        CHILD_EXPECT(Plant(BootDisk::Stage15Path("stage1_5_reiserfs.img"), reiserImage));
        CHILD_EXPECT(Plant(BootDisk::Stage15Path("stage1_5_e2fs.img"), extImage));
        CHILD_EXPECT(WriteSector0(OtherBootCode()));

        const struct {
            const char* table;
            const char* dev;
            int rc, kind, layout;
        } cases[] = {
            {"/dev/sdq1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n", "/dev/sdq1", 0, 0, 1},
            {"/dev/sdq1 / reiserfs rw 0 0\n", "/dev/sdq1", 0, 1, 1},
            {"/dev/sdq2 /boot reiserfs rw 0 0\n/dev/sdq1 / ext4 rw 0 0\n", "/dev/sdq2", 0, 1, 0},
            {"/dev/sdq2 /boot ext4 rw 0 0\n/dev/sdq1 / reiserfs rw 0 0\n", "/dev/sdq1", 1, 1, -1},
            {"/dev/sdq1 /home ext4 rw 0 0\n", "/dev/sdq1", 1, 0, -1},
            {"/dev/sdq10 / ext4 rw 0 0\n/dev/sdq10 /boot ext4 rw 0 0\n", "/dev/sdq1", 1, 0, -1},
            {"", "/dev/sdq1", 1, 0, -1},
        };
        for (const auto& c : cases) {
            fprintf(stderr, "case %s: %s", c.dev, c.table);
            CHILD_EXPECT(Plant("/etc/mtab", c.table));
            int kind = -1, layout = -1;
            CHILD_EXPECT(TROVCheckBootable(c.dev, &kind, &layout) == c.rc);
            CHILD_EXPECT(kind == c.kind && layout == c.layout);
            if (c.rc != 0) {
                // Nothing read, nothing shown.
                ReadResult r = ReadMBR(c.dev);
                CHILD_EXPECT(r.rc == 1 && r.err.empty());
                CHILD_EXPECT(r.mbr == std::string(512, '\xaa') && r.stage15Size == kStage15Size);
            }
        }
        // The root file system holds the GRUB files under /boot/grub.
        CHILD_EXPECT(Plant("/etc/mtab", "/dev/sdq1 / reiserfs rw 0 0\n"));
        ReadResult r = ReadMBR("/dev/sdq1");
        CHILD_EXPECT(r.rc == 0 && r.mbr == fromFiles && r.stage15 == stage15);
        CHILD_EXPECT(r.stage15Size == kStage15Size && r.err == filesDump);

        // No mount table.
        CHILD_EXPECT(unlink("/etc/mtab") == 0);
        int kind = -1, layout = -1;
        testing::internal::CaptureStderr();
        CHILD_EXPECT(TROVCheckBootable("/dev/sdq1", &kind, &layout) == -1);
        std::string err = testing::internal::GetCapturedStderr();
        CHILD_EXPECT(err.find(":trovmbr.cpp") == 4 && err.find(" setmntent(/etc/mtab) failed [2][") != std::string::npos);
        CHILD_EXPECT(ReadMBR("/dev/sdq1").rc == -1);
        return 0;
    }));
}

// stage1.5 comes only from the program's own directory, from a regular
// file of root's that nobody else may write; stage1 and the disk must be
// there to be read.
TEST(BootRecord, WhatIsReadAndWhatIsRefused) {
    BootDisk disk;
    const std::string image = Bytes(5000, 8);
    const std::string good = Stage15AsRead(image, "/grub/stage2 /grub/menu.lst");
    const std::string path = BootDisk::Stage15Path("stage1_5_e2fs.img");

    EXPECT_EQ(0, disk.Run([&]() -> int {
        const struct {
            const char* what;
            uid_t uid;
            gid_t gid;
            mode_t mode;
            bool read;
        } cases[] = {
            {"root's", 0, 0, 0644, true},       {"root's, group root may write", 0, 0, 0664, true},
            {"another user's", 1000, 0, 0644, false}, {"another group may write", 0, 100, 0664, false},
            {"anyone may write", 0, 0, 0666, false},
        };
        unsigned char buf[kStage15Size];
        for (const auto& c : cases) {
            fprintf(stderr, "case %s\n", c.what);
            CHILD_EXPECT(Plant(path, image, c.mode) && chown(path.c_str(), c.uid, c.gid) == 0);
            testing::internal::CaptureStderr();
            const int rc = TROVLoadStage15(0, buf, sizeof buf, 0);
            std::string err = testing::internal::GetCapturedStderr();
            CHILD_EXPECT(rc == (c.read ? 0 : -1));
            if (c.read) CHILD_EXPECT(S(buf, sizeof buf) == good && err.empty());
            if (!c.read) CHILD_EXPECT(err.find("Refused file [" + path + "]") != std::string::npos);
            CHILD_EXPECT(unlink(path.c_str()) == 0);
        }
        // A link (even to root's file), a directory, a FIFO, nothing: refused.
        CHILD_EXPECT(Plant("/tmp/root-owned", image));
        CHILD_EXPECT(symlink("/tmp/root-owned", path.c_str()) == 0);
        CHILD_EXPECT(TROVLoadStage15(0, buf, sizeof buf, 0) == -1);
        CHILD_EXPECT(unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0);
        CHILD_EXPECT(TROVLoadStage15(0, buf, sizeof buf, 0) == -1);
        CHILD_EXPECT(rmdir(path.c_str()) == 0 && mkfifo(path.c_str(), 0644) == 0);
        CHILD_EXPECT(TROVLoadStage15(0, buf, sizeof buf, 0) == -1);
        CHILD_EXPECT(unlink(path.c_str()) == 0);
        // Only in the working directory: not read.
        CHILD_EXPECT(Plant("/tmp/stage1_5_e2fs.img", image) && chdir("/tmp") == 0);
        CHILD_EXPECT(TROVLoadStage15(0, buf, sizeof buf, 0) == -1);

        // No stage1 on the boot file system.
        CHILD_EXPECT(Mount("tmpfs", "/boot", "tmpfs"));
        unsigned char sector[512];
        testing::internal::CaptureStderr();
        CHILD_EXPECT(TROVLoadStage1("/dev/sdq1", sector, sizeof sector) == -1);
        std::string err = testing::internal::GetCapturedStderr();
        CHILD_EXPECT(err.find("Open file [/boot/grub/stage1] failed [2][") != std::string::npos);

        // A disk shorter than a sector, a disk that is not there.
        CHILD_EXPECT(Plant("/dev/sdr", std::string(100, 'x')));
        CHILD_EXPECT(TROVLoadNativeMBR("/dev/sdr1", sector, sizeof sector) == -1);
        CHILD_EXPECT(TROVLoadNativeMBR("/dev/sdx1", sector, sizeof sector) == -1);
        return 0;
    }));
}

// Without SYN_DB_TOOL_DIR (or with it empty) the hooks are those of the
// program's own directory.
TEST(BootRecord, HooksBesideTheProgram) {
    BootDisk disk;
    const std::string programDir = ProgramDir();
    EXPECT_EQ(0, disk.Run([&]() -> int {
        for (const char* name : {"trovsyndb.sh", "trovunsyndb.sh"})
            CHILD_EXPECT(Plant(programDir + "/" + name,
                               std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/") + name + ".args\n", 0755));
        const std::string volume = "/mnt/a b \"c\" $(touch /tmp/pwned)";
        unsetenv("SYN_DB_TOOL_DIR");
        CHILD_EXPECT(app_writer(volume.c_str(), "/j s.js").syn() == 0);
        CHILD_EXPECT(trovtest::ReadFile("/tmp/trovsyndb.sh.args") == volume + "\n/j s.js\n");
        setenv("SYN_DB_TOOL_DIR", "", 1);
        CHILD_EXPECT(app_writer(volume.c_str(), "/k.js").unsyn() == 0);
        CHILD_EXPECT(trovtest::ReadFile("/tmp/trovunsyndb.sh.args") == volume + "\n/k.js\n");
        CHILD_EXPECT(!trovtest::Exists("/tmp/pwned"));
        return 0;
    }));
}

}  // namespace test_trovmbr_boot
