// The README's job by hand, run as it stands: the lines between its markers
// are read out of README.md and run by a shell (sh and bash, each with -e,
// in an ordinary root environment) from a checkout whose build/ is this
// build, in a sandbox with a layer over /dev. Then what they left is judged: the exit
// status, the activity log with its texts, the job-result record, the
// recovery point listed complete and verified by trovimage, the restores the
// commands made and one of our own through qemu-img, clean for e2fsck and
// holding the volume's files; then the README's clean-up lines leave no
// mount, loop device, node or held snapshot behind, even with a snapshot of
// the volume left held in the emulation (as a job killed with SIGKILL
// leaves it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <string>
#include <vector>

#include "chainchecks.h"
#include "trovctl_def.h"
#include "trovctl_seam.h"
#include "trovctlemu.h"
#include "trovimage.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_readme {

using ::testing::HasSubstr;
using trovtest::BackupvolSandbox;
using trovtest::Quote;

namespace {

// Where the README's commands put things.
constexpr const char* kWork = "/tmp/work";
constexpr const char* kPoint = "/tmp/backup/node1/S0000000001";
constexpr const char* kVolume = "/tmp/data";
constexpr const char* kVolumeImage = "/tmp/data.img";
constexpr const char* kEmulation = "/tmp/emu";

// The lines of the README between "<!-- NAME: begin" and "<!-- NAME: end",
// an indented code block, without their indentation. Empty when the markers
// are missing; why in *problem when a line is not part of the block.
std::string ReadmeBlock(const std::string& readme, const std::string& name, std::string* problem) {
    const std::string begin = "<!-- " + name + ": begin";
    const std::string end = "<!-- " + name + ": end";
    std::istringstream in(readme);
    std::string line, block;
    bool inside = false, ended = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line.compare(0, begin.size(), begin) == 0;
            continue;
        }
        if (line.compare(0, end.size(), end) == 0) {
            ended = true;
            break;
        }
        if (line.find_first_not_of(' ') == std::string::npos) {
            block += "\n";
        } else if (line.compare(0, 4, "    ") == 0) {
            block += line.substr(4) + "\n";
        } else {
            *problem = "not an indented code line: " + line;
            return "";
        }
    }
    if (!ended) *problem = "no markers \"" + begin + "\" ... \"" + end + "\" in README.md";
    return ended ? block : "";
}

