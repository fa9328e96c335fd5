// The backup program's host operations and its dealings with the agent
// daemon and the boot-recovery device, through the test tool backupvol_parts
// in the client kit of a sandbox.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "backupvol_sandbox.h"
#include "trovimage.h"
#include "trovtest.h"

namespace test_backupvol_hostops {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using trovtest::BackupvolRun;
using trovtest::BackupvolSandbox;
using trovtest::ReadFile;
using trovtest::RunBackupvolSandbox;
using trovtest::WriteFile;

namespace {

// Installs the test tool into the sandbox's client kit and returns its path there; RunParts calls
// it before every run.
std::string Parts(BackupvolSandbox& box) { return box.InstallInKit(BACKUPVOL_PARTS); }

// The tool's debug log grows across runs in one sandbox, so tests compare counts, search for
// substrings, or take only the part added after a saved length.
std::string PartsLog(const BackupvolSandbox& box) { return ReadFile(box.places().logs() + "/backupvol_parts.log"); }

BackupvolRun RunParts(BackupvolSandbox& box, const std::vector<std::string>& args) {
    return box.RunProgram(Parts(box), args);
}

// Counts non-overlapping matches, resuming after each one. For example, Count("aaaa", "aa") is 2.
// what must not be empty.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The node UUID text of name and value: the MD5 digest of "name[value]",
// its 16 bytes in order as 8-4-4-4-12 hexadecimal digits.
std::string ExpectedUuid(const std::string& text) {
    const std::string file = "/tmp/trovbv/uuid-input";
    WriteFile(file, text);
    // md5sum prints the digest followed by the file name; the first 32 characters are the
    // hexadecimal digest alone.
    std::string hex = trovtest::ShOutput("md5sum " + trovtest::Quote(file)).substr(0, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool Alive(pid_t pid) {
    // The state letter comes two characters after the last ')'. rfind is used because the command
    // name inside the parentheses may itself hold ')'. A missing file reads as empty and counts as
    // not alive, and a zombie ('Z') counts as dead.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Polls cond every 20 ms for up to ten seconds.
bool WaitFor(const std::function<bool()>& cond) {
    // 500 checks 20 ms apart cover about ten seconds, and one more check follows at the end.
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
}

// A name holding what a shell would take apart or run.
const char kHostile[] = "a b'c\";d$(touch canary)`touch canary2`";

}  // namespace

TEST(BackupvolHostOps, NodeUuidIsTheDigestOfHostAndScriptValue) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        struct Row {
            const char* output;
            const char* rc;
            std::string hashed;  // empty: no UUID
            bool failureLine;
        };
        // The first NODE_UUID line wins ("gamma" is ignored), and a carriage return stays part of
        // the hashed value. A missing key gives rc -1 silently, while an empty value gives rc -1
        // and also logs the failure line.
        const std::vector<Row> rows = {
            {"HOSTNAME=n\nNODE_UUID=beta\nNODE_UUID=gamma\n", "rc=0", "alpha[beta]", false},
            {"NODE_UUID=beta\r\n", "rc=0", "alpha[beta\r]", false},
            {"HOSTNAME=n\n", "rc=-1", "", false},
            {"NODE_UUID=\n", "rc=-1", "", true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.output);
            box.SetStandinOutput("trovsysinfo.pl", row.output);
            const std::string before = PartsLog(box);
            const BackupvolRun run = RunParts(box, {"node-uuid", "alpha"});
            ASSERT_EQ(0, run.status) << run.err;
            const std::string uuid = row.hashed.empty() ? "" : ExpectedUuid(row.hashed);
            EXPECT_EQ(std::string(row.rc) + " uuid=" + uuid + "\n", run.out);
            // Only the log text this run appended is searched, so earlier rows cannot satisfy or
            // spoil the check.
            const std::string log = PartsLog(box).substr(before.size());
            EXPECT_EQ(row.failureLine, log.find("failed to get node UUID.") != std::string::npos) << log;
        }
        const std::vector<std::string> calls = box.Calls("trovsysinfo.pl");
        ASSERT_EQ(rows.size(), calls.size());
        // Each row ran the script once with the single argument -volume.
        EXPECT_EQ("trovsysinfo.pl '-volume'", calls[0]);

        // Without the script on PATH there is no UUID either.
        box.env()["PATH"] = "/usr/bin:/bin";
        EXPECT_EQ("rc=-1 uuid=\n", RunParts(box, {"node-uuid", "alpha"}).out);
    });
}

TEST(BackupvolHostOps, PathsReachTheScriptsAsOneArgumentEachAndNothingIsRun) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string target = box.places().dest + "/" + kHostile;
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        const std::string jobscript = box.places().root + "/job " + kHostile + ".js";
        WriteFile(jobscript, "targethost = node1\n");

