// Progress of the volume being copied, on the job monitor (jobmonitor.h):
// the per-volume phases of the JOB_MONITOR record, the job's data-processing
// time, and the progress callback print_progress, which counts the bytes
// each writer reports and slows the copy down to the job's local
// throughput limit or, for a recovery-point server, to the weekly bandwidth
// schedule (bkthrottling.h). Everything runs on the main thread.
//
// Order per volume: update_job_status 209 and 2, start_process_data_elapse_time,
// per member device update_job_status 3 and update_job_status_ex 4,
// stop_process_data_elapse_time, update_job_status 5 when the volume
// succeeded, update_job_status_ex 210 with the volume's result.
#pragma once

#include "jobbase.h"
#include "zel_basic_types.h"
#include "zelmount.h"

// The progress callback of a writer: the bytes it just wrote (or queued).
typedef void (*progress_func_t)(JOB_MONITOR* pMonitor, long long bytes);

// Phases 209 (a volume begins), 2, 3 and 5; nothing for a null record or
// another phase. Phase 209 waits at most 5 seconds, and not past a cancel,
// for another process to clear the status it finds set.
void update_job_status(JOB_MONITOR* pMonitor, int jobPhase);
// Phase 209's wait: while another process keeps the status of pMonitor
// set, waits in 50 ms steps, at most 5 seconds and not past a cancel. True
// when the status reads 0.
bool WaitJobStatusClear(JOB_MONITOR* pMonitor);
// Phases 4 (a member device begins: its mount point becomes the disk name)
// and 210 (the volume ended with job_err; status 1 done, 2 cancelled, 3
// failed). vol_size_to_copy is not used.
void update_job_status_ex(JOB_MONITOR* pMonitor, int jobPhase, _MountedDevices* device,
                          UINT64 vol_size_to_copy, int job_err);

// Timing of a volume's copy, summed over the volumes in the segment's
// ullProcessDataElapsedTime.
void start_process_data_elapse_time(JOB_MONITOR* pMonitor);
void stop_process_data_elapse_time();
// The current volume has taken timeElapse seconds so far: 0, or -1 (and
// nothing changed) for a negative time.
int update_process_data_elapse_time(long timeElapse);

// The engine's compressed byte count into the segment's processed_data_w.
void update_write_info();
// Waits while the job's rate is above its local throughput limit: 1 when
// it waited at least one second, else 0.
int control_throughput();

// The progress callback the job driver installs in every volume object.
void print_progress(JOB_MONITOR* pMonitor, long long current);
