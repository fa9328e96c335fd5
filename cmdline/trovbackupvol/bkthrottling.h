// The weekly bandwidth schedule of a job that writes to a recovery-point
// server or a de-duplicating data store: per weekday, time windows with the
// rate (MiB per minute) the job may use in them. The job driver adds the
// schedule's text once and removes it at the end of the job; the progress
// callback asks for the rate in force and lets ZELControlThrottling hold the
// copy back while the job's average rate is above it. These functions are
// the program's own, although they carry the engine's prefix.
//
// Schedule text: items separated by ";", each "weekday,HH:MM,HH:MM,rate"
// with weekday 1 (Sunday) to 7 (Saturday); a window includes both its first
// and its last minute, and a window whose end comes before its start wraps
// at midnight within the same weekday (22:00-02:00 covers 00:00-02:00 and
// 22:00-23:59 of that day). Rate 0 means unthrottled.
#pragma once

#include <time.h>

#include <map>
#include <vector>

#include "zel_basic_types.h"

// One window of a weekday (20 bytes).
struct _tagNetworkThrottlingItem {
    int nBandwidth;    // MiB per minute; 0 = unthrottled
    int nStartHour;
    int nStartMinute;
    int nEndHour;
    int nEndMinute;    // inclusive
};
static_assert(sizeof(_tagNetworkThrottlingItem) == 20);

// Weekday (1 = Sunday ... 7 = Saturday) -> its windows in the text's order.
using ThrottlingPolicy = std::map<int, std::vector<_tagNetworkThrottlingItem>>;

// Parses policyStr into the job's schedule (guid is not used). 0, or the
// parser's code; items before a failing one stay.
int ZELAddThrottlingPolicy(const char* guid, const char* policyStr);
// Empties the job's schedule; always 0.
int ZELRemoveThrottlingPolicy(const char* guid);
// The parser: 0, -1 no text, -2 the text or an item cannot be split or an
// item has other than four fields, -3 a weekday outside 1 to 7.
int ProcessPolicyString(const char* policyStr, ThrottlingPolicy& policyItems);

// The rate in force at the local time now: the first window of today that
// holds now; 0 without a schedule or a window; -1 when the local time
// cannot be had.
int ZELGetCurrentBandWidth();
// The same for a policy and a broken-down local time.
int BandwidthAt(const ThrottlingPolicy& policy, const struct tm& when);

// Waits (100 ms steps) while processedData over jobElapsedTime seconds is
// above the rate in force; a cancel ends the wait at the next step. 1 when
// it waited at least one second, else 0.
int ZELControlThrottling(UINT64 processedData, int jobElapsedTime);

// The rate of bytes over seconds in MiB per minute: ((bytes x 60) >> 20) /
// seconds, in 64 bits; seconds must be positive.
UINT64 MiBPerMinute(UINT64 bytes, long long seconds);

// Waits in 100 ms steps of the job clock while MiBPerMinute(bytes,
// elapsed) is above limit, elapsed being elapsedBase plus the seconds
// waited; stops early on a cancel (StopRequested) or when elapsed is not
// positive. Returns elapsed at the end.
long long WaitWhileAboveRate(UINT64 bytes, long long elapsedBase, UINT64 limit);
