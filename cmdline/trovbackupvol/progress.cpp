// Progress of the volume being copied on the job monitor.
#include "progress.h"

#include <stddef.h>
#include <string.h>

#include "activity.h"
#include "bkthrottling.h"
#include "jobcancel.h"
#include "jobclock.h"
#include "libzel.h"
#include "trovbackupvol.h"
#include "zellog.h"

namespace {

// Phase 209's wait for another process to clear the status: 50 ms steps,
// at most 5 seconds.
constexpr unsigned kStatusPollMs = 50;
// 100 polls × 50 ms give the 5000 ms limit.
constexpr int kStatusPolls = 100;

// What the progress services keep for the whole job.
struct ProgressState {
    bool elapsedTimeEnabled = false;    // a volume's copy is being timed
    UINT64 totalElapsedTime = 0;        // ullProcessDataElapsedTime when it began
    int currentScheduledBandwidth = 0;  // last scheduled rate seen (0 = unthrottled)
    // Compressed bytes of the images finished before the current one; added to
    // compressedSizeOfCurrentDisk, this gives the job's compressed size.
    UINT64 compressedSizeOfPreviousDisks = 0;
    UINT64 compressedSizeOfCurrentDisk = 0;
};
// One state for the whole process; it is touched only from the main thread.
ProgressState state;

// The job status as it stands in the segment, which another process may
// write while we look.
UINT32 ReadJobStatus(const JOB_MONITOR* pMonitor) {
    // The volatile read forces a fresh load on each poll, so WaitJobStatusClear sees another
    // process's write and not a value kept from an earlier pass.
    const volatile UINT32* status = reinterpret_cast<const volatile UINT32*>(
        reinterpret_cast<const volatile char*>(pMonitor) + offsetof(JOB_MONITOR, ulJobStatus));
    return *status;
}

void SetElapsed(JOB_MONITOR* pMonitor, time_t now) {
    // Seconds since the start; ulElapsedTime is in milliseconds, so 90 s is stored as 90000.
    const long long seconds = static_cast<long long>(now) - static_cast<long long>(pMonitor->ulBackupStartTime);
    pMonitor->ulElapsedTime = static_cast<UINT32>(seconds * 1000);
}

// The length of the longest start of text that fits size bytes without
// cutting a UTF-8 character apart.
size_t Utf8Prefix(const char* text, size_t size) {
    // Counting up to size+1 shows whether the text fits: n <= size means the whole string fits.
    size_t n = strnlen(text, size + 1);
    if (n <= size) return n;
    // Example: size 5, "abcd" followed by a two-byte character: text[5] is a continuation byte, so
    // n backs up to 4 and "abcd" is kept.
    n = size;
    // Back over the continuation bytes of a character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

void AnnounceBandwidth(int bandwidth) {
    // A negative rate, or the rate already announced, changes nothing, so each change is logged
    // and reported once.
    if (bandwidth < 0 || bandwidth == state.currentScheduledBandwidth) return;
    if (bandwidth != 0) {
        ZEL_LOG(0, "%s: current throttling bandwidth is %d, changing to %d.\n", "print_progress",
                state.currentScheduledBandwidth, bandwidth);
        state.currentScheduledBandwidth = bandwidth;
        WriteActivityMessage(LOG_TYPE_INFO, 12049, "BACKUP_SCHEDULED_THROTTLING_BANDWIDTH_TXT", bandwidth);
    } else {
        ZEL_LOG(0, "%s: current throttling bandwidth is %d, changing to unthrottled.\n", "print_progress",
                state.currentScheduledBandwidth);
        state.currentScheduledBandwidth = 0;
        WriteActivityMessage(LOG_TYPE_INFO, 12050, "BACKUP_SCHEDULED_NO_THROTTLING_TXT");
    }
}

// The engine's statistics of the job into the segment (recovery-point
// server destinations).
void KeepJobStatistics(RECOVERYPOINT_MONITOR* rp) {
    // Without an engine handle, the segment's statistics stay as they were.
    if (!g_cachedZELHandle) return;
    JOBSTAT statistic;
    memset(&statistic, 0, sizeof statistic);
    if (ZELGetJobStatistics(g_cachedZELHandle, &statistic) != 0) {
        ZEL_LOG(0, "%s: ZELGetJobStatistics failed.\n", "print_progress");
        return;
    }
    if (!statistic.DataIsValid) return;
    // With deduplication, the engine's statistic is stored as it is; otherwise the total is
    // print_progress's byte count and the compressed size is summed over the images.
    if (g_backupvol_param.zel.data_store.dedup_enabled) {
        rp->job_statistic = statistic;
        return;
    }
    rp->job_statistic.DataIsValid = statistic.DataIsValid;
    rp->job_statistic.TotalDataSize = rp->ulRPProcessed_data;
    // The engine counts per image: a drop means a new image began.
    if (statistic.CompressedDataSize < state.compressedSizeOfCurrentDisk) {
        ZEL_LOG(0, "%s: ZELGetJobStatistics backing up new disk.\n", "print_progress");
        state.compressedSizeOfPreviousDisks += state.compressedSizeOfCurrentDisk;
    }
    state.compressedSizeOfCurrentDisk = statistic.CompressedDataSize;
    // Example: the count falls from 700 to 120, so previous becomes 700, current 120, and the
    // stored total is 820.
    rp->job_statistic.CompressedDataSize = state.compressedSizeOfPreviousDisks + state.compressedSizeOfCurrentDisk;
    ZEL_LOG(5, "%s: ZELGetJobStatistics %lld / %lld.\n", "print_progress",
            static_cast<long long>(rp->job_statistic.CompressedDataSize),
            static_cast<long long>(rp->job_statistic.TotalDataSize));
}

}  // namespace

bool WaitJobStatusClear(JOB_MONITOR* pMonitor) {
    // The status is read on every pass; a status that already reads 0 returns true without any
    // pause.
    for (int poll = 0; ReadJobStatus(pMonitor) != 0; ++poll) {
        // poll reaches 100 only after 100 pauses, that is after about 5000 ms.
        if (poll == kStatusPolls || StopRequested()) {
            ZEL_LOG(0, "%s: job status %u still set after %d ms%s; going on.\n", __func__, ReadJobStatus(pMonitor),
                    poll * static_cast<int>(kStatusPollMs), StopRequested() ? " (job cancelled)" : "");
            return false;
        }
        CurrentJobClock().Pause(kStatusPollMs);
    }
    return true;
}

void update_job_status(JOB_MONITOR* pMonitor, int jobPhase) {
    if (!pMonitor) return;
    const time_t now = CurrentJobClock().Now();
    switch (jobPhase) {
    // Another process may still hold the record's status from the volume
    // before; the record is cleared once it lets go, or after the wait.
    case 209:
        // This process clears its own status first, so only a value written by another process
        // keeps the wait going.
        pMonitor->ulJobStatus = 0;
        WaitJobStatusClear(pMonitor);
        // The wait's result is not checked: after a timeout or a cancel, the record is cleared all
        // the same.
        memset(pMonitor, 0, sizeof *pMonitor);
        pMonitor->ulFlags = 1;
        pMonitor->ulJobPhase = 209;
        pMonitor->ulJobStatus = 5;
        // The start time is read after the wait, so the wait does not count in the volume's
        // elapsed time.
        pMonitor->ulBackupStartTime = static_cast<UINT64>(static_cast<INT64>(CurrentJobClock().Now()));
        pMonitor->ulSessionID = 1;
        break;
    case 2:
        pMonitor->ulFlags = 16;
        pMonitor->ulJobPhase = 2;
        SetElapsed(pMonitor, now);
        break;
    case 3:
        pMonitor->ulJobPhase = 3;
        SetElapsed(pMonitor, now);
        break;
    case 5:
        pMonitor->ulJobPhase = 5;
        // The volume is complete: both transferred counts are set to the estimate, whatever the
        // callbacks summed to.
        pMonitor->ulXferBytesDisk = pMonitor->ulEstBytesJob;
        pMonitor->ulXferBytesJob = pMonitor->ulEstBytesJob;
        SetElapsed(pMonitor, now);
        break;
    default:
        break;
    }
}

void update_job_status_ex(JOB_MONITOR* pMonitor, int jobPhase, _MountedDevices* device, UINT64 /*vol_size_to_copy*/,
                          int job_err) {
    if (!pMonitor) return;
    if (jobPhase == 4) {
        pMonitor->ulJobPhase = 4;
        SetElapsed(pMonitor, CurrentJobClock().Now());
        // A null device gives an empty disk name.
        const char* name = device ? device->mountPoint : "";
        // One byte is kept for the terminator, and the cut falls on a UTF-8 character boundary.
        const size_t n = Utf8Prefix(name, sizeof pMonitor->wszDiskName - 1);
        memcpy(pMonitor->wszDiskName, name, n);
        pMonitor->wszDiskName[n] = '\0';
    } else if (jobPhase == 210) {
        pMonitor->ulFlags = 32;
        pMonitor->ulJobPhase = 210;
        // job_err 0 gives 1; otherwise 2 when the job was cancelled, else 3.
        pMonitor->ulJobStatus = job_err == 0 ? 1 : IsJobCancelled() ? 2 : 3;
    }
}

void start_process_data_elapse_time(JOB_MONITOR* pMonitor) {
    if (!pRecoveryPointMonitor || !pMonitor) return;
    state.elapsedTimeEnabled = true;
    // The base is the sum of the earlier volumes; update_process_data_elapse_time adds this
    // volume's seconds on top of it.
    state.totalElapsedTime = pRecoveryPointMonitor->ullProcessDataElapsedTime;
    pMonitor->ulBackupStartTime = static_cast<UINT64>(static_cast<INT64>(CurrentJobClock().Now()));
}

void stop_process_data_elapse_time() { state.elapsedTimeEnabled = false; }

int update_process_data_elapse_time(long timeElapse) {
    if (timeElapse < 0) {
        ZEL_LOG(0, "%s: Invalid elapse time.\n", __func__);
        return -1;
    }
    // Outside a start/stop pair the segment is left unchanged, but 0 is still returned.
    if (pRecoveryPointMonitor && state.elapsedTimeEnabled)
        pRecoveryPointMonitor->ullProcessDataElapsedTime = state.totalElapsedTime + static_cast<UINT64>(timeElapse);
    return 0;
}

void update_write_info() {
    if (!pRecoveryPointMonitor) return;
    JOBSTAT statistic;
    memset(&statistic, 0, sizeof statistic);
    // The call's result is not checked; without a handle the zeroed statistic stores 0.
    if (g_cachedZELHandle) ZELGetJobStatistics(g_cachedZELHandle, &statistic);
    pRecoveryPointMonitor->processed_data_w = statistic.CompressedDataSize;
}

int control_throughput() {
    RECOVERYPOINT_MONITOR* rp = pRecoveryPointMonitor;
    const int limit = g_backupvol_param.backup_config.throughput_limit;
    // No segment, or a limit of 0, means no wait.
    if (!rp || limit == 0) return 0;
    // Only the low 32 bits of the stored time are used, read as a signed value.
    const long long base = static_cast<INT32>(static_cast<UINT32>(rp->ullProcessDataElapsedTime));
    const long long elapsed = WaitWhileAboveRate(rp->processed_data_w, base, static_cast<UINT32>(limit));
    // An elapsed value past the one stored before the wait means time passed while waiting.
    return elapsed > static_cast<long long>(rp->ullProcessDataElapsedTime) ? 1 : 0;
}

void print_progress(JOB_MONITOR* pMonitor, long long current) {
    if (!pMonitor) return;
    JobClock& clock = CurrentJobClock();
    // The start time is cut to 32 bits before the subtraction.
    const long long elapseTime =
        static_cast<long long>(clock.Now()) - static_cast<UINT32>(pMonitor->ulBackupStartTime);
    // The disk counters move only for a positive count, a known estimate, and a status other than
    // 1.
    if (current > 0 && pMonitor->ulEstBytesDisk != 0 && pMonitor->ulJobStatus != 1) {
        pMonitor->ulXferBytesDisk += static_cast<UINT64>(current);
        pMonitor->ulXferBytesJob = pMonitor->ulXferBytesDisk;
        pMonitor->ulElapsedTime = static_cast<UINT32>(elapseTime * 1000);
    }
    RECOVERYPOINT_MONITOR* rp = pRecoveryPointMonitor;
    if (rp && current > 0) {
        rp->ulRPProcessed_data += static_cast<UINT64>(current);
        update_process_data_elapse_time(static_cast<long>(elapseTime));
    }
    int waited = 0;
    // Recovery-point server destinations follow the bandwidth schedule; every other case,
    // including a zero count or no segment, goes to the local limit.
    if (rp && current > 0 && g_backupvol_param.zel.server_info.host_enable) {
        if (g_backupvol_param.backup_config.throttling_size > 0) {
            AnnounceBandwidth(ZELGetCurrentBandWidth());
            waited = ZELControlThrottling(rp->ulRPProcessed_data,
                                          static_cast<int>(static_cast<UINT32>(rp->ullProcessDataElapsedTime)));
        }
        KeepJobStatistics(rp);
    } else {
        update_write_info();
        waited = control_throughput();
    }
    // After a wait, the data-processing time is taken again from the clock, so the wait is counted
    // in it.
    if (waited == 1) {
        const long long now = static_cast<long long>(clock.Now());
        update_process_data_elapse_time(static_cast<long>(now - static_cast<long long>(pMonitor->ulBackupStartTime)));
    }
}
