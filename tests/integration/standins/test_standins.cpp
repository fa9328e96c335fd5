// Our stand-ins for the agent daemon and the product's scripts: the daemon's
// message exchange with its faults, and the scripts' records and answers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "trovagent_def.h"
#include "trovtest.h"

namespace test_standins {

using trovtest::TempDir;

namespace {

constexpr key_t kKey = static_cast<key_t>(0xED90F76B);

std::string Kit() { return trovtest::BuildDir() + "/linux-trov-client"; }

int Agent(const TempDir& dir, const std::string& command) {
    return trovtest::Sh("TROVAGENT_STANDIN_DIR='" + dir.path() + "' '" + Kit() + "/trovagent' " + command);
}

// Monotonic seconds as a double, so the polling deadline does not move with wall-clock changes; 3
// s and 500000000 ns give 3.5.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sends a request as the snapshot client does and waits up to timeout
// seconds for the answer addressed to this process. The answer's dev_name,
// or "<none>" when no answer came.
std::string Exchange(const std::string& device, const std::string& cache, double timeout) {
    // Without IPC_CREAT this only opens an existing queue, so a daemon that is not running yields
    // "<no queue>" rather than a fresh empty queue.
    int queue = msgget(kKey, 0666);
    if (queue < 0) return "<no queue>";
    trovmsgbuf message;
    memset(&message, 0, sizeof(message));
    message.mtype = TROVAGENT_MSG_REQUEST_TYPE;
    // The daemon addresses its answer with this pid as the message type, which is what the msgrcv
    // below selects on.
    message.pid = getpid();
    snprintf(message.dev_name, sizeof(message.dev_name), "%s", device.c_str());
    snprintf(message.cache_path, sizeof(message.cache_path), "%s", cache.c_str());
    if (msgsnd(queue, &message, TROVAGENT_MSG_SIZE, 0) != 0) return "<send failed>";
    double end = Now() + timeout;
    while (Now() < end) {
        trovmsgbuf answer;
        memset(&answer, 0, sizeof(answer));
        // IPC_NOWAIT with type getpid() takes only a message for this process and returns at once;
        // a refusal comes back as an answer with an empty dev_name, so the result is "".
        if (msgrcv(queue, &answer, TROVAGENT_MSG_SIZE, getpid(), IPC_NOWAIT) >= 0) return answer.dev_name;
        // Polls every 20 ms, so a 1.0 s timeout makes about 50 attempts before giving up.
        usleep(20000);
    }
    // Kept apart from the empty string so that a silent daemon and an answer with an empty name
    // can be told apart.
    return "<none>";
}

// A block device node of this machine.
std::string SomeBlockDevice() {
    // printf without a newline leaves nothing to trim; the result is empty when none of the
    // candidates is a block device, which the test checks first.
    return trovtest::ShOutput("for d in /dev/loop0 /dev/vda /dev/sda /dev/nvme0n1 /dev/loop1; do "
                              "[ -b $d ] && { printf %s $d; break; }; done");
}

// Zombies aside: pid 1 of the test namespace does not reap them.
bool DaemonListed() { return trovtest::Sh("ps -C trovagent -o stat= | grep -qv Z") == 0; }

}  // namespace

// Runs in fresh IPC, PID and mount namespaces so the queue and the daemon process are the test's
// own and cannot meet a daemon of the host.
TEST(TrovagentStandin, AnswersEachRequestAddressedToItsSender) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    trovtest::WriteFile(dir / "cache", "");
    // The client runs below pid 1 of the namespace: an answer to pid 1 would
    // carry the requests' own type.
    int rc = trovtest::RunInNamespaces(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS, [&] {
        // A proc mount of the new PID namespace, so ps in DaemonListed sees only this namespace's
        // processes.
        trovtest::Sh("mount -t proc proc /proc");
        return trovtest::RunInChild([&] {
        const std::string device = SomeBlockDevice();
        CHILD_EXPECT(!device.empty());
        // The IPC namespace is new, so no queue may exist before the first start.
        CHILD_EXPECT(msgget(kKey, 0) < 0);
        CHILD_EXPECT(Agent(dir, "start") == 0);
        int queue = msgget(kKey, 0);
        CHILD_EXPECT(queue >= 0);
        struct msqid_ds info;
        // Only the owner may read or write the queue: the permission bits must be exactly 0600.
        CHILD_EXPECT(msgctl(queue, IPC_STAT, &info) == 0 && (info.msg_perm.mode & 0777) == 0600);
        CHILD_EXPECT(Agent(dir, "start") == 0);  // already running: the same queue
        // The same queue id shows the second start reused the queue instead of making a new one.
        CHILD_EXPECT(msgget(kKey, 0) == queue);

        CHILD_EXPECT(Exchange(device, dir / "cache", 5) == device);
        CHILD_EXPECT(Exchange(device, "", 5) == device);
        CHILD_EXPECT(Exchange("/dev/no-such-device", "", 5).empty());  // refused: not a block device
        // A cache path that does not exist is refused like a non-block device, with an empty name.
        CHILD_EXPECT(Exchange(device, dir / "missing-cache", 5).empty());

        // The configuration is written between exchanges without restarting the daemon, so each
        // fault applies from the next request on.
        trovtest::WriteFile(dir / "trovagent.conf", "empty_name=1\n");
        CHILD_EXPECT(Exchange(device, "", 5).empty());
        trovtest::WriteFile(dir / "trovagent.conf", "no_answer=1\n");
        // One second is enough: with no_answer the daemon never replies, however long the wait.
        CHILD_EXPECT(Exchange(device, "", 1.0) == "<none>");
        trovtest::WriteFile(dir / "trovagent.conf", "delay_ms=1200\n");
        double start = Now();
        CHILD_EXPECT(Exchange(device, "", 5) == device);
        // The threshold lies a little under the configured 1200 ms to allow for timer rounding;
        // the 5 s timeout leaves room for the delay.
        CHILD_EXPECT(Now() - start >= 1.1);
        // An empty configuration turns every fault off before the stop checks.
        trovtest::WriteFile(dir / "trovagent.conf", "");

        CHILD_EXPECT(DaemonListed());
        CHILD_EXPECT(Agent(dir, "stop") == 0);
        CHILD_EXPECT(msgget(kKey, 0) < 0);
        CHILD_EXPECT(!DaemonListed());
        CHILD_EXPECT(Agent(dir, "stop") == 0);  // nothing left to stop
        return 0;
        });
    });
    EXPECT_EQ(0, rc);
    // The trace lies in dir, outside the namespaces, so it can be read after they have ended.
    std::string trace = trovtest::ReadFile(dir / "trovagent.trace");
    EXPECT_NE(std::string::npos, trace.find("call start pid="));
    EXPECT_NE(std::string::npos, trace.find("env TROVAGENT_STANDIN_DIR=" + dir.path()));
    EXPECT_NE(std::string::npos, trace.find("cache=" + (dir / "cache") + " -> answered"));
    EXPECT_NE(std::string::npos, trace.find("dev=/dev/no-such-device cache= -> answered refused: device is not a block device"));
    EXPECT_NE(std::string::npos, trace.find("-> answered with an empty name (fault)"));
    EXPECT_NE(std::string::npos, trace.find("-> no answer (fault)"));
    EXPECT_NE(std::string::npos, trace.find("-> answered after 1200 ms"));
    EXPECT_NE(std::string::npos, trace.find("call stop pid="));
}

