// What the stand-ins saw of a whole job, read back after it: the driver
// emulation's releases, the user's scripts as the job ran them (a recording
// pre-job and post-job script put into the kit's prepost directory), and
// one timeline merged from every trace that carries the common monotonic
// stamp (the driver emulation's, the engine's, trovagent's, the script
// stand-ins' and the recording scripts').
//
//     e2e::JobWitness witness(job);            // before the job
//     e2e::JobOutcome out = job.Run(JOBTYPE_BACKUP_FULL, {&vol}, witness.Keys());
//     const e2e::Witnessed seen = witness.Collect();
//     EXPECT_EQ(std::vector<int>{0}, seen.releases);
//     EXPECT_THAT(seen.postJob, ElementsAre("success"));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wholejob.h"

namespace e2e {

// One stamped line of a trace.
struct Event {
    double at = 0;       // CLOCK_MONOTONIC seconds
    std::string source;  // "emu", "engine", "trovagent", "scripts", "user"
    std::string text;    // the line without its stamp
};

// What one job left in the traces since the witness began.
struct Witnessed {
    std::vector<int> releases;                // the result of every release request the emulation answered
    std::vector<std::string> releaseAnswers;  // and its answer ("0", "ENOENT(2)", ...)
    std::vector<std::string> postJob;         // TROV_JOBRESULT of each run of the recording post-job script
    // key=value lines the post-job script recorded about the node at its
    // run: segment (1 while the job-monitor segment exists), trovagent (1
    // while one runs), held (snapshots the emulation holds), jobresult (bytes
    // of the job-result file). The script also keeps a copy of the
    // job-result file as it found it: JobResultAtPostJob.
    std::vector<std::map<std::string, std::string>> postJobState;
    std::vector<Event> timeline;  // every stamped line, in time order

    // The first event whose source is source and whose text holds what, at
    // or after index from; -1 when there is none.
    int Find(const std::string& source, const std::string& what, int from = 0) const;
    // The timeline as text, for failure messages.
    std::string Dump() const;
};

class JobWitness {
public:
    // Installs the recording scripts into the kit, asks the engine for its
    // stamped trace (TROV_ZEL_FAULTS of the sandbox's environment) and
    // remembers where every trace ends now.
    explicit JobWitness(WholeJob& job);

    // The job-script keys that run the recording scripts; more post-job
    // scripts (by name, in the prepost directory) come after the recorder.
    std::map<std::string, std::string> Keys(const std::vector<std::string>& morePostJob = {}) const;
    // The engine's fault switches of the next jobs (e.g. "write_fail=3"),
    // besides its trace.
    void EngineFaults(const std::string& switches);
    // Runs run() on a thread of its own while the engine holds the job's
    // nth image write: during() runs while it is held, then the write goes
    // on. held tells whether the job reached that write (within 120 s).
    JobOutcome RunWhileHeld(int n, const std::function<JobOutcome()>& run, const std::function<void()>& during,
                            bool& held);
    // Puts a script into the prepost directory (mode 0755).
    void InstallScript(const std::string& name, const std::string& text) const;

    // What came since construction (or the last Collect).
    Witnessed Collect();
    // The job-result file as the post-job script of job jobid found it.
    std::string JobResultAtPostJob(int jobid) const;

private:
    WholeJob& job_;
    std::map<std::string, size_t> marks_;  // trace file -> its size when the job began
    std::string Trace(const std::string& name) const;
    void Mark();
};

// Empty when the steps of the job's end that the timeline shows come in the
// order a job gives things back: the snapshots released, the parent
// recovery point's connection, the udev rules, the agent daemon, the failed
// recovery point deleted or the job-result record made, the post-job
// scripts, the engine connection last of the engine's calls. Else what is
// out of order.
std::string CleanupOrderProblem(const Witnessed& seen);

// The node's recovery points as `trovimage list` of the destination shows
// them: "S0000000001 complete", "S0000000002 INCOMPLETE (open)", ...
std::vector<std::string> ListedRecoveryPoints(const WholeJob& job);

}  // namespace e2e
