// Displayer: a console view of a running backup or restore job, read from
// the job monitor (jobbase.h) in System V shared memory. A console monitor
// calls init, show_session_info once, show_backup_progress periodically and
// exit at the end. Everything is printed to standard output.
//
// The state lives in static members: all instances of a process share one
// attachment. The display only reads the record, except through
// set_job_type and set_vol_status. The record is written by another process
// without a lock, so its texts are printed within their fields whether or
// not they are terminated.
#pragma once

#include "jobbase.h"
#include "zel_basic_types.h"
#include "zel_export.h"

class ZEL_API Displayer {
public:
    Displayer();
    ~Displayer();

    // Attaches the job-monitor segment of the fixed key (backup view: flag
    // 1, restore view: 2). 0, or -1 when there is no segment.
    static int init(int flag);
    // Displays pRecoveryPoint (the caller keeps it; null: no record) and
    // arms a one-second SIGALRM that is ignored. Always 0.
    static int init(int flag, PRECOVERYPOINT_MONITOR pRecoveryPoint);
    // Shows the statistics of the view, then lets go of the record (a
    // segment is detached only when init attached it). Always 0.
    static int exit();
    static void sig_alarm_expire(int sno);

    static void set_msg_type(int type);
    static void clean_msg_type();

    // 255 without a record.
    static USHORT get_job_status();
    static USHORT get_job_type();
    static ULONG get_vol_status();
    // 0, or -1 without a record.
    static INT32 set_job_type(USHORT job_type);
    static INT32 set_vol_status(UINT32 status);

    static void skip_one_line();
    static void show_backup_header();
    static void show_session_info();
    static void show_destination_info(char* path);
    static void show_EstimatedSessionSize();
    static void show_backup_progress();
    static void show_restore_progress(int progress);
    static void show_backup_statistic();
    static void show_restore_statistic();
    // Prints the job statistics; the number of running jobs (0 or 1).
    static int showjobs_statistics();

    int interval;
    int type;

    static PRECOVERYPOINT_MONITOR pRecoveryPointMonitor;
    static PJOB_MONITOR pMonitor;
    static int displayer_flag;  // 1 backup view, 2 restore view, 0 after exit
    static int msg_type;        // 3: the estimated size exceeds the destination
};