        // Both paths hold the hostile text. The exact argument lists checked next show that each
        // one reached the script as a single argument.
        EXPECT_EQ("rc=0\n", RunParts(box, {"bmr", target, jobscript}).out);
        EXPECT_EQ("rc=0\n", RunParts(box, {"bmr", target}).out);
        EXPECT_THAT(box.CallArgs("trovsysinfo.pl", 1), ElementsAre("-d=" + target, "--jobscript", jobscript));
        EXPECT_THAT(box.CallArgs("trovsysinfo.pl", 2), ElementsAre("-d=" + target));
        EXPECT_TRUE(trovtest::Exists(target + "/sysinfo.txt"));

        EXPECT_EQ("rc=0\n", RunParts(box, {"udev", "init"}).out);
        EXPECT_EQ("rc=-1\n", RunParts(box, {"udev", std::string("x;") + kHostile}).out);
        // A hostile udev operation still gives rc -1 but reaches the script as one argument. With
        // no operation the script is never run, which keeps the call count at 4.
        EXPECT_EQ("rc=-1\n", RunParts(box, {"udev"}).out);
        EXPECT_THAT(box.CallArgs("trovsysinfo.pl", 3), ElementsAre("-udev=init"));
        EXPECT_THAT(box.CallArgs("trovsysinfo.pl", 4), ElementsAre(std::string("-udev=x;") + kHostile));
        EXPECT_EQ(4u, box.Calls("trovsysinfo.pl").size());

        EXPECT_EQ("rc=0\n", RunParts(box, {"oracle", target, jobscript}).out);
        EXPECT_THAT(box.CallArgs("RovErazi", 1), ElementsAre("--jobscript", jobscript));
        // The oracle step writes the target directory into the job script as the orabackupdir key
        // and creates ora_backup inside the target.
        EXPECT_THAT(ReadFile(jobscript), HasSubstr(std::string("orabackupdir = ") + target));
        struct stat st;
        EXPECT_TRUE(stat((target + "/ora_backup").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

        // A failing script is a failed command, logged with its arguments.
        box.SetStandinExit("trovsysinfo.pl", 1);
        EXPECT_EQ("rc=-1\n", RunParts(box, {"bmr", target}).out);
        EXPECT_THAT(PartsLog(box), HasSubstr("] failed!"));

        // No canary file anywhere shows that none of the quoted or substituted commands ran in a
        // shell.
        for (const std::string& dir : {box.places().root, box.places().kit(), target, std::string("/")}) {
            EXPECT_FALSE(trovtest::Exists(dir + "/canary")) << dir;
            EXPECT_FALSE(trovtest::Exists(dir + "/canary2")) << dir;
        }
    });
}

// In place of ora_backup, a regular file and a symbolic link each make the step fail before
// RovErazi runs. The file keeps its contents and the link is not followed.
TEST(BackupvolHostOps, OracleStepRefusesAnythingButItsDirectoryAndNeedsRovErazi) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string target = box.places().dest + "/S0000000001";
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        // In the recovery point of this job: a file or a link in the
        // directory's place fails the step, untouched and not followed.
        WriteFile(target + "/ora_backup", "not a directory");
        WriteFile(box.places().jobscript, "targethost = node1\n");
        EXPECT_EQ("rc=-1\n", RunParts(box, {"oracle", target, box.places().jobscript}).out);
        EXPECT_EQ("not a directory", ReadFile(target + "/ora_backup"));
        ASSERT_EQ(0, unlink((target + "/ora_backup").c_str()));
        const std::string elsewhere = box.places().root + "/elsewhere";
        ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
        ASSERT_EQ(0, symlink(elsewhere.c_str(), (target + "/ora_backup").c_str()));
        EXPECT_EQ("rc=-1\n", RunParts(box, {"oracle", target, box.places().jobscript}).out);
        EXPECT_THAT(PartsLog(box), HasSubstr("ora_backup is a symbolic link, not a directory of ours: refused."));
        EXPECT_TRUE(box.Calls("RovErazi").empty());
        ASSERT_EQ(0, unlink((target + "/ora_backup").c_str()));

        EXPECT_EQ("rc=0\n", RunParts(box, {"oracle", target, box.places().jobscript}).out);
        struct stat st;
        // lstat is used so that a link to a directory would not pass as the directory itself.
        EXPECT_TRUE(lstat((target + "/ora_backup").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_EQ(1u, box.Calls("RovErazi").size());

        // No job script: nothing is done.
        EXPECT_EQ("rc=-1\n", RunParts(box, {"oracle", target, ""}).out);
        EXPECT_EQ(1u, box.Calls("RovErazi").size());

        // RovErazi missing: the key is written all the same, the step fails.
        ASSERT_EQ(0, unlink((box.places().kit() + "/RovErazi").c_str()));
        // The job script is rewritten so that the orabackupdir check below proves the key was
        // written by this failing run.
        WriteFile(box.places().jobscript, "targethost = node1\n");
        EXPECT_EQ("rc=-1\n", RunParts(box, {"oracle", target, box.places().jobscript}).out);
        EXPECT_THAT(ReadFile(box.places().jobscript), HasSubstr("orabackupdir = " + target));
        EXPECT_THAT(PartsLog(box), HasSubstr("result: 127."));
    });
}

