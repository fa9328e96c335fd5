// The job-cancelled flag.
#include "jobcancel.h"

#include <atomic>

#include "zellock.h"
#include "zellog.h"

namespace {

std::atomic<int> jobCancelledFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void SetJobCancelledFlag() { jobCancelledFlag.store(1, std::memory_order_release); }

int IsJobCancelled() { return jobCancelledFlag.load(std::memory_order_acquire) == 1 ? 1 : 0; }

bool CopyCancelled() {
    if (IsSignalReceived()) {
        ZEL_LOG(0, "Job cancel request received, canceling job...\n");
        SetJobCancelledFlag();
        return true;
    }
    if (IsJobCancelled()) {
        ZEL_LOG(0, "Thread sets job cancel request, canceling job...\n");
        return true;
    }
    return false;
}

bool StopRequested() { return IsSignalReceived() || IsJobCancelled(); }
