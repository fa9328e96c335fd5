// A job clock for tests: time stands still except in pauses, and every
// pause advances it by the time it stands for.
#pragma once

#include "jobclock.h"

class TestClock final : public JobClock {
public:
    explicit TestClock(time_t start) : start_(start) { SetJobClock(this); }
    ~TestClock() override { SetJobClock(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    time_t Now() override { return start_ + static_cast<time_t>(ms_ / 1000); }
    void Pause(unsigned ms) override {
        ms_ += ms;
        ++pauses_;
        if (onPause) onPause(pauses_);
    }

    // Moves the clock on without a pause.
    void Advance(long long seconds) { ms_ += seconds * 1000; }
    int pauses() const { return pauses_; }
    long long elapsedMs() const { return ms_; }

    // Called after every pause with the number of pauses so far.
    void (*onPause)(int) = nullptr;

private:
    time_t start_;
    long long ms_ = 0;
    int pauses_ = 0;
};

// 1970-01-04 00:00 UTC, a Sunday; the tests run with TZ=UTC.
constexpr time_t kSunday = 3 * 86400;
inline time_t At(int weekday, int hour, int minute) {
    return kSunday + static_cast<time_t>((weekday - 1) * 86400 + hour * 3600 + minute * 60);
}