// No message exchange happens here, so the body runs directly in the namespace's first process
// without RunInChild.
TEST(TrovagentStandin, FaultsOfStartAndStop) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    int rc = trovtest::RunInNamespaces(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS, [&] {
        trovtest::Sh("mount -t proc proc /proc");
        // A start that fails with the configured status must leave neither a queue nor a process
        // behind.
        trovtest::WriteFile(dir / "trovagent.conf", "start_status=4\n");
        CHILD_EXPECT(Agent(dir, "start") == 4);
        CHILD_EXPECT(msgget(kKey, 0) < 0 && !DaemonListed());

        trovtest::WriteFile(dir / "trovagent.conf", "stop_status=5\n");
        // stop_status affects only stop, so this start still succeeds.
        CHILD_EXPECT(Agent(dir, "start") == 0);
        CHILD_EXPECT(Agent(dir, "stop") == 5);
        CHILD_EXPECT(msgget(kKey, 0) >= 0 && DaemonListed());  // a failed stop changes nothing

        // Lingering: stop reports success and removes the queue, the daemon stays.
        trovtest::WriteFile(dir / "trovagent.conf", "linger=1\n");
        CHILD_EXPECT(Agent(dir, "stop") == 0);
        CHILD_EXPECT(msgget(kKey, 0) < 0);
        // Gives a daemon that would exit 200 ms to do so before checking that it lingers.
        usleep(200000);
        CHILD_EXPECT(DaemonListed());
        // The lingering daemon is killed here since stop no longer ends it.
        CHILD_EXPECT(trovtest::Sh("killall -KILL trovagent") == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(ScriptStandins, RecordEveryArgumentAndAnswerAsSwitched) {
    TempDir dir;
    const std::string env = "TROV_SCRIPTS_STANDIN_DIR='" + dir.path() + "' ";
    // A space, a quote, a semicolon and a command substitution: if any shell evaluated the
    // argument, the canary file would appear.
    const std::string odd = "a b'c;$(touch " + (dir / "canary") + ")";
    EXPECT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/trovbtrfsutil.sh' stop-balance"));
    EXPECT_EQ(2, trovtest::Sh(env + "'" + Kit() + "/trovbtrfsutil.sh' start-balance 2>/dev/null"));
    EXPECT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/driverinstall' -u"));
    trovtest::WriteFile(dir / "driverinstall.exit", "7\n");
    EXPECT_EQ(7, trovtest::Sh(env + "'" + Kit() + "/driverinstall' -u"));
    // Successive calls take successive lines: the first --cancel exits 0, the second 9.
    trovtest::WriteFile(dir / "trovbmr.results", "0\n9\n");
    EXPECT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/trovbmr' --cancel"));
    EXPECT_EQ(9, trovtest::Sh(env + "'" + Kit() + "/trovbmr' --cancel"));
    EXPECT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/trovmonitor' --canceljob"));

    // RovErazi needs the key the backup program writes into the job script.
    trovtest::WriteFile(dir / "job.js", "jobname=x\n");
    // Status 3 when the job script lacks the orabackupdir key.
    EXPECT_EQ(3, trovtest::Sh(env + "'" + Kit() + "/RovErazi' --jobscript '" + (dir / "job.js") + "' 2>/dev/null"));
    trovtest::WriteFile(dir / "job.js", "jobname=x\norabackupdir=/dest/S0000000001\n");
    EXPECT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/RovErazi' --jobscript '" + (dir / "job.js") + "'"));

    EXPECT_EQ(0, trovtest::Sh(env + "'" + trovtest::BuildDir() + "/trovserver/usr/prepost/buildin.sh'"));
    EXPECT_EQ("trovbtrfsutil.sh 'stop-balance'\ntrovbtrfsutil.sh 'start-balance'\n",
              trovtest::ReadFile(dir / "trovbtrfsutil.sh.calls"));
    EXPECT_EQ("driverinstall '-u'\ndriverinstall '-u'\n", trovtest::ReadFile(dir / "driverinstall.calls"));
    EXPECT_EQ("trovmonitor '--canceljob'\n", trovtest::ReadFile(dir / "trovmonitor.calls"));
    EXPECT_EQ("buildin.sh\n", trovtest::ReadFile(dir / "buildin.sh.calls"));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "RovErazi.2.env").find("TROV_SCRIPTS_STANDIN_DIR="));

    // Arguments arrive and are recorded one by one, whatever they hold.
    std::string escaped = odd;
    // Each quote becomes '\'' so it survives inside single quotes; at += 4 steps past the inserted
    // text so that its own quote is not found again, and b'c becomes b'\''c.
    for (size_t at = 0; (at = escaped.find('\'', at)) != std::string::npos; at += 4) escaped.replace(at, 1, "'\\''");
    ASSERT_EQ(0, trovtest::Sh(env + "'" + Kit() + "/trovsysinfo.pl' -d='" + dir.path() + "' --jobscript '" + escaped + "'"));
    EXPECT_FALSE(trovtest::Exists(dir / "canary"));
    // The first call's args file holds each argument followed by a NUL byte: three arguments give
    // three NULs, with odd kept byte for byte.
    EXPECT_EQ("-d=" + dir.path() + std::string(1, '\0') + "--jobscript" + std::string(1, '\0') + odd +
                  std::string(1, '\0'),
              trovtest::ReadFile(dir / "trovsysinfo.pl.1.args"));
    EXPECT_NE(std::string::npos, trovtest::ReadFile(dir / "sysinfo.txt").find("JOBSCRIPT=" + odd + "\n"));
    EXPECT_TRUE(trovtest::Exists(dir / "partitions.txt"));
}

TEST(ScriptStandins, SystemInformationAnswers) {
    TempDir dir;
    const std::string run = "TROV_SCRIPTS_STANDIN_DIR='" + dir.path() + "' '" + Kit() + "/trovsysinfo.pl' ";
    // Without an override the -volume answer has a NODE_UUID line; trovsysinfo.pl.out replaces the
    // whole answer with its own text.
    std::string volume = trovtest::ShOutput(run + "-volume");
    EXPECT_NE(std::string::npos, volume.find("\nNODE_UUID=")) << volume;
    trovtest::WriteFile(dir / "trovsysinfo.pl.out", "NODE_UUID=\n");
    EXPECT_EQ("NODE_UUID=\n", trovtest::ShOutput(run + "-volume"));
    EXPECT_EQ(0, trovtest::Sh(run + "-udev=init"));
    EXPECT_EQ(0, trovtest::Sh(run + "-udev=clear"));
    // An unknown udev action exits 2 and a missing -d directory exits 1.
    EXPECT_EQ(2, trovtest::Sh(run + "-udev=other 2>/dev/null"));
    EXPECT_EQ(1, trovtest::Sh(run + "-d='" + (dir / "missing") + "' 2>/dev/null"));
    // The exit file overrides the status of every later call, valid ones included, and such calls
    // write nothing.
    trovtest::WriteFile(dir / "trovsysinfo.pl.exit", "6\n");
    EXPECT_EQ(6, trovtest::Sh(run + "-udev=init"));
    EXPECT_EQ(6, trovtest::Sh(run + "-d='" + dir.path() + "'"));
    EXPECT_FALSE(trovtest::Exists(dir / "sysinfo.txt")) << "a failing call writes nothing";
    // Eight calls were made, the failing ones among them, and every one is recorded.
    EXPECT_EQ(8u, trovtest::SplitLines(trovtest::ReadFile(dir / "trovsysinfo.pl.calls")).size());
}

TEST(ScriptStandins, CancelJobSignalsTheRunningBackupProgram) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    // Only a mount namespace: the tmpfs over /var/run keeps the pid file below away from the
    // host's.
    int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(trovtest::Sh("mount -t tmpfs none /var/run") == 0);
        // A process named like the backup program, ended by SIGUSR2's default action.
        CHILD_EXPECT(trovtest::Sh("cp /bin/sleep '" + (dir / "trovbackupvol") + "'") == 0);
        pid_t job = fork();
        if (job == 0) {
            // The copy keeps the backup program's name while sleeping 30 s; _exit(127) stops a
            // child whose exec failed from running the test's code.
            execl((dir / "trovbackupvol").c_str(), "trovbackupvol", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Gives the child time to exec before its pid is published.
        usleep(100000);
        // The pid file through which trovmonitor finds the running job.
        trovtest::WriteFile("/var/run/QMtrovbackupvol.pid", std::to_string(job));
        trovtest::WriteFile(dir / "trovmonitor.nocancel", "");
        CHILD_EXPECT(trovtest::Sh("TROV_SCRIPTS_STANDIN_DIR='" + dir.path() + "' '" + Kit() +
                                  "/trovmonitor' --canceljob") == 0);
        int status = 0;
        // WNOHANG returns 0 while the child is still running.
        CHILD_EXPECT(waitpid(job, &status, WNOHANG) == 0);  // switched off: still running
        unlink((dir / "trovmonitor.nocancel").c_str());
        CHILD_EXPECT(trovtest::Sh("TROV_SCRIPTS_STANDIN_DIR='" + dir.path() + "' '" + Kit() +
                                  "/trovmonitor' --canceljob") == 0);
        CHILD_EXPECT(waitpid(job, &status, 0) == job);
        // The job must have died of SIGUSR2, not finished its 30 s sleep.
        CHILD_EXPECT(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace test_standins
