// The tracked background job and the reaping of the agent's children.
//
// The SIGCHLD handler only reaps (a non-blocking loop, so signals that
// arrive together lose no child) and records: the tracked job's end in
// gst_nblk_p, and every reaped child in a small table. The loop then logs
// those children and runs "driverinstall -u" after a failed backup
// (ea_handle_child_events), outside the handler, where logging and running
// a program are safe. Code outside the handler that records an end blocks
// SIGCHLD meanwhile, so the handler never sees the table half written.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>

#include "ea_agent.h"
#include "sigchld_hold.h"
#include "zellog.h"

st_no_block_process gst_nblk_p = {0, 0, 0};
int g_cached_prog_type_flag = 0;
const char* const backup_program_flag = "trovbackupvol";
const char* const restore_program_flag = "trovbmr";

namespace {

struct ChildEnd {
    pid_t pid;
    int status;
};

constexpr int kChildEndSlots = 64;
ChildEnd g_childEnds[kChildEndSlots];
volatile sig_atomic_t g_childEndCount = 0;
volatile sig_atomic_t g_childEndsLost = 0;
volatile sig_atomic_t g_driverUninstallDue = 0;
trov::Wakeup g_childWakeup(trov::Wakeup::kEvent);

// Async-signal-safe: called by the handler, or with SIGCHLD blocked.
void RecordChildEnd(pid_t pid, int rawStatus) {
    if (g_childEndCount < kChildEndSlots) {
        g_childEnds[g_childEndCount] = {pid, rawStatus};
        g_childEndCount = g_childEndCount + 1;
    } else {
        g_childEndsLost = g_childEndsLost + 1;
    }
    if (gst_nblk_p.pid > 0 && pid == gst_nblk_p.pid) {
        int value = rawStatus;
        if (WIFEXITED(rawStatus)) value = WEXITSTATUS(rawStatus);
        else if (WIFSIGNALED(rawStatus)) value = WTERMSIG(rawStatus);
        gst_nblk_p.ret_status = value;
        gst_nblk_p.finished_flag = 1;
        if (value != 0 && g_cached_prog_type_flag == 1) g_driverUninstallDue = 1;
    } else if (gst_nblk_p.pid == 0) {
        gst_nblk_p.ret_status = rawStatus;
    }
}

bool ContainsNoCase(const char* text, const char* word) {
    return text && strcasestr(text, word) != nullptr;
}

}  // namespace

void set_global_process_st(const char* command, int pid) {
    ChildSignalHold hold;
    gst_nblk_p.pid = 0;
    gst_nblk_p.finished_flag = 0;
    gst_nblk_p.ret_status = 0;
    const bool backup = ContainsNoCase(command, backup_program_flag);
    if (backup || ContainsNoCase(command, restore_program_flag)) gst_nblk_p.pid = pid;
    g_cached_prog_type_flag = backup ? 1 : 2;
}

void signal_child(int) {
    const int savedErrno = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        RecordChildEnd(pid, status);
    }
    g_childWakeup.Signal();
    errno = savedErrno;
}

trov::Wakeup& ea_child_wakeup() {
    return g_childWakeup;
}

int query_global_process_exist() {
    {
        // A tracked child that ended while SIGCHLD was at its default action
        // (a foreground command was running) has not been reaped yet.
        ChildSignalHold hold;
        const pid_t pid = gst_nblk_p.pid;
        if (pid > 0 && gst_nblk_p.finished_flag == 0) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) RecordChildEnd(pid, status);
        }
    }
    if (gst_nblk_p.finished_flag == 1) {
        ZEL_LOG(3, "%s: Child process pid=[%d] has exited, status: %d.\n", __func__, static_cast<int>(gst_nblk_p.pid),
                static_cast<int>(gst_nblk_p.ret_status));
        gst_nblk_p.finished_flag = 2;
    }
    if (gst_nblk_p.pid <= 0 || gst_nblk_p.finished_flag != 0) return 0;
    return kill(gst_nblk_p.pid, 0) == 0 ? 1 : 0;
}

int query_global_process_return_status() {
    return gst_nblk_p.ret_status;
}

bool ea_child_events_pending() {
    return g_childEndCount != 0 || g_childEndsLost != 0 || g_driverUninstallDue != 0;
}

void ea_handle_child_events() {
    ChildEnd ends[kChildEndSlots];
    int count;
    int lost;
    bool uninstall;
    {
        ChildSignalHold hold;
        count = g_childEndCount;
        memcpy(ends, g_childEnds, sizeof(ChildEnd) * static_cast<size_t>(count));
        lost = g_childEndsLost;
        uninstall = g_driverUninstallDue != 0;
        g_childEndCount = 0;
        g_childEndsLost = 0;
        g_driverUninstallDue = 0;
    }
    for (int i = 0; i < count; ++i) {
        ZEL_LOG(3, "%s: child pid=%d exist %d.\n", "signal_child", static_cast<int>(ends[i].pid), ends[i].status);
    }
    if (lost) ZEL_LOG(3, "%s: %d more children reaped.\n", "signal_child", lost);
    if (uninstall) {
        ZEL_LOG(3, "%s: the backup ended with status %d, uninstalling the driver.\n", "signal_child",
                static_cast<int>(gst_nblk_p.ret_status));
        ExecuteCmdWrapper("driverinstall -u", 0);
    }
}
