// The job's start-up, step by step.
#include "startup.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "agentdaemon.h"
#include "heldsnapshots.h"
#include "hostops.h"
#include "httpclient.h"
#include "jobmonitor.h"
#include "params.h"
#include "snapshotnodes.h"
#include "trovbackupvol.h"
#include "trovcpp/own_file.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellock.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelmsgres.h"
#include "zelprepost.h"
#include "zelshm.h"
#include "zelsvc.h"

namespace {

constexpr int kDefaultLogLimit = 200;
constexpr rlim_t kOpenFiles = 20480;
constexpr size_t kPathMax = 4095;
// A remote I/O host name holds at most this many characters.
constexpr size_t kRpcHostMax = 127;

// A file of the work directory's "logs" directory.
void WorkLogFile(const char* name, char* out, size_t size) {
    char relative[64];
    snprintf(relative, sizeof relative, "logs/%s", name);
    if (!path_join(GetTargetWorkDir(), relative, out, size)) out[0] = '\0';
}

// What the work directory's "logs" needed, for the debug log once it is
// open: a line to log, and whether the job may go on.
struct WorkLogsState {
    std::string said;
    bool usable = true;
};

// The work directory's "logs", home of the activity log, the job-result
// file and (as the agent sets things up) the job's debug log. Where others
// can write to the work directory (/tmp, the work directory when
// TARGET_WORK_DIR is unset) it must be a directory of ours that only we can
// write to: looked at without following a link, anything else set aside and
// made anew before the first file goes there. In a sticky /tmp nobody else
// can then replace it.
WorkLogsState SettleWorkLogs() {
    const char* work = GetTargetWorkDir();
    trov::UniqueFd dir(open(work, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH))) return {};
    WorkLogsState state;
    std::string setAside;
    trov::UniqueFd logs(trov::OpenOwnDirectoryAt(dir.get(), "logs", 0755, &setAside));
    if (!setAside.empty()) state.said = setAside + ", not a directory of ours: set aside.";
    if (!logs) {
        const int err = errno;
        state.said += std::string(state.said.empty() ? "" : " ") + "Cannot make the directory logs in " + work + ": " +
                      strerror(err) + "(" + std::to_string(err) + ").";
        state.usable = false;
    }
    return state;
}

// Step 3: keep the newest job logs and system-information logs.
void PruneJobLogs() {
    const char* name = "TROV_CLIENT_LOG_LIMIT";
    const char* text = getenv(name);
    int limit = kDefaultLogLimit;
    if (text) {
        limit = atoi(text);
        if (limit <= 0) {
            ZEL_LOG(0, "Failed to accept env[%s] value: %s.\n", name, text);
            limit = kDefaultLogLimit;
        }
    }
    const std::string dir = ZELGetLogPath();
    ZELLimitJobLogCount(dir.c_str(), "trov-job-%llu.log", limit);
    ZELLimitJobLogCount(dir.c_str(), "trovsysinfo-%llu.log", limit);
}

// The activity log and the job-result file of an earlier job; deleted only
// once this run holds the single-instance lock, so that a second start
// leaves the running job's files alone.
void DeleteEarlierJobFiles(const JobContext& ctx) {
    for (const char* path : {ctx.agentLogFile, ctx.jobres_file}) {
        if (*path && unlink(path) != 0 && errno != ENOENT) {
            ZEL_LOG(0, "%s: cannot delete %s: %s(%d).\n", __func__, path, strerror(errno), errno);
        }
    }
}

// Step 9.
void RaiseLimits() {
    struct rlimit files = {kOpenFiles, kOpenFiles};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        ZEL_LOG(0, "Set the maximum file descriptor number for the process failed:%s(%d)\n", strerror(errno), errno);
    }
    struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &core) != 0) {
        ZEL_LOG(0, "Set the core file for the process failed:%s(%d)\n", strerror(errno), errno);
    }
}

// Step 10: the client directory's parent, else /tmp.
void ChangeDirectory() {
    const char* home = getenv("TROV_CLN_HOME");
    const std::string dir = home ? std::string(home) + "/.." : std::string("/tmp");
    if (chdir(dir.c_str()) != 0) ZEL_LOG(0, "Failed to change working directory to %s(%d).\n", dir.c_str(), errno);
}

// Steps 11 and 12: the message texts and the locale of the job's language.
void LoadLanguage(JobContext& ctx) {
    const char* lang = g_backupvol_param.config.lang[0] ? g_backupvol_param.config.lang : "C";
    ctx.log_res_file = GetLogResourceFile(lang, false);
    if (ParseLogResourceFile(ctx.log_res_file.c_str(), g_contentmap) != 0) {
        ZEL_LOG(0, "%s: ParseLogResourceFile(%s) failed.\n", __func__, ctx.log_res_file.c_str());
    }
    const std::string locale = strcmp(lang, "C") == 0 ? std::string(lang) : std::string(lang) + ".utf8";
    setlocale(LC_ALL, locale.c_str());
    ZEL_LOG(3, "%s: set locale to %s.\n", __func__, locale.c_str());
}

