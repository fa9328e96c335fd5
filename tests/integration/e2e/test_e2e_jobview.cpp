// trovjobview watching a real job: the backup program from the client kit
// backs a volume up while the engine stand-in holds one of its writes, so
// the job stays at status 5 while the test reads the console; the tool,
// in a tmux pane of the job's IPC namespace, shows the job's session
// information and its progress line, then, once the write goes on and the
// job ends, the volume's 100 % line and the statistics, and ends by itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "chainchecks.h"
#include "tmuxpane.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_jobview {

using trovtest::BackupvolSandbox;
using trovtest::CountOf;

namespace {

const e2e::FsRow kExt4 = {"ext4", "ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "e2fsck -fn",
                          "ro,noload", voltest::Fs::Ext};

// The line of the screen that holds text ("" when none does).
std::string LineWith(const std::string& screen, const std::string& text) {
    for (const std::string& line : trovtest::SplitLines(screen))
        if (line.find(text) != std::string::npos) return line;
    return "";
}

// The progress line of a volume: its percentage and the volume's name (the
// header has no volume, the volume list no percentage).
std::string ProgressLine(const std::string& screen, const std::string& volume) {
    for (const std::string& line : trovtest::SplitLines(screen))
        if (line.find('%') != std::string::npos && line.find(volume) != std::string::npos) return line;
    return "";
}

// Waits up to seconds for the volume's progress line; the screen then.
std::string WaitForProgress(const trovtest::TmuxPane& pane, const std::string& volume, int seconds) {
    std::string screen;
    for (int i = 0; i < seconds * 10; ++i) {
        screen = pane.Screen();
        if (!ProgressLine(screen, volume).empty()) break;
        usleep(100000);
    }
    return screen;
}

}  // namespace

TEST(E2eJobView, TrovjobviewFollowsARunningBackupJobToItsEnd) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    if (!trovtest::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string tool = trovtest::BuildDir() + "/bin/trovjobview";
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", kExt4, 64);
        e2e::Populate(vol);
        const std::string hold = job.Dir() + "/hold";
        ASSERT_EQ(0, mkdir(hold.c_str(), 0755));
        box.env()["TROV_ZEL_FAULTS"] = "hold_write=3,hold_dir=" + hold;

        // The layer over /dev hides /dev/pts: terminals of the sandbox's own.
        ASSERT_EQ(0, trovtest::Sh("mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
                                  "mount --bind /dev/pts/ptmx /dev/ptmx"));
        trovtest::TmuxPane pane(job.Dir());

        e2e::JobOutcome outcome;
        std::thread run([&] { outcome = job.Run(JOBTYPE_BACKUP_FULL, {&vol}); });
        const bool held = e2e::WaitForFile(hold + "/held-3", 120);
        bool started = false;
        std::string whileHeld;
        if (held) {
            started = pane.Start("ZEL_LOG_BASE_DIR=" + trovtest::Quote(job.Dir()) + " " + trovtest::Quote(tool) +
                                 "; echo trovjobview-exit=$?; sleep 600");
            if (started) whileHeld = WaitForProgress(pane, vol.mountPoint(), 15);
        }
        trovtest::WriteFile(hold + "/release-3", "");
        run.join();
        ASSERT_TRUE(held) << "the engine never held the write";
        ASSERT_TRUE(started);
        ASSERT_EQ(0, outcome.status) << e2e::Explain(outcome);

        // The session of this job: its options, destination and volume.
        for (const std::string& part :
             {std::string("###  Session Information"), std::string("Compression     : Disabled"),
              std::string("Encryption      : Disabled"), "Destination     : " + job.Destination(),
              std::string("Session Size    : "), std::string("###  Volumes List"), std::string("Mount Point"),
              std::string("Device Name"), std::string("Speed(/min)  Volume")}) {
            EXPECT_NE(std::string::npos, whileHeld.find(part)) << part << " missing in:\n" << whileHeld;
        }
        const std::string listed = LineWith(whileHeld, vol.device());
        EXPECT_NE(std::string::npos, listed.find(vol.mountPoint())) << whileHeld;
        EXPECT_NE(std::string::npos, listed.find("ext4")) << whileHeld;
        // The progress line of the held job: part of the volume done.
        const std::string progress = ProgressLine(whileHeld, vol.mountPoint());
        ASSERT_NE("", progress) << whileHeld;
        EXPECT_EQ(std::string::npos, progress.find("100%")) << whileHeld;

        // The job ended: the tool draws the volume's last line and the
        // statistics, and ends without being told.
        ASSERT_TRUE(pane.WaitFor("trovjobview-exit=0", 15)) << pane.Screen();
        const std::string end = pane.Screen();
        EXPECT_EQ(1, CountOf(end, "100%")) << end;
        EXPECT_NE(std::string::npos, LineWith(end, "100%").find("00:00:00")) << end;
        EXPECT_NE(std::string::npos, end.find("All volumes finished successfully.")) << end;
        EXPECT_GT(end.find("All volumes finished successfully."), end.find("100%")) << end;
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_jobview
