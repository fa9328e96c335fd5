// The clock and the pauses of the job's progress services (phases, data
// processing time, throughput control, bandwidth schedule). They go through
// one replaceable clock, so that tests can drive them with a clock of their
// own in which every pause advances the time it stands for.
#pragma once

#include <time.h>

class JobClock {
public:
    virtual ~JobClock() = default;
    // Seconds since the epoch.
    virtual time_t Now() = 0;
    // Sleeps ms milliseconds.
    virtual void Pause(unsigned ms) = 0;
};

// The clock in use: the system's unless a test installed another.
JobClock& CurrentJobClock();

// Installs clock (null: the system's again). The caller keeps it alive while
// it is installed.
void SetJobClock(JobClock* clock);
