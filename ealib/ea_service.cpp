// The agent's life: set-up (file-creation mask, debug log, lock file,
// environment, signal handlers), the request loop with its alarm, and the
// decision how to stop.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ea_agent.h"
#include "trovcpp/process.h"
#include "zeldirs.h"
#include "zellock.h"
#include "zellog.h"

// Stop flag set from signal handlers through ea_request_stop and read by Serve and svc_main: 0
// keeps running; 1, 2 and 3 name the signal, as SignalName shows.
volatile sig_atomic_t _kill_self = 0;
// Stays -1 until TakeLock stores the lock result; svc_main calls cleanup_target for a job that is
// still running only when this is 0 or more.
int ea_lock_status = -1;
namespace {
// Signaled on every stop request, so waits on ea_stop_wakeup() end early instead of running to
// their timeout.
trov::Wakeup g_stopWakeup(trov::Wakeup::kLatch);
}  // namespace
// Taken before anything else runs.
const pid_t ea_start_parent = getppid();

namespace {

const char kLogName[] = "trov-agent.log";
constexpr int kLogLevel = 3;
constexpr int kLogLinesKept = 20000;
constexpr size_t kPathVariableMax = 4095;
const char kFallbackPath[] = ":/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin";
const char kPrivateLock[] = "/etc/.trov";
const char kOldCacheDir[] = "/var/lib/velmora_trov";
const char kCacheDir[] = "/var/lib/trov_cache";
const char kCacheLock[] = "/var/lib/trov_cache/backup.bat";

struct Procedure {
    jxdr_codec args;
    jxdr_codec result;
    ea_service service;
};

// Indexed by procedure number minus kFirstProc, so the rows must stay in procedure order; the
// static_assert below ties the row count to that range.
const Procedure kProcedures[] = {
    {jxdr_any<jxdr_PINGargs>, jxdr_any<jxdr_PINGres>, ea_svc_any<ping_svc>},
    {jxdr_any<jxdr_JOBSTATUSargs>, jxdr_any<jxdr_JOBSTATUSres>, ea_svc_any<get_job_status_svc>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_ExecCmdres>, ea_svc_any<exec_cmd_svc>},
    {jxdr_any<jxdr_Mountargs>, jxdr_any<jxdr_Mountres>, ea_svc_any<mount_svc>},
    {jxdr_Noargs, jxdr_any<jxdr_AGENTLOGres>, ea_svc_any<get_agent_activity_log_svc>},
    {jxdr_Noargs, jxdr_any<jxdr_JOBRESULTres>, ea_svc_any<get_job_result_svc>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_VMDetectres>, ea_svc_any<detect_vm_info_svc>},
    {jxdr_any<jxdr_ExecCmdargs>, jxdr_any<jxdr_ExecCmdres>, ea_svc_any<check_machine>},
};
static_assert(sizeof kProcedures / sizeof kProcedures[0] == kLastProc - kFirstProc + 1);

void SetVariable(const char* name, const std::string& value, const char* failure) {
    if (setenv(name, value.c_str(), 1) != 0) {
        ZEL_LOG(0, "%s", failure);
        return;
    }
    ZEL_LOG(5, "%s=%s\n", name, getenv(name));
}

// Keeps at most kPathVariableMax bytes; for example, a 5000-byte path is cut to its first 4095.
std::string Cut(std::string value) {
    if (value.size() > kPathVariableMax) value.resize(kPathVariableMax);
    return value;
}

void OpenLog() {
    const char* work = GetTargetWorkDir();
    // The base directory is set before the logger starts, but the outcome can be logged only after
    // ZELInitLogger, so it is kept in set.
    const bool set = setenv("ZEL_LOG_BASE_DIR", work, 1) == 0;
    ZELInitLogger(kLogName, kLogLevel);
    const std::string log = std::string(ZELGetLogPath()) + "/" + kLogName;
    ZELLimitLogLines(log.c_str(), kLogLinesKept);
    if (set) ZEL_LOG(5, "%s=%s\n", "ZEL_LOG_BASE_DIR", getenv("ZEL_LOG_BASE_DIR"));
    else ZEL_LOG(0, "Failed to set env: ZEL_LOG_BASE_DIR_ENV!\n");
    ZEL_LOG(3, "ea[%d] started.\n", static_cast<int>(getpid()));
}

void TakeLock() {
    if (access(kPrivateLock, R_OK) == 0) {
        ea_lock_status = check_and_lock_file(kPrivateLock, 0);
        return;
    }
    // The old cache directory is moved to the new name before its lock file is taken; if the
    // rename fails, this is logged and the lock is still attempted.
    if (access(kOldCacheDir, R_OK) == 0 && rename(kOldCacheDir, kCacheDir) != 0) {
        ZEL_LOG(3, "Failed to rename %s to %s (%d).\n", kOldCacheDir, kCacheDir, errno);
    }
    ea_lock_status = check_and_lock_file(kCacheLock, 0);
}

// The old values come from svc_main, which read them before any setenv here.
void SetEnvironment(bool hadLibraryPath, const std::string& oldLibraryPath, bool hadPath,
                    const std::string& oldPath) {
    const std::string kit = GetEnvLdLibraryPath();
    const bool root = geteuid() == 0;
    // Only root keeps an inherited value, placed after the kit directory; for example, root with
    // LD_LIBRARY_PATH=/opt/lib gets "<kit>:/opt/lib", and any other user gets the kit directory
    // alone.
    SetVariable("LD_LIBRARY_PATH", Cut(root && hadLibraryPath ? kit + ":" + oldLibraryPath : kit),
                "Failed to set env: LD_LIBRARY_PATH!\n");
    // Without an inherited PATH, or for a non-root user, the fixed list is appended; its leading
    // colon separates it from the kit directory.
    SetVariable("PATH", Cut(root && hadPath ? kit + ":" + oldPath : kit + kFallbackPath), "Failed to set env: PATH!\n");
    SetVariable("ZEL_ENCRYPTION_LIBRARY_PATH", kit, "Failed to set env: ZEL_ENCRYPTION_LIBRARY_PATH_ENV!\n");
    SetVariable("QMPKIHOME", kit, "Failed to set env: QMPKIHOME_ENV!\n");
    SetVariable("TROV_CLN_HOME", kit, "Failed to set env: TROVCLN_BASE_DIR_ENV!\n");
    SetVariable("LANG", "C", "Failed to set env: LANG!\n");
}

bool Install(int sig, void (*handler)(int), const char* name) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns at once
    if (sigaction(sig, &sa, nullptr) == 0) return true;
    ZEL_LOG(0, "Sigaction(%s) failed.\n", name);
    return false;
}

