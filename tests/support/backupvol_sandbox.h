// Running the real backup program trovbackupvol from the client kit in a
// sandbox of the test's own: new mount, PID (with its own /proc), IPC,
// network and UTS namespaces; tmpfs over /run (so /var/run), /var/lib and
// /tmp; the loopback interface up. Inside, a copy of this build's client kit
// under a work directory, the stand-ins recording into a directory of the
// sandbox, the driver emulation's state directory, and helpers to read what
// a run left behind (debug log, activity log, stand-in calls, the agent
// daemon's trace, the job monitor, the pid file).
//
//     RunBackupvolSandbox([](BackupvolSandbox& box) {
//         box.WriteJobScript({{"sessionlocation", box.places().dest}, {"targethost", "node1"}});
//         BackupvolRun run = box.Run({"--jobscript", box.places().jobscript});
//         EXPECT_EQ(255, run.status);
//         EXPECT_THAT(box.DebugLog(), HasSubstr("..."));
//     });
//
// GoogleTest assertions inside the body work as usual.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trovtest {

// Fixed places inside the sandbox.
struct BackupvolPlaces {
    std::string root = "/tmp/trovbv";
    std::string work = root + "/work";     // TARGET_WORK_DIR and ZEL_LOG_BASE_DIR
    std::string rec = root + "/rec";       // what the stand-ins record (scripts, trovagent)
    std::string emu = root + "/emu";       // TROV_DRIVER_EMULATION
    std::string dest = root + "/dest";     // a local destination directory
    std::string jobscript = root + "/job.js";
    std::string kit() const { return work + "/linux-trov-client"; }  // TROV_CLN_HOME
    std::string program() const { return kit() + "/trovbackupvol"; }
    std::string prepost() const { return kit() + "/prepost"; }
    std::string logs() const { return work + "/logs"; }
    std::string activityLog() const { return logs() + "/linuxtrovactivity.log"; }
    std::string jobResult() const { return logs() + "/linuxtrovjobres"; }
    std::string scriptLog() const { return logs() + "/.activitylog.log.tmp"; }
    std::string pidFile() const { return "/var/run/QMtrovbackupvol.pid"; }
};

// What one run of the program gave.
struct BackupvolRun {
    int status = -1;   // exit status (128 + signal when killed, -1 when it did not end in time)
    std::string out;   // standard output
    std::string err;   // standard error
};

class BackupvolSandbox {
public:
    const BackupvolPlaces& places() const { return places_; }

    // The environment of the next runs, as the agent sets it up: PATH (kit
    // first, then the system directories), LD_LIBRARY_PATH, TROV_CLN_HOME,
    // TARGET_WORK_DIR, ZEL_LOG_BASE_DIR, LANG, jobID (1), the stand-ins'
    // record directories and the driver emulation. Change or remove entries
    // (std::nullopt: the variable is unset) before a run.
    std::map<std::string, std::optional<std::string>>& env() { return env_; }

    // Runs the program of the kit with args (and the environment above),
    // waiting at most timeoutMs.
    BackupvolRun Run(const std::vector<std::string>& args, int timeoutMs = 120000);
    // The same for another program (e.g. a test tool put into the kit).
    BackupvolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                            int timeoutMs = 120000);
    // Copies a program of the build tree into the kit, beside the backup
    // program (where the program's own directory counts); its path there.
    std::string InstallInKit(const std::string& builtProgram) const;

    // Writes the job script (key = value lines) at places().jobscript.
    void WriteJobScript(const std::map<std::string, std::string>& keys);

    // The job's debug log "trov-job-<jobid>.log" ("" when missing).
    std::string DebugLog(long long jobid = 1) const;
    std::string ActivityLog() const;
    // The recorded calls of a script stand-in (NAME.calls), one per line.
    std::vector<std::string> Calls(const std::string& standin) const;
    // Arguments of a stand-in's call n (1-based), from NAME.n.args.
    std::vector<std::string> CallArgs(const std::string& standin, int n) const;
    // Environment of a stand-in's call n, from NAME.n.env.
    std::map<std::string, std::string> CallEnv(const std::string& standin, int n) const;
    // Makes a stand-in end with status (NAME.exit) / print text (NAME.out).
    void SetStandinExit(const std::string& standin, int status) const;
    void SetStandinOutput(const std::string& standin, const std::string& text) const;
    // The agent daemon stand-in's trace and its switches (trovagent.conf).
    std::string AgentTrace() const;
    void SetAgentSwitches(const std::string& conf) const;

    // True while a job-monitor segment exists under the fixed key.
    static bool SegmentExists();
    // True when the program's pid file can be locked (nobody holds it).
    bool PidFileLockable() const;
    // The pids of the processes named trovagent.
    static std::vector<pid_t> TrovagentProcesses();

private:
    friend void RunBackupvolSandbox(const std::function<void(BackupvolSandbox&)>& body, const std::string& kit);
    BackupvolSandbox();
    BackupvolPlaces places_;
    std::map<std::string, std::optional<std::string>> env_;
};

// Runs body in a new sandbox (see above) with a copy of kit (this build's
// client kit unless named; the server directory beside it comes along);
// fails the test when the sandbox cannot be set up or an assertion inside
// failed.
void RunBackupvolSandbox(const std::function<void(BackupvolSandbox&)>& body, const std::string& kit = "");

// True when nobody holds a record lock on the file at path (or it does not
// exist).
bool FileLockable(const std::string& path);

// The client kit of this build ("<build>/linux-trov-client").
std::string BuiltClientKit();

}  // namespace trovtest
