// Date and time texts, human-readable sizes, durations and throughput.

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "zeltext.h"

namespace {

// Turns clock readings, byte counts and second counts into short display texts: dates, times of
// day, sizes, durations, remaining time and throughput. Each public function writes into one of
// these file-level buffers and returns a pointer to it, so the next call to the same function
// overwrites the text a caller still holds. GetSysDate shares gLastDate with GetLastDate.
// GetTotalSpeed calls ConvertBytesToHumanReadable, which rewrites gHumanSize as a side effect.
// FormatDuration supplies the HH:MM:SS form behind the duration functions.
char gLastDate[32];
char gSysTime[32];
char gSecondsText[32];
char gElapsedText[32];
char gRemainText[32];
char gHumanSize[1024];
char gSpeedText[1024];

// Duration as "HH:MM:SS" into buf (empty for a negative value).
void FormatDuration(time_t seconds, char* buf, size_t size) {
    // The buffer is cleared first so a negative value leaves an empty text.
    memset(buf, 0, size);
    if (seconds < 0) return;
    long long s = seconds;
    if (s < 60) {
        snprintf(buf, size, "00:00:%02lld", s);
    } else if (s < 3600) {
        snprintf(buf, size, "00:%02lld:%02lld", s / 60, s % 60);
    } else {
        // For example, 3725 seconds gives "01:02:05"; 100 hours or more prints three or more hour
        // digits.
        snprintf(buf, size, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    }
}

}  // namespace

extern "C" {

char* GetLastDate(char delim, int n) {
    // n counts whole days of 86400 seconds back from now, so n = 1 with '-' gives yesterday as
    // YYYY-MM-DD, and a zero delim gives YYYYMMDD.
    time_t when = time(nullptr) - (time_t)n * 86400;
    struct tm tm;
    localtime_r(&when, &tm);
    memset(gLastDate, 0, sizeof gLastDate);
    if (delim) {
        snprintf(gLastDate, sizeof gLastDate, "%04d%c%02d%c%02d", tm.tm_year + 1900, delim,
                 tm.tm_mon + 1, delim, tm.tm_mday);
    } else {
        snprintf(gLastDate, sizeof gLastDate, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday);
    }
    return gLastDate;
}

char* GetSysDate(void) { return GetLastDate('-', 0); }

char* GetSysTime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t now = tv.tv_sec;
    struct tm tm;
    localtime_r(&now, &tm);
    // Gives HH-MM-SS:mmm local time, with milliseconds truncated from the microsecond field.
    snprintf(gSysTime, sizeof gSysTime, "%02d-%02d-%02d:%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int)(tv.tv_usec / 1000));
    return gSysTime;
}

char* ConvertBytesToHumanReadable(UINT64 bytes, ContentDef* unitMap) {
    struct Step {
        UINT64 threshold;
        const char* suffix;
        const char* key;
    };
    // Thresholds run from largest to smallest, so the first one the value reaches picks the unit.
    static const Step steps[] = {
        {1ULL << 40, "TB", "SIZE_UNIT_TB_TXT"},
        {1ULL << 30, "GB", "SIZE_UNIT_GB_TXT"},
        {1ULL << 20, "MB", "SIZE_UNIT_MB_TXT"},
        {1ULL << 10, "KB", "SIZE_UNIT_KB_TXT"},
    };
    memset(gHumanSize, 0, sizeof gHumanSize);
    // Looks up a unit text in the optional map; a missing map or key falls back to the built-in
    // suffix.
    auto unitText = [&](const char* key) -> const char* {
        if (!unitMap) return nullptr;
        auto it = unitMap->find(key);
        return it == unitMap->end() ? nullptr : it->second.c_str();
    };
    for (const Step& step : steps) {
        if (bytes < step.threshold) continue;
        // For example, 1536 bytes passes only the KB step and gives "1.5KB", or "1.5 " plus the
        // mapped unit text.
        double value = (double)bytes / (double)step.threshold;
        if (const char* unit = unitText(step.key)) {
            snprintf(gHumanSize, sizeof gHumanSize, "%-3.1lf %s", value, unit);
        } else {
            snprintf(gHumanSize, sizeof gHumanSize, "%-3.1lf%s", value, step.suffix);
        }
        return gHumanSize;
    }
    // Values under 1024 are printed as whole bytes.
    if (const char* unit = unitText("SIZE_UNIT_BYTE_TXT")) {
        snprintf(gHumanSize, sizeof gHumanSize, "%-3llu %s", (unsigned long long)bytes, unit);
    } else {
        snprintf(gHumanSize, sizeof gHumanSize, "%-3lluB", (unsigned long long)bytes);
    }
    return gHumanSize;
}

char* ChangeSecondsToHumanReadable(time_t seconds) {
    FormatDuration(seconds, gSecondsText, sizeof gSecondsText);
    return gSecondsText;
}

char* GetElapsedTime(time_t startTime) {
    char duration[32];
    FormatDuration(time(nullptr) - startTime, duration, sizeof duration);
    memset(gElapsedText, 0, sizeof gElapsedText);
    snprintf(gElapsedText, sizeof gElapsedText, "%-8s", duration);
    return gElapsedText;
}

char* GetRemainTime(time_t startTime, UINT64 total_bytes, UINT64 procceed_bytes) {
    time_t elapsed = time(nullptr) - startTime;
    // With zero elapsed seconds or zero speed the buffer is returned as it stands, holding the
    // previous text or empty.
    if (elapsed == 0) return gRemainText;
    UINT64 speed = procceed_bytes / (UINT64)elapsed;
    if (speed == 0) return gRemainText;
    // More processed than estimated: nothing remains.
    UINT64 left = procceed_bytes >= total_bytes ? 0 : total_bytes - procceed_bytes;
    char duration[32];
    // For example, total 1000, processed 400 after 4 s gives speed 100 and 600 left, so
    // "00:00:06".
    FormatDuration((time_t)(left / speed), duration, sizeof duration);
    memset(gRemainText, 0, sizeof gRemainText);
    snprintf(gRemainText, sizeof gRemainText, "%-8s", duration);
    return gRemainText;
}

char* GetTotalSpeed(time_t startTime, UINT64 bytes) {
    time_t elapsed = time(nullptr) - startTime;
    if (elapsed == 0) return gSpeedText;
    // The per-second rate is truncated before the multiply by 60, so 600000 bytes over 10 s gives
    // 3600000 per minute, printed as "3.4MB".
    const char* perMinute = ConvertBytesToHumanReadable(bytes / (UINT64)elapsed * 60, nullptr);
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", perMinute);
    memset(gSpeedText, 0, sizeof gSpeedText);
    // Right-aligns the size in at least 8 columns.
    snprintf(gSpeedText, sizeof gSpeedText, "%8s", copy);
    return gSpeedText;
}

int msleep(unsigned long milisec) {
    struct timespec req;
    req.tv_sec = (time_t)(milisec / 1000);
    req.tv_nsec = (long)(milisec % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0) req = rem;
    return 1;
}

}  // extern "C"