bool InstallHandlers() {
    if (!Install(SIGCHLD, signal_child, "SIGCHLD")) return false;
    // The parent-death signal is requested before the SIGHUP handler exists; the getppid
    // comparison below covers a parent that ended before this call.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (!Install(SIGHUP, signal_hup, "SIGHUP")) return false;
    if (!Install(SIGALRM, signal_alarm, "SIGALRM")) return false;
    if (!Install(SIGPIPE, signal_pipe, "SIGPIPE")) return false;
    // A parent that died before the request took effect sends nothing.
    if (getppid() != ea_start_parent) ea_request_stop(1);
    return true;
}

const char* SignalName(int flag) {
    switch (flag) {
        case 1: return "SIGHUP";
        case 2: return "SIGALRM";
        case 3: return "SIGPIPE";
        default: return "unknown";
    }
}

void Dispatch(ExecProto* proto, JXDR* request) {
    const int fn = jxdr_proc_num(request);
    // A number outside the table is logged and gets no reply, so the caller hears nothing back for
    // it.
    if (fn < kFirstProc || fn > kLastProc) {
        ZEL_LOG(0, "Unkown function call:%d\n", fn);
        return;
    }
    const Procedure& p = kProcedures[fn - kFirstProc];
    // The services' own children are theirs to wait for; children that end
    // meanwhile are reaped once the reply is out.
    trov::DefaultSigchld defaultSigchld;
    proto->answer(request, p.args, p.result, p.service);
}

