// The weekly bandwidth schedule.
#include "bkthrottling.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "jobcancel.h"
#include "jobclock.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

// Step of each pause while the job's rate stays above the limit.
constexpr unsigned kThrottleStepMs = 100;
constexpr int kMinutesPerHour = 60;

// Windows per weekday key 1 to 7; ZELAddThrottlingPolicy appends to it and
// ZELRemoveThrottlingPolicy empties it.
ThrottlingPolicy g_policyItems;

// Hour and minute of "HH:MM" (a missing ":" gives minute 0 and false).
bool ParseTime(const std::string& field, int& hour, int& minute) {
    // atoi stops at the colon, so "08:30" gives hour 8 and minute 30; "8" gives hour 8, minute 0
    // and false.
    hour = atoi(field.c_str());
    const size_t colon = field.find(':');
    minute = colon == std::string::npos ? 0 : atoi(field.c_str() + colon + 1);
    return colon != std::string::npos;
}

// Whether the window holds minute-of-day now: both ends included; a window
// that ends before it starts wraps at midnight.
bool Covers(const _tagNetworkThrottlingItem& item, long long now) {
    // E.g. 22:00 to 06:00 gives start 1320 and end 360; minute 1380 (23:00) and 300 (05:00) are
    // covered, 400 (06:40) is not.
    const long long start = static_cast<long long>(item.nStartHour) * kMinutesPerHour + item.nStartMinute;
    const long long end = static_cast<long long>(item.nEndHour) * kMinutesPerHour + item.nEndMinute;
    if (start <= end) return start <= now && now <= end;
    return now >= start || now <= end;
}

}  // namespace

int ProcessPolicyString(const char* policyStr, ThrottlingPolicy& policyItems) {
    if (!policyStr) return -1;
    std::vector<std::string> items;
    if (split_string(policyStr, ";", items) != 0) {
        ZEL_LOG(0, "%s: Split string %s failed.\n", __func__, policyStr);
        return -2;
    }
    for (const std::string& text : items) {
        // Each item is "weekday,start,end,bandwidth"; atoi of the whole item reads only the
        // weekday before the first comma.
        const int weekday = atoi(text.c_str());
        if (weekday < 1 || weekday > 7) {
            ZEL_LOG(0, "%s: invalid policy %s.\n", __func__, text.c_str());
            return -3;
        }
        std::vector<std::string> fields;
        const int rc = split_string(text.c_str(), ",", fields);
        if (rc != 0 || fields.size() != 4) {
            ZEL_LOG(0, "%s: Failed to split item %s, ret=%d.\n", __func__, text.c_str(), rc);
            return -2;
        }
        _tagNetworkThrottlingItem item{};
        item.nBandwidth = atoi(fields[3].c_str());
        if (!ParseTime(fields[1], item.nStartHour, item.nStartMinute))
            ZEL_LOG(3, "%s: no minutes for start time %s.\n", __func__, text.c_str());
        if (!ParseTime(fields[2], item.nEndHour, item.nEndMinute))
            ZEL_LOG(3, "%s: no minutes for end time %s.\n", __func__, text.c_str());
        // Windows are appended in text order and BandwidthAt takes the first that covers; items
        // before a failing one stay added.
        policyItems[weekday].push_back(item);
    }
    return 0;
}

int ZELAddThrottlingPolicy(const char* /*guid*/, const char* policyStr) {
    if (policyStr) ZEL_LOG(3, "%s: Add policy %s.\n", __func__, policyStr);
    return ProcessPolicyString(policyStr, g_policyItems);
}

int ZELRemoveThrottlingPolicy(const char* guid) {
    // The guid is only logged: every window of every day is removed.
    ZEL_LOG(3, "%s: Remove policy of %s.\n", __func__, guid ? guid : "");
    g_policyItems.clear();
    return 0;
}

int BandwidthAt(const ThrottlingPolicy& policy, const struct tm& when) {
    // tm_wday counts Sunday as 0, so Sunday is key 1 and Saturday key 7.
    const auto day = policy.find(when.tm_wday + 1);
    if (day == policy.end()) {
        ZEL_LOG(3, "%s: not find policy for week day %d.\n", "ZELGetCurrentBandWidth", when.tm_wday);
        return 0;
    }
    const long long now = static_cast<long long>(when.tm_hour) * kMinutesPerHour + when.tm_min;
    int bandwidth = 0;
    for (const _tagNetworkThrottlingItem& item : day->second) {
        if (Covers(item, now)) {
            // The first covering window decides even when its bandwidth is 0, which reads as no
            // limit.
            bandwidth = item.nBandwidth;
            break;
        }
    }
    if (bandwidth == 0) ZEL_LOG(4, "%s: no policy settings for current time.\n", "ZELGetCurrentBandWidth");
    return bandwidth;
}

// Limit for the current local time: 0 when no policy or window applies, -1 when the time cannot be
// converted; ZELControlThrottling throttles in neither case.
int ZELGetCurrentBandWidth() {
    if (g_policyItems.empty()) {
        ZEL_LOG(3, "%s: no policy is set.\n", __func__);
        return 0;
    }
    const time_t now = CurrentJobClock().Now();
    struct tm local {};
    if (!localtime_r(&now, &local)) {
        ZEL_LOG(0, "%s: failed to get current time (%d).\n", __func__, errno);
        return -1;
    }
    return BandwidthAt(g_policyItems, local);
}

UINT64 MiBPerMinute(UINT64 bytes, long long seconds) {
    // Rate in MiB per minute, truncated; e.g. 600 MiB in 60 seconds: 629145600 × 60 >> 20 = 36000,
    // then / 60 = 600. seconds must be positive, which the callers check.
    return ((bytes * 60) >> 20) / static_cast<UINT64>(seconds);
}

long long WaitWhileAboveRate(UINT64 bytes, long long elapsedBase, UINT64 limit) {
    JobClock& clock = CurrentJobClock();
    const time_t start = clock.Now();
    long long elapsed = elapsedBase;
    // Pauses in 100 ms steps, adding the clock's whole seconds to elapsed, until the rate falls to
    // the limit or a stop is requested; e.g. 600 MiB after 60 s with a limit of 300 waits until
    // elapsed reaches 120.
    while (!StopRequested() && elapsed > 0 && MiBPerMinute(bytes, elapsed) > limit) {
        clock.Pause(kThrottleStepMs);
        elapsed = elapsedBase + static_cast<long long>(clock.Now() - start);
    }
    return elapsed;
}

int ZELControlThrottling(UINT64 processedData, int jobElapsedTime) {
    if (jobElapsedTime <= 0) {
        ZEL_LOG(0, "%s: Invalid start time %d, current time %d.\n", __func__, jobElapsedTime,
                static_cast<int>(CurrentJobClock().Now()));
        return 0;
    }
    const int bandWidth = ZELGetCurrentBandWidth();
    if (bandWidth <= 0) return 0;
    // The bandwidth is compared as MiB per minute.
    const long long elapsed = WaitWhileAboveRate(processedData, jobElapsedTime, static_cast<UINT64>(bandWidth));
    // 1 when any wait happened, 0 when the rate was already within the limit.
    return elapsed > jobElapsedTime ? 1 : 0;
}
