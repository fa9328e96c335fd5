// The job's clock: the system's, or one a test installed.
#include "jobclock.h"

#include "zeltext.h"

namespace {

class SystemClock final : public JobClock {
public:
    time_t Now() override { return time(nullptr); }
    void Pause(unsigned ms) override { msleep(ms); }
};

SystemClock systemClock;
JobClock* installed = nullptr;

}  // namespace

JobClock& CurrentJobClock() { return installed ? *installed : systemClock; }

void SetJobClock(JobClock* clock) { installed = clock; }
