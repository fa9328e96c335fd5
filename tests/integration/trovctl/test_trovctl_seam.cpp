// The control-device seam with and without the driver emulation, and the
// emulation's answers to registration, check, verify UUID, control
// parameters and the boot-recovery device, in both record layouts.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include <string>

#include "trovctl_def.h"
#include "trovctl_seam.h"
#include "trovctlemu.h"
#include "trovtest.h"

namespace test_trovctl_seam {

using trovtest::TempDir;

namespace {

// A block device of this machine (registration only looks it up).
dev_t SomeBlockDevice() {
    // If the directory cannot be opened, the loop never runs and 0 is returned. Entries such as
    // "." fail the sscanf and are skipped.
    DIR* dir = opendir("/sys/dev/block");
    dev_t dev = 0;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        unsigned int ma, mi;
        if (sscanf(entry->d_name, "%u:%u", &ma, &mi) == 2) {
            dev = makedev(ma, mi);
            break;
        }
    }
    if (dir) closedir(dir);
    return dev;
}

int Request(int fd, unsigned long code, void* arg) {
    // errno is cleared first so a value left by an earlier call is not reported.
    errno = 0;
    return trovctl_ioctl(fd, code, arg) == 0 ? 0 : errno;
}

class Emulated : public ::testing::Test {
protected:
    // Each test gets its own state directory, named in the environment in SetUp and removed from
    // it in TearDown.
    void SetUp() override { setenv(TROVCTLEMU_ENV, state.path().c_str(), 1); }
    void TearDown() override { unsetenv(TROVCTLEMU_ENV); }
    int Open() { return trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC); }
    std::string Trace() { return trovtest::ReadFile(state / "trace"); }
    TempDir state;
};

}  // namespace

