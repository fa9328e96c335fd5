// The job's clean-up: every step of the job that takes something (the job
// monitor, the agent daemon, the destination mount, the engine connection,
// locks, the recovery point, ...) registers how to give it back, at the
// moment it took it. Whatever path the job leaves by, Finish() runs the
// registered steps exactly once, in the fixed order of CleanupStep (the
// order in which a job gives things back), and within one step in reverse
// order of registration. Nothing that was not taken is released, and an
// early exit can neither skip nor repeat a release.
#pragma once

#include <functional>
#include <vector>

// The clean-up order of a job. Add a step where it belongs in this order;
// the numbers carry no meaning beyond it.
enum class CleanupStep {
    ParentRecoveryPoint,   // the parent recovery point's image helper
    VolumeLocks,           // the lock file of every selected volume
    ScriptActivityLog,     // merge the scripts' activity log into the activity log
    ResultMessage,         // the job's result message
    UdevRules,             // "trovsysinfo.pl -udev=clear"
    AgentDaemon,           // "trovagent stop"
    SpaceMonitor,          // stop the copy-on-write space monitor
    RecoveryPointOutcome,  // delete a failed recovery point, or write the job result
    DataStoreRecord,       // remember the data store of a good job
    PostJobScripts,        // the user's post-job scripts (may turn the result into -1)
    PostJobActivityLog,    // merge what the post-job scripts wrote into the activity log
    OptionBlock,           // the engine option block's parts
    EngineConnection,      // ZELDisconnect
    NodeBackupLock,        // RestoreUnlock
    WritingLock,           // QZWritingDestinationEnd
    DestinationMount,      // unmount the destination this run mounted
    BandwidthPolicy,       // ZELRemoveThrottlingPolicy
    JobMonitor,            // detach and remove the job-monitor segment
    FinalLogLine,          // "trovbackupvol(...) finished, return: ..."
    ParameterRecord,       // FreeParamResource
};

class CleanupStack {
public:
    // A release; it may change the job's result (a failing post-job script
    // turns a success into -1).
    using Release = std::function<void(int& result)>;

    CleanupStack() = default;
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;
    // Releases what is still registered (with result -1) when Finish() was
    // never reached.
    ~CleanupStack();

    // Registers a release at its place in the clean-up order.
    void Push(CleanupStep step, Release release);
    // Runs every registered release in clean-up order and forgets them;
    // returns the result, as the releases left it.
    int Finish(int result);
    // True when a release of this step is registered.
    bool Holds(CleanupStep step) const;

private:
    struct Entry {
        CleanupStep step;
        Release release;
    };
    std::vector<Entry> entries_;
};
