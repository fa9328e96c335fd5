// The copy-on-write space monitor: the program's one extra thread. When the
// snapshots' copy-on-write directory lies on one of the node's mounted
// volumes, the copy-on-write data competes with everything else for that
// volume's free space. While the volumes are copied the monitor measures it
// (statfs: f_bsize x f_bavail), warns once (activity message 12051) when
// the current volume's projected need exceeds what is left, and cancels the
// job when less than 100 MiB remain.
//
// The job's use:
//
//     StartSpaceMonitor(ctx);   // before the backup objects are built
//
// finds the volume of ctx.snapshot_cow_path and starts the thread (or logs
// why it does not) and registers its stop in the clean-up: the stop sets
// g_down_space_monitor, wakes the thread from its sleep and joins it, so
// that the thread never reads the job monitor after the clean-up has
// detached it.
#pragma once

#include <sys/vfs.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>


#include "zel_basic_types.h"

struct JobContext;

// The mount point (the entry's own mountPoint field) of the volume of
// gAllDevList, btrfs volumes skipped, whose device holds cowPath; NULL
// when there is none or a path cannot be examined (logged).
char* get_cow_file_exists_volume(std::string& cowPath);

// The free space of the volume mounted at mountPoint, in bytes available
// to unprivileged users; up to 10 statfs attempts. 0, or -1 (logged).
int get_dev_available_space(char* mountPoint, UINT64& available);

// What the monitor asks of the system; tests put their own in its place.
class SpaceMonitorSystem {
public:
    virtual ~SpaceMonitorSystem() = default;
    virtual int Statfs(const char* path, struct statfs* st);
    // Sleeps seconds (the thread's own sleep returns early once the
    // monitor is told to stop).
    virtual void Sleep(UINT64 seconds);
    // Seconds since the epoch.
    virtual time_t Now();
    // Cancels the job (the job-cancelled flag).
    virtual void CancelJob();
};

// The monitor's body: watches the volume mounted at mountPoint until
// g_down_space_monitor is set (0), a measurement fails (-1) or it has
// cancelled the job (-2).
int estimate_cow_size_ontime(const char* mountPoint, SpaceMonitorSystem& system);

// The monitor thread with the system's statfs, clock and a sleep that
// Stop() ends.
class SpaceMonitorThread {
public:
    SpaceMonitorThread() = default;
    ~SpaceMonitorThread() { Stop(); }
    SpaceMonitorThread(const SpaceMonitorThread&) = delete;
    SpaceMonitorThread& operator=(const SpaceMonitorThread&) = delete;

    // Starts watching the volume mounted at mountPoint (a text that outlives
    // the thread); false when the thread cannot be made.
    bool Start(const char* mountPoint);
    // Sets g_down_space_monitor, wakes the thread and waits for its end.
    // Its result, or 0 when it never ran.
    int Stop();

private:
    // The sleep of the thread, ended at once by a stop.
    class System : public SpaceMonitorSystem {
    public:
        void Sleep(UINT64 seconds) override;
        void Wake();

    private:
        std::mutex mutex_;
        std::condition_variable woken_;
        bool stop_ = false;
    };

    System system_;
    std::thread thread_;
    int result_ = 0;
};

// Starts the monitor of the job's copy-on-write directory and registers its
// stop in the job's clean-up.
void StartSpaceMonitor(JobContext& ctx);