// Serves requests until the input ends or a stop signal arrives.
void Serve(ExecProto* proto) {
    // Tracks whether an alarm is running, so a wait that resumes after a child event keeps its
    // original deadline instead of starting a new one.
    bool armed = false;
    for (;;) {
        ea_handle_child_events();
        if (!armed) {
            // If the alarm fires, signal_alarm sets the stop flag to 2, and the read it interrupts
            // ends the loop.
            alarm(kRequestWaitSeconds);
            armed = true;
        }
        JXDR* request = nullptr;
        int rc = proto->receive(request);
        // Checked after every receive, because the signal handlers are installed without
        // SA_RESTART and interrupt the read; request may be null, which jxdr_destroy accepts.
        if (_kill_self) {
            ZEL_LOG(3, "receive signal: %s.\n", SignalName(_kill_self));
            ZEL_LOG(3, "cleanup flag is set to %d. stop ExecAgent.\n", static_cast<int>(_kill_self));
            jxdr_destroy(request);
            return;
        }
        // A child ended during the wait: the wait goes on, and so does its
        // alarm.
        if (rc == kReceiveNothing && ea_child_events_pending()) continue;
        // Any other outcome cancels the alarm, so the next pass starts a fresh wait of
        // kRequestWaitSeconds.
        alarm(0);
        armed = false;
        if (rc == -2) {
            ZEL_LOG(3, "incomming connection is closed. stop ExecAgent.\n");
            return;
        }
        // An interrupted read with no child event pending (-1) and a line that is no request (-5)
        // both land here, and the loop keeps going.
        if (rc != 0) {
            ZEL_LOG(0, "failed to receive data, rc=%d. try again.\n", rc);
            continue;
        }
        Dispatch(proto, request);
        jxdr_destroy(request);
    }
}

}  // namespace

trov::Wakeup& ea_stop_wakeup() { return g_stopWakeup; }

// Safe to call from the handlers below: it stores a sig_atomic_t and signals the latch.
void ea_request_stop(int flag) {
    _kill_self = flag;
    g_stopWakeup.Signal();
}

void signal_hup(int) { ea_request_stop(1); }
void signal_alarm(int) { ea_request_stop(2); }
void signal_pipe(int) { ea_request_stop(3); }

int svc_main(ExecProto* proto) {
    const char* libraryPath = getenv("LD_LIBRARY_PATH");
    const char* path = getenv("PATH");
    // Copied into strings before SetEnvironment calls setenv, which may invalidate the pointers
    // getenv returned.
    const std::string oldLibraryPath = libraryPath ? libraryPath : "";
    const std::string oldPath = path ? path : "";

    // A zero mask while the log and lock file are created leaves their modes exactly as requested.
    umask(0);
    OpenLog();
    TakeLock();
    // The lock file exists now; nothing else the agent or its commands make
    // is to be writable by everybody.
    umask(022);
    SetEnvironment(libraryPath != nullptr, oldLibraryPath, path != nullptr, oldPath);
    if (!InstallHandlers()) return -1;

    Serve(proto);

    // Ignored from here on, so a late hang-up or alarm cannot change the stop flag while shutdown
    // decides.
    signal(SIGHUP, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    // Child events are handled both before and after the query, so a child that ends in between is
    // also reaped.
    ea_handle_child_events();
    const int running = query_global_process_exist();
    ZEL_LOG(3, "process still running flag: %d\n", running);
    ea_handle_child_events();
    // Cleans up when a stop signal ended the loop, or when the input ended while a job still runs
    // and this agent holds the lock.
    if (_kill_self || (running && ea_lock_status >= 0)) cleanup_target();
    ZEL_LOG(3, "ea[%d] finished.\n", static_cast<int>(getpid()));
    return 0;
}
