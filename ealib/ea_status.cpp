// Procedures 2, 5 and 6: the tracked job's progress from the job monitor,
// the activity messages and the job result, as the backup program leaves
// them on the node. The activity log and the job-result file are consumed
// when read.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "agentactivitylog.h"
#include "ea_agent.h"
#include "jobbase.h"
#include "zeldirs.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelshm.h"

namespace {

constexpr int kAttachTries = 60;
constexpr int kPathSize = 4096;
constexpr size_t kDiskNameMax = 254;
const char kActivityLogName[] = "logs/linuxtrovactivity.log";
const char kJobResultName[] = "logs/linuxtrovjobres";

std::string WorkFile(const char* name) {
    char path[kPathSize] = {};
    if (!path_join(GetTargetWorkDir(), name, path, sizeof path)) return {};
    return path;
}

// Attaches the job monitor for reading: the backup program alone writes it
// (mode 0644), so no write permission is asked for, and an agent of an
// ordinary user can read it too. Null when there is none.
const void* AttachMonitorReadOnly(const char* fn) {
    const int shmid = shmget(GetIPCKey(), RECOVERYPOINT_MONITOR_SIZE, 0);
    if (shmid < 0) {
        ZEL_LOG(0, "%s: shmget failed: %s(%d). shmid=%d\n", fn, strerror(errno), errno, shmid);
        return nullptr;
    }
    void* address = shmat(shmid, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
        ZEL_LOG(0, "%s: shmat failed: %s(%d).\n", fn, strerror(errno), errno);
        return nullptr;
    }
    return address;
}

// Waits one second; false when the agent is told to stop meanwhile.
bool WaitASecond() {
    if (_kill_self) return false;
    return trov::SleepFor({&ea_stop_wakeup()}, std::chrono::seconds(1)) == trov::WaitResult::kTimedOut;
}

// Moves the activity log's text (at most 32,767 bytes) into buffer and
// returns its size plus 1; 0 and an empty text when there is none.
int TakeActivityLog(const char* fn, char* buffer) {
    int size = 0;
    buffer[0] = '\0';
    const std::string path = WorkFile(kActivityLogName);
    char* text = nullptr;
    int length = 0;
    int rc = read_activity_log_file(path.c_str(), &text, &length);
    if (rc > 0 && text) {
        // The file is gone once read: a NUL byte in it must not end the
        // text early, so it goes over as "?" like any other byte that is
        // no text.
        const size_t n = std::min(static_cast<size_t>(rc), static_cast<size_t>(kActivityLogSize - 1));
        std::replace_copy(text, text + n, buffer, '\0', '?');
        buffer[n] = '\0';
        size = std::min(length, kActivityLogSize);
    } else if (rc < 0) {
        ZEL_LOG(3, "%s: Failed to read activity log from file: %s, rc=%d.\n", fn, path.c_str(), rc);
    }
    free(text);
    return size;
}

void FillFromMonitor(const RECOVERYPOINT_MONITOR* m, JOB_STATUS* status) {
    const JOB_MONITOR& j = m->job_monitor;
    const UINT64 elapsedTotal = m->ullProcessDataElapsedTime;
    const UINT64 start = m->ulRPBackupVolsStartTime;
    const UINT64 now = static_cast<UINT64>(time(nullptr));
    const UINT64 elapsed = elapsedTotal ? elapsedTotal : now - start;
    const UINT64 processed = m->ulRPProcessed_data;
    const UINT64 written = m->processed_data_w;
    const UINT64 estDisk = j.ulEstBytesDisk;
    const UINT64 xferDisk = j.ulXferBytesDisk;
    const UINT64 xferJob = j.ulXferBytesJob;

    status->sts = m->usJobStatus;
    status->typ = m->usJobType;
    status->stg = j.ulJobPhase;
    char name[sizeof j.wszDiskName];
    memcpy(name, j.wszDiskName, sizeof name);
    const size_t nameLen = strnlen(name, kDiskNameMax);
    memcpy(status->vol.name, name, nameLen);
    status->vol.name[nameLen] = '\0';
    status->vol.dt_all = estDisk ? xferDisk * 100 / estDisk : 0;
    status->vol.dt_fin = xferDisk >> 10;
    status->dt_fin = processed >> 10;
    status->vol.tm_usd = static_cast<UINT32>(elapsed ? (xferJob >> 10) / elapsed * 60 : 0);
    status->tm_usd = static_cast<UINT32>(elapsed ? (processed >> 10) / elapsed * 60 : 0);
    status->processed_data_w = written >> 10;
    status->throughput_w = static_cast<UINT32>(elapsed ? ((written * 60) >> 10) / elapsed : 0);
    status->job_statistic.DedupFlag = m->job_statistic.DedupFlag;
    status->job_statistic.DataIsValid = m->job_statistic.DataIsValid;
    status->job_statistic.TotalDataSize = m->job_statistic.TotalDataSize;
    status->job_statistic.UniqueDataSize = m->job_statistic.UniqueDataSize;
    status->job_statistic.CompressedDataSize = m->job_statistic.CompressedDataSize;
}

}  // namespace

int get_job_status_svc(JOBSTATUSargs*, JOB_STATUS* status) {
    static const char* fn = "get_job_status_svc";
    if (!status) return 0;
    int running = query_global_process_exist();
    const void* shm = nullptr;
    if (running) {
        for (int i = 0; i < kAttachTries && !shm; ++i) {
            shm = AttachMonitorReadOnly(fn);
            if (shm) break;
            running = query_global_process_exist();
            if (!running || !WaitASecond()) break;
        }
        if (!shm) running = query_global_process_exist();
    }
    if (running && shm) {
        FillFromMonitor(static_cast<const RECOVERYPOINT_MONITOR*>(shm), status);
        status->act_size = static_cast<UINT32>(TakeActivityLog(fn, status->act_log));
        shmdt(shm);
        return 0;
    }
    if (shm) shmdt(shm);
    status->sts = 10;
    if (running) {
        status->stg = 3;
        ZEL_LOG(3, "%s: Attach shm failed!\n", fn);
    } else {
        status->stg = query_global_process_return_status() == 0 ? 1 : 3;
    }
    return 0;
}

int get_agent_activity_log_svc(char*, AGENTLOGres* log) {
    if (!log) return 0;
    log->logSize = TakeActivityLog("get_agent_activity_log_svc", log->pLog);
    return 0;
}

int get_job_result_svc(char*, JOB_RESULT* result) {
    if (!result) return 0;
    memset(result, 0, sizeof *result);
    const std::string path = WorkFile(kJobResultName);
    return read_job_result(path.c_str(), result);
}