// Step 13: what the user's scripts find in TROV_RESOURCE_FILE and
// TROV_ACTIVITY_LOG_FILE.
void ExportScriptLog(JobContext& ctx) {
    ActivityLogInfoForExternal& env = ctx.logEnv;
    snprintf(env.resourceFilePath, sizeof env.resourceFilePath, "%.256s", ctx.log_res_file.c_str());
    char path[4096];
    WorkLogFile(".activitylog.log.tmp", path, sizeof path);
    snprintf(env.activityLogPath, sizeof env.activityLogPath, "%.256s", path);
    // What an earlier job's scripts left there (that job was killed before
    // it merged it) is not this job's to report.
    if (path[0] && strcmp(path, env.activityLogPath) == 0 && unlink(path) != 0 && errno != ENOENT) {
        ZEL_LOG(0, "%s: cannot delete %s: %s(%d).\n", __func__, path, strerror(errno), errno);
    }
    set_activitylog_env(&env);
}

// Step 14: the prepost script directory at the end of PATH.
void ExtendPath() {
    char prepost[4096];
    if (!path_join(GetTargetWorkDir(), "linux-trov-client/prepost", prepost, sizeof prepost)) return;
    const char* old = getenv("PATH");
    std::string value = old ? std::string(old) + ":" + prepost : std::string(prepost);
    if (value.size() > kPathMax) value.resize(kPathMax);
    setenv("PATH", value.c_str(), 1);
}

// Step 15: the job monitor's segment, removed again at every exit.
bool CreateJobMonitor(JobContext& ctx) {
    ctx.shmid = init_share_memory();
    if (ctx.shmid == -1) return false;
    ctx.cleanup.Push(CleanupStep::JobMonitor, [&ctx](int&) {
        if (pRecoveryPointMonitor) {
            DetachSHM(pRecoveryPointMonitor);
            pRecoveryPointMonitor = nullptr;
        }
        if (ctx.shmid != -1) destory_share_memory(ctx.shmid);
        ctx.shmid = -1;
    });
    return true;
}

// Step 16: the node as the engine sees it.
bool SettleNodeIdentity(JobContext& ctx) {
    const st_node& target = g_backupvol_param.target;
    snprintf(ctx.node.nodename, sizeof ctx.node.nodename, "%.255s", target.hostname);
    int rc = 0;
    if (!target.hostuuid[0]) {
        ZEL_LOG(0, "%s: No node uuid in job script.\n", __func__);
        rc = get_node_uuid(target.hostname, ctx.node.nodeUUID, sizeof ctx.node.nodeUUID);
    } else {
        snprintf(ctx.node.nodeUUID, sizeof ctx.node.nodeUUID, "%.255s", target.hostuuid);
    }
    ZEL_LOG(3, "The node uuid is %s\n", ctx.node.nodeUUID);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to get node UUID.\n", __func__);
        return false;
    }
    return true;
}

// Step 17: remote I/O when ZEL_ENABLE_RPC_BACKUP names its server.
bool EnableRemoteIo(const JobContext& ctx) {
    const char* rpc = getenv("ZEL_ENABLE_RPC_BACKUP");
    if (!rpc) return true;
    ZEL_LOG(0, "Enabling rpc based backup: %s\n", rpc);
    const char* colon = strchr(rpc, ':');
    if (!colon) {
        ZEL_LOG(0, "Failed to parse configured rpc: %s\n", rpc);
        return false;
    }
    const std::string host(rpc, static_cast<size_t>(colon - rpc));
    if (host.size() > kRpcHostMax) {
        ZEL_LOG(0, "%s: the rpc host name has %zu characters, more than %zu: %s\n", __func__, host.size(),
                kRpcHostMax, rpc);
        return false;
    }
    const int port = atoi(colon + 1);
    const st_param& param = g_backupvol_param;
    const char* cookie =
        zelsvc_enable(host.c_str(), port, ctx.node.nodeUUID, param.session.uuid, param.server.hostuuid, nullptr);
    if (!cookie) {
        ZEL_LOG(0, "Failed to enable configured rpc: %s\n", rpc);
        return false;
    }
    ZEL_LOG(3, "RPC server cookie: %s\n", cookie);
    return true;
}