TEST(TrovctlSeam, WithoutEmulationTheRealDeviceIsUsed) {
    unsetenv(TROVCTLEMU_ENV);
    // The test only runs where the device path is absent, so opening it must fail with ENOENT.
    if (access(TROVCTL_DEVICE, F_OK) == 0) GTEST_SKIP() << "this machine has the driver";
    errno = 0;
    EXPECT_EQ(-1, trovctl_open(TROVCTL_DEVICE, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    setenv(TROVCTLEMU_ENV, "", 1);  // empty counts as unset
    EXPECT_EQ(-1, trovctl_open(TROVCTL_DEVICE, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    unsetenv(TROVCTLEMU_ENV);
}

TEST_F(Emulated, StateDirectoryMustBeADirectory) {
    trovtest::WriteFile(state / "file", "x");
    // An existing file gives ENOTDIR, and a missing path gives ENOENT.
    setenv(TROVCTLEMU_ENV, (state / "file").c_str(), 1);
    EXPECT_EQ(-1, trovctl_open(TROVCTL_DEVICE, O_RDWR));
    EXPECT_EQ(ENOTDIR, errno);
    setenv(TROVCTLEMU_ENV, (state / "missing").c_str(), 1);
    EXPECT_EQ(-1, trovctl_open(TROVCTL_DEVICE, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(Emulated, RegistrationCheckAndVerifyUuid) {
    dev_t dev = SomeBlockDevice();
    ASSERT_NE(0u, dev);
    int fd = Open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);

    volinfo info{};
    // The check is refused with EBADFD until an INIT on this descriptor.
    EXPECT_EQ(EBADFD, Request(fd, IOCTL_CHECK_SNAPSHOT, &info)) << "no device registered on this descriptor";
    devno id{major(dev), minor(dev)};
    EXPECT_EQ(0, Request(fd, IOCTL_INIT, &id));
    // The device is registered once, and a second INIT gets EEXIST.
    EXPECT_EQ(EEXIST, Request(fd, IOCTL_INIT, &id));
    EXPECT_EQ(0, Request(fd, IOCTL_CHECK_SNAPSHOT, &info));
    // Filled with 0xAB so the check below shows the failed request wrote nothing.
    memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(ENOENT, Request(fd, IOCTL_GET_VERIFYINFO, &info));
    EXPECT_EQ(0xAB, info.uuid[0]) << "untouched";
    // Result 1 with an all-zero UUID, which the trace prints as 32 zeros.
    resultinfo result{1, {}};
    EXPECT_EQ(ENOENT, Request(fd, IOCTL_RELEASE_SNAPSHOT, &result)) << "nothing held";
    EXPECT_EQ(0, trovctl_close(fd));

    // Another descriptor (as a later job would open) finds the registration.
    int again = Open();
    ASSERT_GE(again, 0);
    // The registration outlives the descriptor, so INIT from a new one gets EEXIST.
    EXPECT_EQ(EEXIST, Request(again, IOCTL_INIT, &id));
    devno none{4095, 1048575};
    // A device number no block device has.
    EXPECT_EQ(ENODEV, Request(again, IOCTL_INIT, &none));
    EXPECT_EQ(ENOTTY, Request(again, 0xC034D799ul, &info));
    EXPECT_EQ(ENOTTY, Request(again, 0x4011D706ul, &info)) << "a size neither layout has";
    trovctl_close(again);

    std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find(" INIT code=0x4008D702 dev=" + std::to_string(major(dev)) + ":" +
                                            std::to_string(minor(dev)) + " => 0"));
    EXPECT_NE(std::string::npos, trace.find(" INIT code=0x4008D702 dev=4095:1048575 no such block device => ENODEV"));
    EXPECT_NE(std::string::npos, trace.find(" CHECK_SNAPSHOT code=0xC034D704 dev="));
    EXPECT_NE(std::string::npos, trace.find(" RELEASE_SNAPSHOT code=0x4014D709 dev="));
    EXPECT_NE(std::string::npos, trace.find("result=1 uuid=00000000000000000000000000000000 => ENOENT"));
}

TEST_F(Emulated, CheckFaultAnswersAsConfigured) {
    dev_t dev = SomeBlockDevice();
    int fd = Open();
    ASSERT_GE(fd, 0);
    devno id{major(dev), minor(dev)};
    ASSERT_EQ(0, Request(fd, IOCTL_INIT, &id));
    volinfo info{};
    // The errno can be given by name or by number; 16 is EBUSY on Linux.
    for (const char* fault : {"EBUSY", "EEXIST", "16"}) {
        trovtest::WriteFile(state / "faults", std::string("check_errno=") + fault + "\n");
        EXPECT_EQ(strcmp(fault, "EEXIST") == 0 ? EEXIST : EBUSY, Request(fd, IOCTL_CHECK_SNAPSHOT, &info)) << fault;
    }
    // A fault for another device leaves this one alone.
    trovtest::WriteFile(state / "faults", "check_errno@4095:1=EBUSY\n");
    EXPECT_EQ(0, Request(fd, IOCTL_CHECK_SNAPSHOT, &info));
    trovctl_close(fd);
}

TEST_F(Emulated, ControlParametersInBothLayouts) {
    int fd = Open();
    ASSERT_GE(fd, 0);
    ctlparas native{};
    native.queue_depth = 4096;
    native.pre_queue_depth = 3072;
    native.throughput = 120;
    native.autorecovery_endio = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234567u));
    // The values are stored as text lines in state/ctlparas.
    EXPECT_EQ(0, Request(fd, IOCTL_SET_CTLPARAS, &native)) << "no registration needed";
    std::string stored = trovtest::ReadFile(state / "ctlparas");
    EXPECT_NE(std::string::npos, stored.find("queue_depth=4096\n"));
    EXPECT_NE(std::string::npos, stored.find("pre_queue_depth=3072\n"));
    EXPECT_NE(std::string::npos, stored.find("throughput=120\n"));
    EXPECT_NE(std::string::npos, stored.find("autorecovery_endio=0x1234567\n"));

    // The other layout, written byte by byte.
    uint8_t i386[16] = {};
    uint8_t x64[24] = {};
    int32_t values[3] = {7, 8, 9};
    uint32_t p32 = 0xCAFE;
    uint64_t p64 = 0xBEEF;
    memcpy(i386, values, 12);
    memcpy(i386 + 12, &p32, 4);
    memcpy(x64, values, 12);
    memcpy(x64 + 16, &p64, 8);
    // This code takes the 16-byte record, and the one below the 24-byte record; each is stored
    // with its layout name.
    EXPECT_EQ(0, Request(fd, 0x4010D70Ful, i386));
    stored = trovtest::ReadFile(state / "ctlparas");
    EXPECT_NE(std::string::npos, stored.find("autorecovery_endio=0xcafe\nlayout=i386\n"));
    EXPECT_NE(std::string::npos, stored.find("queue_depth=7\n"));
    EXPECT_EQ(0, Request(fd, 0x4018D70Ful, x64));
    stored = trovtest::ReadFile(state / "ctlparas");
    EXPECT_NE(std::string::npos, stored.find("autorecovery_endio=0xbeef\nlayout=x86-64\n"));
    EXPECT_NE(std::string::npos, stored.find("throughput=9\n"));
    trovctl_close(fd);
}

TEST_F(Emulated, BootRecoveryDeviceOnlyWhenTheSettingsNameAnAddress) {
    errno = 0;
    EXPECT_EQ(-1, trovctl_open(TROVCTL_INSTBMR_DEVICE, O_RDWR));
    EXPECT_EQ(ENOENT, errno) << "as on a node without the component";
    // Only the known device paths are emulated.
    EXPECT_EQ(-1, trovctl_open("/dev/other", O_RDWR));

    trovtest::WriteFile(state / "settings", "instbmr_endio=0xc0de1234\n");
    int fd = trovctl_open(TROVCTL_INSTBMR_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    void* address = nullptr;  // 4 bytes arrive; the rest stays zero
    EXPECT_EQ(0, Request(fd, IOCTL_INSTBMR_GET_ENDIO, &address));
    EXPECT_EQ(0xc0de1234u, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
    // The whole pointer equals the 32-bit value, so its upper bytes stayed zero.
    EXPECT_EQ(static_cast<uintptr_t>(0xc0de1234u), reinterpret_cast<uintptr_t>(address));
    devno id{1, 1};
    // The boot-recovery device refuses snapshot-driver requests with ENOTTY.
    EXPECT_EQ(ENOTTY, Request(fd, IOCTL_INIT, &id)) << "not a snapshot-driver request";
    trovctl_close(fd);
    EXPECT_NE(std::string::npos, Trace().find("INSTBMR_GET_ENDIO code=0x8004D712 endio=0xc0de1234 => 0"));
}

TEST_F(Emulated, ConcurrentProcessesRegisterADeviceOnce) {
    dev_t dev = SomeBlockDevice();
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    int pipes[2];
    ASSERT_EQ(0, pipe(pipes));
    // Each child opens its own descriptor, tries INIT on the same device and writes '0' on success
    // or 'E' into the pipe.
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipes[0]);
            int fd = trovctl_open(TROVCTL_DEVICE, O_RDWR);
            devno id{major(dev), minor(dev)};
            char answer = Request(fd, IOCTL_INIT, &id) == 0 ? '0' : 'E';
            (void)!write(pipes[1], &answer, 1);
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent closes its write end and waits for every child, so all eight one-byte answers are
    // in the pipe before the read.
    close(pipes[1]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    char answers[kProcesses + 1] = {};
    ASSERT_EQ(kProcesses, read(pipes[0], answers, kProcesses));
    close(pipes[0]);
    // Exactly one of the eight INITs succeeds. The array's extra zero byte lets it print as a
    // string.
    EXPECT_EQ(1, std::count(answers, answers + kProcesses, '0')) << answers;
}

}  // namespace test_trovctl_seam
