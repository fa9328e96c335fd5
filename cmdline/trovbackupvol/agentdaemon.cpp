// Starting and stopping the agent daemon.
#include "agentdaemon.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command.h"
#include "zeltext.h"
#include "zelcmd.h"
#include "zellog.h"

namespace {

const char kDaemonName[] = "trovagent";
// Five checks 2,000 ms apart give the ten seconds that the log line before killall reports.
constexpr int kStopChecks = 5;
constexpr unsigned kCheckPauseMs = 2000;

// The processes whose command name is the daemon's.
std::vector<pid_t> DaemonProcesses() {
    // Scans /proc: only all-digit entry names are process IDs, and each one's comm file holds its
    // command name with a trailing newline that is stripped before comparing.
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string comm;
        char buffer[64] = {};
        const std::string path = std::string("/proc/") + entry->d_name + "/comm";
        // A process that exits during the scan leaves comm empty and is not matched.
        if (FILE* f = fopen(path.c_str(), "re")) {
            if (fgets(buffer, sizeof buffer, f)) comm = buffer;
            fclose(f);
        }
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == kDaemonName) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

}  // namespace

void start_trovagent() { ExecuteCmd("trovagent start"); }

void stop_trovagent() {
    // A failing stop returns at once, without the wait or the kills.
    const int rc = ExecuteCmdSilently("trovagent stop");
    if (rc != 0) {
        ZEL_LOG(0, "Failed to stop trovagent, rc=%d\n", rc);
        return;
    }
    for (int check = 0; check < kStopChecks; ++check) {
        // A non-zero exit of "ps -C trovagent" is taken as no trovagent left.
        if (ExecuteCmdSilently("ps -C trovagent") != 0) return;
        ZEL_LOG(0, "Waiting for all trovagents to exit.\n");
        msleep(kCheckPauseMs);
    }
    ZEL_LOG(0, "Still some trovagent alive after stop issued 10 sec ago, exec killall trovagent.\n");
    RunProgram({"killall", kDaemonName});
    for (pid_t pid : DaemonProcesses()) {
        // Skips the calling process in case its own command name matches.
        if (pid == getpid()) continue;
        ZEL_LOG(0, "%s: killing trovagent process %d.\n", __func__, static_cast<int>(pid));
        kill(pid, SIGKILL);
    }
}