// Step 19: a cloud (EC2) instance answers its instance id.
void DetectCloudInstance() {
    char answer[128] = {};
    int length = 127;
    if (get_meta_value_by_key("instance-id", answer, &length) != 0) return;
    char digits[128] = {};
    if (sscanf(answer, "i-%127[0-9a-fA-F]", digits) == 1) {
        ZEL_LOG(3, "The target node is a EC2 VM and its instance id is %s.\n", answer);
        gPlatformType = 1;
    } else {
        ZEL_LOG(3, "%s: It is not AWS VM but we get instance-id=%s.\n", __func__, answer);
    }
}

// Ends the start-up with result: the program exits with it.
bool Exit(JobContext& ctx, int result) {
    ctx.ret = result;
    return false;
}

}  // namespace

bool RunStartup(JobContext& ctx, int argc, char** argv) {
    // Step 1. What the job and the programs it starts create is not
    // writable by others, the activity log and the job-result file included
    // (nobody else may rewrite a job's result).
    umask(022);
    MaskSignals4CommandLine();
    // The job's signals are taken on a thread of their own, never by a
    // handler on the thread the kernel picks: blocked here, before any
    // other thread exists, so that every thread the job, the engine or a
    // library starts blocks them too. What each does is what its action
    // says (ignored; SIGUSR2 the cancel handler once step 8 installs it).
    ctx.signals = std::make_unique<trov::SignalTaker>(
        std::initializer_list<int>{SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGTSTP, SIGHUP});
    const WorkLogsState logs = SettleWorkLogs();
    WorkLogFile("linuxtrovactivity.log", ctx.agentLogFile, sizeof ctx.agentLogFile);
    WorkLogFile("linuxtrovjobres", ctx.jobres_file, sizeof ctx.jobres_file);

    // Step 2.
    ctx.cleanup.Push(CleanupStep::ParameterRecord, [](int&) { FreeParamResource(&g_backupvol_param); });
    int rc = parse_backupvol_param(argc, argv);
    if (!logs.said.empty()) ZEL_LOG(0, "%s\n", logs.said.c_str());
    if (!logs.usable) return Exit(ctx, -1);
    if (rc != 0) {
        ZEL_LOG(0, "Failed to parse command line, ret = [%d]\n", rc);
        return Exit(ctx, rc);
    }
    if (g_backupvol_param.config.checkjobscript_enable) {
        ZEL_LOG(3, "%s: the job script %s is valid; a check runs no job.\n", __func__,
                g_backupvol_param.config.jobscript_file);
        return Exit(ctx, 0);
    }

    PruneJobLogs();
    ZEL_LOG(3, "trovbackupvol(pid: %d, jobid:%lld) start...\n", static_cast<int>(getpid()),
            static_cast<long long>(g_backupvol_param.session.jobid));

    rc = SetHideMountEntry();
    if (rc < 0) ZEL_LOG(0, "WRN: failed to hide mountpoint, ret = [%d:%s]\n", rc, strerror(errno));

    // The cancel handler before the pid file names this run: a cancel sent
    // as soon as it does must not meet the ignored signal of step 1.
    InstallSignalTCP4SIGUSR2();
    rc = IsProcessAlreadyRunning(TROVBACKUPVOL_LOCK_NAME);
    if (rc < 0) {
        ZEL_LOG(0, "Failed to check if the process in already running, ret = [%d]\n", rc);
        return Exit(ctx, rc);
    }
    if (rc > 0) {
        ZEL_LOG(0, "This program is already running with pid = [%d]\n", rc);
        // The exit status is the pid's low eight bits: for a pid of a
        // multiple of 256 that would read as success.
        if ((rc & 0xff) == 0) {
            ZEL_LOG(0, "%s: the running instance's pid %d ends in a zero byte; -1 instead.\n", __func__, rc);
            return Exit(ctx, -1);
        }
        return Exit(ctx, rc);
    }
    DeleteEarlierJobFiles(ctx);
    // No run of the program holds a snapshot now: a snapshot node, and a
    // snapshot still held in the driver, are what a run that was killed
    // left, whatever volumes this job backs up.
    RemoveStaleSnapshotNodes(ctx.ssdb_prefix);
    GiveBackLeftSnapshots();

    RaiseLimits();
    ChangeDirectory();
    LoadLanguage(ctx);
    ExportScriptLog(ctx);
    ExtendPath();

    if (!CreateJobMonitor(ctx)) return Exit(ctx, -1);
    if (!SettleNodeIdentity(ctx)) return Exit(ctx, -1);
    if (!EnableRemoteIo(ctx)) return Exit(ctx, -1);

    start_trovagent();
    ctx.cleanup.Push(CleanupStep::AgentDaemon, [](int&) { stop_trovagent(); });
    DetectCloudInstance();
    return true;
}