// "./path" -> SHA-256 of every regular file below dir.
std::string Manifest(const std::string& dir) {
    return trovtest::ShOutput("cd " + Quote(dir) + " && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

// Runs text with shell -e from the checkout.
trovtest::BackupvolRun RunLines(BackupvolSandbox& box, const std::string& shell, const std::string& checkout,
                                const std::string& file, const std::string& text) {
    trovtest::WriteFile(file, "cd " + Quote(checkout) + "\n" + text, 0700);
    return box.RunProgram(shell, {"-e", file}, 600000);
}

// The shells a user pastes into.
class E2eReadme : public ::testing::TestWithParam<const char*> {};

// The loop devices of the commands' volume image.
std::vector<std::string> VolumeLoops() {
    return trovtest::LoopsOverTmp([](const std::string& file) { return file == kVolumeImage; });
}

// Takes a snapshot of device through the emulation in state and leaves it
// held, as a job killed with SIGKILL does: its copy is bound to a loop
// device. The snapshot device's minor, or 0.
unsigned HoldSnapshot(const std::string& state, const std::string& device, int64_t length) {
    setenv(TROVCTLEMU_ENV, state.c_str(), 1);
    unsigned minorNo = 0;
    struct stat st;
    const int fd = trovctl_open(TROVCTL_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd >= 0 && stat(device.c_str(), &st) == 0) {
        devno id{major(st.st_rdev), minor(st.st_rdev)};
        volinfo info{};
        info.volume_len = length;
        if ((trovctl_ioctl(fd, IOCTL_INIT, &id) == 0 || errno == EEXIST) &&
            trovctl_ioctl(fd, IOCTL_TAKE_SNAPSHOT_NOFREEZE, &info) == 0)
            minorNo = info.trovssbd_minor;
    }
    if (fd >= 0) trovctl_close(fd);
    unsetenv(TROVCTLEMU_ENV);
    return minorNo;
}

// The loop devices bound to files of the emulation's state directory in
// this sandbox (deleted or not).
std::vector<std::string> EmulationLoops() {
    return trovtest::LoopsOverTmp([](const std::string& file) { return file.rfind(std::string(kEmulation) + "/", 0) == 0; });
}

// Whatever the outcome, nothing of the commands' volume or the snapshot
// held of it outlives the sandbox: loop devices do not go with its
// namespaces.
struct VolumeReaper {
    ~VolumeReaper() {
        trovtest::Sh("umount /tmp/restored /tmp/ourcopy " + std::string(kVolume) + " 2>/dev/null");
        for (const std::string& loop : VolumeLoops()) trovtest::Sh("losetup -d " + loop);
        for (const std::string& loop : EmulationLoops()) trovtest::Sh("losetup -d " + loop);
    }
};

}  // namespace

TEST_P(E2eReadme, TheJobByHandRunsAsWrittenAndItsRecoveryPointRestores) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    const std::string shell = GetParam();
    if (!trovtest::Exists(shell)) GTEST_SKIP() << "no " << shell;
    const std::string readme = trovtest::ReadFile(trovtest::SourceDir() + "/README.md");
    std::string problem;
    const std::string job = ReadmeBlock(readme, "job by hand", &problem);
    ASSERT_NE("", job) << problem;
    const std::string cleanup = ReadmeBlock(readme, "job by hand, clean-up", &problem);
    ASSERT_NE("", cleanup) << problem;

    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob layer(box);  // the layer over /dev for the alias node
        VolumeReaper reaper;
        // A checkout whose build/ is this build, and the environment of a
        // root shell: nothing of the program's own.
        const std::string checkout = "/tmp/readme-checkout";
        ASSERT_EQ(0, trovtest::Sh("mkdir -p " + checkout + " && ln -s " + Quote(trovtest::BuildDir()) + " " +
                                  checkout + "/build"));
        box.env() = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                     {"HOME", "/root"},
                     {"LANG", "C"}};

        const trovtest::BackupvolRun run = RunLines(box, shell, checkout, "/tmp/readme-job.sh", job);
        const std::string said = run.out + run.err;
        ASSERT_EQ(0, run.status) << said;
        EXPECT_THAT(said, HasSubstr("exit status 0"));
        EXPECT_THAT(said, HasSubstr(std::string(kPoint) + ": verified"));
        EXPECT_THAT(said, HasSubstr("identical restores"));
        EXPECT_THAT(said, HasSubstr("the restored volume holds the same files"));

        // The activity log, with its texts, and the job-result record.
        e2e::JobOutcome outcome;
        const std::string activity = trovtest::ReadFile(std::string(kWork) + "/logs/linuxtrovactivity.log");
        outcome.activity = e2e::ParseActivity(activity);
        outcome.jobResult = trovtest::ReadFile(std::string(kWork) + "/logs/linuxtrovjobres");
        e2e::ExpectGoodJob(outcome, 12015, "S0000000001");
        for (const e2e::ActivityLine& line : outcome.activity) EXPECT_NE("", line.text) << line.code;
        EXPECT_THAT(run.out, HasSubstr(activity)) << "the commands show the activity log";
        EXPECT_NE("", trovtest::ReadFile(std::string(kWork) + "/logs/trov-job-1.log"));

        // The recovery point: complete, verified through its chain.
        const trovtest::ShResult list = trovtest::ShCapture(Quote(trovtest::BuildDir() + "/bin/trovimage") +
                                                             " list /tmp/backup 2>&1");
        EXPECT_EQ(0, list.status) << list.output;
        EXPECT_THAT(list.output, ::testing::ContainsRegex("  S0000000001 +complete")) << list.output;
        const trovtest::ShResult verify = trovtest::ShCapture(Quote(trovtest::BuildDir() + "/bin/trovimage") +
                                                               " verify " + kPoint + " 2>&1");
        EXPECT_EQ(0, verify.status) << verify.output;

        // Restores: the commands' own and ours, clean and holding the
        // volume's files.
        const std::string images = trovtest::ShOutput(std::string("ls ") + kPoint + "/*.qcow2");
        ASSERT_EQ(1u, trovtest::SplitLines(images).size()) << images;
        const std::string image = trovtest::SplitLines(images).front();
        // Its name is made from the volume's file-system UUID (its first
        // three groups as they are).
        const std::string uuid = trovtest::ShOutput(std::string("blkid -p -s UUID -o value ") + kVolumeImage);
        EXPECT_EQ(std::string(kPoint) + "/" + uuid.substr(0, 18), image.substr(0, strlen(kPoint) + 19)) << uuid;
        ASSERT_EQ(0, trovtest::Sh("qemu-img check -q " + Quote(image) + " && qemu-img convert -O raw " +
                                  Quote(image) + " /tmp/ourcopy.raw"));
        EXPECT_EQ(0, trovtest::Sh("cmp /tmp/ourcopy.raw /tmp/data.raw"));
        const trovtest::ShResult fsck = trovtest::ShCapture("e2fsck -fn /tmp/ourcopy.raw 2>&1");
        EXPECT_EQ(0, fsck.status) << fsck.output;
        const std::string files = Manifest(kVolume);
        EXPECT_THAT(files, HasSubstr("./numbers.txt"));
        EXPECT_THAT(files, HasSubstr("./random.bin"));
        ASSERT_EQ(0, trovtest::Sh("mkdir -p /tmp/ourcopy && mount -o ro,loop,noload /tmp/ourcopy.raw /tmp/ourcopy"));
        EXPECT_EQ(files, Manifest("/tmp/ourcopy"));
        trovtest::Sh("umount /tmp/ourcopy");
        // The job gave its snapshot back.
        EXPECT_EQ("", trovtest::ShOutput(Quote(std::string(kWork) + "/linux-trov-client/trovctlemu") + " -d " +
                                         kEmulation + " list 2>&1"));

        // A snapshot of the volume left held, as a killed job leaves it.
        struct stat volumeImage;
        ASSERT_EQ(0, stat(kVolumeImage, &volumeImage));
        const unsigned held = HoldSnapshot(kEmulation, "/dev/trovdata", volumeImage.st_size);
        ASSERT_NE(0u, held) << "no snapshot taken through the emulation";
        EXPECT_THAT(EmulationLoops(), ::testing::ElementsAre("/dev/loop" + std::to_string(held)));

        // The clean-up lines: no mount, loop device, node or snapshot left.
        EXPECT_EQ(1u, VolumeLoops().size()) << "the volume's loop device is not seen";
        const trovtest::BackupvolRun clean = RunLines(box, shell, checkout, "/tmp/readme-cleanup.sh", cleanup);
        EXPECT_EQ(0, clean.status) << clean.out << clean.err;
        EXPECT_THAT(VolumeLoops(), ::testing::IsEmpty());
        EXPECT_THAT(EmulationLoops(), ::testing::IsEmpty()) << "the held snapshot's loop device";
        EXPECT_THAT(trovtest::ReadFile("/proc/self/mounts"), ::testing::Not(HasSubstr(std::string(" ") + kVolume + " ")));
        for (const char* gone : {"/dev/trovdata", kVolumeImage, kVolume, kWork, kEmulation, "/tmp/backup"}) {
            EXPECT_FALSE(trovtest::Exists(gone)) << gone;
        }
        EXPECT_EQ("", trovtest::ShOutput("ls /dev | grep '^trovssbd'"));
        EXPECT_EQ("", layer.WhatIsLeft());
    });
}

INSTANTIATE_TEST_SUITE_P(Shells, E2eReadme, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(strrchr(info.param, '/') + 1);
                         });

}  // namespace test_e2e_readme