// Snapshot mounts an earlier run left below /var/lib/trov_cache/trovvol: a
// tmpfs and two mounts of a snapshot device, one below the other (an alias
// node of a loop device with an ext4 file system; the deeper mount point's
// name holds what a shell would take apart or run). The tmpfs is unmounted
// first (it is busy; not counted), then the deeper snapshot mount, each
// followed by an unmount of the device; the device's unmount takes the upper
// mount along, so the upper mount point's own unmount fails and is counted.
TEST(BackupvolHostOps, LeftOverSnapshotMountsAreUnmountedDeepestFirst) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string image = box.places().root + "/ext4.img";
        trovtest::MakeSparseFile(image, 16 << 20);
        ASSERT_EQ(0, trovtest::Sh("mkfs.ext4 -q -F " + trovtest::Quote(image) + " >/dev/null 2>&1"));
        trovtest::LoopDevice loop(image);
        struct stat lst;
        ASSERT_EQ(0, stat(loop.path().c_str(), &lst));
        // The absolute path of umount is found now, because the wrapper put first on PATH would
        // otherwise exec itself.
        const std::string realUmount = trovtest::ShOutput("command -v umount | tr -d '\\n'");
        ASSERT_FALSE(realUmount.empty());

        // A /dev of the sandbox's own, so the alias node is nobody else's.
        ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"));
        // The fresh tmpfs /dev is empty, so null and zero are recreated with their usual device
        // numbers.
        for (auto [name, major, minor] : {std::tuple{"null", 1, 3}, std::tuple{"zero", 1, 5}}) {
            ASSERT_EQ(0, mknod((std::string("/dev/") + name).c_str(), S_IFCHR | 0666, makedev(major, minor)));
        }
        // trovssbd9 gets the loop device's own numbers, so mounting it mounts the loop's ext4
        // image.
        ASSERT_EQ(0, mknod("/dev/trovssbd9", S_IFBLK | 0444, lst.st_rdev));

        const std::string hidden = "/var/lib/trov_cache/trovvol/t";
        const std::string upper = hidden + "/s1";
        const std::string deeper = upper + "/" + kHostile;
        ASSERT_EQ(0, trovtest::Sh("mkdir -p " + trovtest::Quote(hidden)));
        ASSERT_EQ(0, mount("tmpfs", hidden.c_str(), "tmpfs", 0, nullptr));
        ASSERT_EQ(0, mkdir(upper.c_str(), 0755));
        ASSERT_EQ(0, mount("/dev/trovssbd9", upper.c_str(), "ext4", 0, nullptr));
        ASSERT_EQ(0, mkdir(deeper.c_str(), 0755));
        ASSERT_EQ(0, mount("/dev/trovssbd9", deeper.c_str(), "ext4", 0, nullptr));

        // umount records its calls and then does its work.
        const std::string bin = box.places().root + "/bin";
        ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
        // The wrapper appends one line per call, each argument wrapped in brackets, then execs the
        // real umount with the same arguments.
        WriteFile(bin + "/umount",
                  "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " + box.places().rec +
                      "/umount.calls\nexec " + realUmount + " \"$@\"\n",
                  0755);
        box.env()["PATH"] = bin + ":" + *box.env()["PATH"];

        const BackupvolRun run = RunParts(box, {"unmount"});
        // Three snapshot mounts are found, and one unmount (the upper one's) fails, as described
        // above.
        EXPECT_EQ("found=3 failed=1\n", run.out) << run.err;
        EXPECT_THAT(trovtest::SplitLines(ReadFile(box.places().rec + "/umount.calls")),
                    ElementsAre("[" + hidden + "]", "[" + deeper + "]", "[/dev/trovssbd9]", "[" + upper + "]",
                                "[/dev/trovssbd9]"));
        EXPECT_THAT(box.ActivityLog(), HasSubstr("2 2032 "));
        EXPECT_THAT(box.ActivityLog(), HasSubstr(upper));
        EXPECT_THAT(PartsLog(box), HasSubstr("unmount snapshot volume(" + upper + ") failed."));
        const std::string mounts = ReadFile("/proc/self/mounts");
        EXPECT_THAT(mounts, Not(HasSubstr("trovssbd9")));
        for (const std::string& dir : {box.places().root, box.places().kit(), upper, std::string("/")}) {
            EXPECT_FALSE(trovtest::Exists(dir + "/canary")) << dir;
            EXPECT_FALSE(trovtest::Exists(dir + "/canary2")) << dir;
        }
        // Lazy unmounts remove whatever the run left mounted, including the sandbox's /dev.
        umount2(hidden.c_str(), MNT_DETACH);
        umount2("/dev", MNT_DETACH);
    });
}

TEST(BackupvolHostOps, LingeringAgentDaemonIsKilledAloneAfterFiveChecks) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string parts = Parts(box);
        // linger=1 makes the started daemon stay up after it is asked to stop, which is what
        // drives the five waiting checks.
        box.SetAgentSwitches("linger=1\n");
        ASSERT_EQ(0, box.RunProgram(box.places().kit() + "/trovagent", {"start"}).status);
        const pid_t daemon = atoi(ReadFile(box.places().rec + "/trovagent.pid").c_str());
        ASSERT_GT(daemon, 1);
        // An unrelated sleep process runs alongside the daemon; it must survive the kill.
        const pid_t sibling = fork();
        if (sibling == 0) {
            execlp("sleep", "sleep", "300", nullptr);
            // Reached only if exec fails, so the child never returns into the test.
            _exit(127);
        }
        ASSERT_GT(sibling, 0);

        box.RunProgram(parts, {"stop-agent"});
        const std::string log = PartsLog(box);
        EXPECT_EQ(5u, Count(log, "Waiting for all trovagents to exit.")) << log;
        // After five waits the agent is force-killed exactly once. Then the daemon must be gone,
        // and the sibling must still be alive.
        EXPECT_EQ(1u, Count(log, "exec killall trovagent.")) << log;
        EXPECT_TRUE(WaitFor([&] { return !Alive(daemon); }));
        EXPECT_TRUE(BackupvolSandbox::TrovagentProcesses().empty());
        EXPECT_TRUE(Alive(sibling)) << "a process other than trovagent was killed";
        // The sibling is killed and reaped so it does not outlive the test.
        kill(sibling, SIGKILL);
        waitpid(sibling, nullptr, 0);
    });
}

TEST(BackupvolHostOps, AgentDaemonStopsAtOnceOrAFailingStopIsOnlyLogged) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        const std::string parts = Parts(box);
        const std::string trovagent = box.places().kit() + "/trovagent";
        ASSERT_EQ(0, box.RunProgram(trovagent, {"start"}).status);
        // stop_status=3 makes the stop command fail. The failure is logged with rc=3, no waiting
        // loop runs, and the one daemon keeps running.
        box.SetAgentSwitches("stop_status=3\n");
        box.RunProgram(parts, {"stop-agent"});
        std::string log = PartsLog(box);
        EXPECT_EQ(1u, Count(log, "Failed to stop trovagent, rc=3")) << log;
        EXPECT_EQ(0u, Count(log, "Waiting for all")) << log;
        EXPECT_EQ(1u, BackupvolSandbox::TrovagentProcesses().size());

        // With the switches cleared the stop succeeds at once: no waiting lines, and the agent
        // processes disappear within the ten-second poll.
        box.SetAgentSwitches("");
        box.RunProgram(parts, {"stop-agent"});
        log = PartsLog(box);
        EXPECT_EQ(0u, Count(log, "Waiting for all")) << log;
        EXPECT_TRUE(WaitFor([] { return BackupvolSandbox::TrovagentProcesses().empty(); }));
    });
}

TEST(BackupvolHostOps, BootRecoveryEndIoAddressThroughTheEmulation) {
    RunBackupvolSandbox([](BackupvolSandbox& box) {
        // Without emulator settings the address is null, which %p prints as "(nil)", and no
        // address line is logged.
        EXPECT_EQ("endio=(nil)\n", RunParts(box, {"endio"}).out);
        EXPECT_THAT(PartsLog(box), Not(HasSubstr("autorecovery address")));
        WriteFile(box.places().emu + "/settings", "instbmr_endio=0xdeadbeef\n");
        // Four bytes in both builds: the x86-64 pointer's upper half stays zero.
        EXPECT_EQ("endio=0xdeadbeef\n", RunParts(box, {"endio"}).out);
        EXPECT_THAT(PartsLog(box), HasSubstr("get instbmr autorecovery address is 0xdeadbeef."));
        // The emulation's trace records the value it handed out.
        EXPECT_THAT(ReadFile(box.places().emu + "/trace"), HasSubstr("endio=0xdeadbeef"));
    });
}

}  // namespace test_backupvol_hostops
