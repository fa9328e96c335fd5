// The weekly bandwidth schedule: the parser, the windows by weekday and
// minute, and the throttle wait, through a test clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "bkthrottling.h"
#include "fileenv.h"
#include "testclock.h"

namespace test_bkthrottling {

namespace {

// Sets TZ to UTC for the whole process before any test of this file runs, so the local-time
// conversions of At() times give the intended weekday and hour on every machine.
class UtcTime : public ::testing::Environment {
public:
    void SetUp() override {
        // The third argument 1 overwrites a TZ already in the environment, and tzset has to follow
        // so that the C library rereads it.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// The value only forces the registration to run during static initialisation, before main and any
// test.
const bool kUtcTime = trovtest::AddFileEnvironment(__FILE__, new UtcTime);

// Builds a broken-down time in which only the weekday, hour and minute are set and every other
// field is zero; Local(2, 8, 0) is Monday 08:00.
struct tm Local(int weekday, int hour, int minute) {
    struct tm t {};
    // tm_wday counts 0 to 6 from Sunday, while the policy texts use 1 to 7 (0 and 8 are rejected
    // below), so the day is shifted down by one.
    t.tm_wday = weekday - 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

struct ParseCase {
    const char* text;
    int rc;
    size_t items;  // items parsed, over all weekdays
};

// Sums the item vectors over every (day, items) entry, so an item is counted whichever weekday it
// landed on.
size_t CountItems(const ThrottlingPolicy& policy) {
    size_t n = 0;
    for (const auto& day : policy) n += day.second.size();
    return n;
}

// The rows pin the codes: 0 on success, -3 for a weekday outside 1 to 7 or not a number, -2 for
// three or five fields or an empty text. Empty items between semicolons are skipped, a bare hour
// such as 8 is accepted, and blanks around fields are trimmed.
TEST(ProcessPolicyString, CodesAndItems) {
    const ParseCase cases[] = {
        {"2,08:00,18:00,50;2,18:00,23:59,0", 0, 2},
        {"0,08:00,09:00,5", -3, 0},
        {"8,08:00,09:00,5", -3, 0},
        {"x,08:00,09:00,5", -3, 0},
        {"1,08:00,09:00", -2, 0},
        {"1,08:00,09:00,5,6", -2, 0},
        {";;1,08:00,09:00,5;;", 0, 1},
        {"1,8,9,5", 0, 1},
        {";;;", 0, 0},
        {"", -2, 0},
        {" 1 , 08:00 , 09:30 , 5 ", 0, 1},
        // Items before a failing one stay.
        {"1,08:00,09:00,5;3,10:00,11:00,7;9,00:00,01:00,1", -3, 2},
        {"1,08:00,09:00,5;1,,", -2, 1},
    };
    for (const ParseCase& c : cases) {
        // A fresh policy per row keeps items of one row out of the next row's count.
        ThrottlingPolicy policy;
        EXPECT_EQ(c.rc, ProcessPolicyString(c.text, policy)) << c.text;
        EXPECT_EQ(c.items, CountItems(policy)) << c.text;
    }
    ThrottlingPolicy none;
    EXPECT_EQ(-1, ProcessPolicyString(nullptr, none));
}

TEST(ProcessPolicyString, Fields) {
    ThrottlingPolicy policy;
    ASSERT_EQ(0, ProcessPolicyString("1,8,9,5;7, 22:15 ,03:45,120", policy));
    // The policy is indexed by the weekday as written in the text (1 here), not by tm_wday.
    ASSERT_EQ(1u, policy[1].size());
    const _tagNetworkThrottlingItem& a = policy[1][0];
    EXPECT_EQ(5, a.nBandwidth);
    EXPECT_EQ(8, a.nStartHour);
    EXPECT_EQ(0, a.nStartMinute);
    EXPECT_EQ(9, a.nEndHour);
    EXPECT_EQ(0, a.nEndMinute);
    ASSERT_EQ(1u, policy[7].size());
    const _tagNetworkThrottlingItem& b = policy[7][0];
    EXPECT_EQ(120, b.nBandwidth);
    EXPECT_EQ(22, b.nStartHour);
    EXPECT_EQ(15, b.nStartMinute);
    EXPECT_EQ(3, b.nEndHour);
    EXPECT_EQ(45, b.nEndMinute);
}

struct WindowCase {
    const char* policy;
    int weekday, hour, minute;
    int bandwidth;
};

// The windows include both the start and the end minute. Where two items of a day meet at 18:00,
// the first gives 50. The night item starts after it ends and so covers Sunday 00:00 to 02:00 and
// 22:00 to 23:59, never Monday's early hours. Outside every window the bandwidth is 0.
TEST(BandwidthAt, WindowsByWeekdayAndMinute) {
    const char* workday = "2,08:00,18:00,50;2,18:00,23:59,0";
    const char* night = "1,22:00,02:00,10";
    const char* quarter = "3,08:10,08:20,5";
    const char* allDay = "4,00:00,23:59,9";
    const WindowCase cases[] = {
        {workday, 2, 12, 30, 50},
        {workday, 2, 18, 0, 50},  // the end minute belongs to the window
        {workday, 2, 20, 0, 0},
        {workday, 2, 7, 59, 0},
        {workday, 2, 8, 0, 50},
        {workday, 3, 12, 30, 0},  // no window on Tuesday
        {night, 1, 0, 0, 10},
        {night, 1, 1, 59, 10},
        {night, 1, 2, 0, 10},
        {night, 1, 2, 1, 0},
        {night, 1, 21, 59, 0},
        {night, 1, 22, 0, 10},
        {night, 1, 23, 0, 10},
        {night, 1, 23, 59, 10},
        {night, 2, 0, 30, 0},  // the wrap stays on its own weekday
        {quarter, 3, 8, 0, 0},
        {quarter, 3, 8, 9, 0},
        {quarter, 3, 8, 10, 5},
        {quarter, 3, 8, 20, 5},
        {quarter, 3, 8, 21, 0},
        {quarter, 3, 8, 59, 0},
        {allDay, 4, 0, 0, 9},
        {allDay, 4, 23, 59, 9},
        {allDay, 5, 0, 0, 0},
    };
    for (const WindowCase& c : cases) {
        ThrottlingPolicy policy;
        // Each row parses into a new policy, so only that row's schedule is looked up.
        ASSERT_EQ(0, ProcessPolicyString(c.policy, policy));
        EXPECT_EQ(c.bandwidth, BandwidthAt(policy, Local(c.weekday, c.hour, c.minute)))
            << c.policy << " on day " << c.weekday << " at " << c.hour << ":" << c.minute;
    }
}

// A second parse into the same policy appends to Thursday after the first item. At 11:00 both
// match and the earlier 40 wins; at 09:30 only the second item covers the time.
TEST(BandwidthAt, EarlierItemsOfADayWin) {
    ThrottlingPolicy policy;
    ASSERT_EQ(0, ProcessPolicyString("5,10:00,12:00,40", policy));
    ASSERT_EQ(0, ProcessPolicyString("5,09:00,13:00,70", policy));
    EXPECT_EQ(40, BandwidthAt(policy, Local(5, 11, 0)));
    EXPECT_EQ(70, BandwidthAt(policy, Local(5, 9, 30)));
}

// The job schedule reads the time from the job clock: At(2, 12, 30) is Monday 12:30, where both
// added items match and the first, 50, wins.
TEST(ZELGetCurrentBandWidth, ScheduleOfTheJob) {
    TestClock clock(At(2, 12, 30));
    ZELRemoveThrottlingPolicy("guid");
    EXPECT_EQ(0, ZELGetCurrentBandWidth());
    ASSERT_EQ(0, ZELAddThrottlingPolicy("guid", "2,08:00,18:00,50"));
    ASSERT_EQ(0, ZELAddThrottlingPolicy("guid", "2,12:00,13:00,20"));
    EXPECT_EQ(50, ZELGetCurrentBandWidth());
    // Advance moves the clock without counting a pause.
    clock.Advance(6 * 3600);  // 18:30
    EXPECT_EQ(0, ZELGetCurrentBandWidth());
    // The bad weekday 0 fails the whole call with -3, but the Monday 18:00 to 19:00 item parsed
    // before it is already in the schedule.
    EXPECT_EQ(-3, ZELAddThrottlingPolicy("guid", "2,18:00,19:00,30;0,1,2,3"));
    EXPECT_EQ(30, ZELGetCurrentBandWidth());  // the item before the bad one stays
    EXPECT_EQ(0, ZELRemoveThrottlingPolicy("guid"));
    EXPECT_EQ(0, ZELGetCurrentBandWidth());
}

TEST(MiBPerMinute, Conventions) {
    EXPECT_EQ(600u, MiBPerMinute(100ull << 20, 10));
    EXPECT_EQ(500u, MiBPerMinute(100ull << 20, 12));
    // 17475 bytes in 1 s is 1048500 bytes a minute, just under 1 MiB, so the result truncates to
    // 0.
    EXPECT_EQ(0u, MiBPerMinute((1ull << 20) / 60 - 1, 1));
    // 64-bit arithmetic: 1 TiB in one minute.
    EXPECT_EQ(1ull << 20, MiBPerMinute(1ull << 40, 60));
}

struct ThrottleCase {
    unsigned long long bytes;
    int elapsed;
    const char* policy;  // at the test's time
    int steps;
    int result;
};

// The throttle waits in pauses until the rate, in MiB per minute, is at most the limit, and
// returns 1 if it waited. The first row needs 300 pauses for its 30 s. A limit of 0, an empty
// schedule, or an elapsed time of zero or less returns 0 without a pause.
TEST(ZELControlThrottling, WaitsUntilTheRateFits) {
    const ThrottleCase cases[] = {
        {300ull << 20, 60, "1,00:00,23:59,200", 300, 1},  // 300 MiB/min -> 200 after 30 s
        {100ull << 20, 10, "1,00:00,23:59,500", 20, 1},   // 600 -> 500 after 2 s
        {100ull << 20, 12, "1,00:00,23:59,500", 0, 0},    // already at the limit
        {100ull << 20, 11, "1,00:00,23:59,544", 10, 1},   // 545 -> 500 after 1 s
        {100ull << 20, 10, "1,00:00,23:59,0", 0, 0},      // unthrottled
        {100ull << 20, 10, "", 0, 0},                     // no schedule
        {100ull << 20, 0, "1,00:00,23:59,5", 0, 0},       // no elapsed time
        {100ull << 20, -4, "1,00:00,23:59,5", 0, 0},
    };
    for (const ThrottleCase& c : cases) {
        // Clears the schedule left by the previous row.
        ZELRemoveThrottlingPolicy(nullptr);
        // An empty text is not added at all, since ProcessPolicyString rejects "" with -2.
        if (*c.policy) {
            ASSERT_EQ(0, ZELAddThrottlingPolicy(nullptr, c.policy));
        }
        // Sunday noon lies inside every row's 00:00 to 23:59 Sunday window. The clock is built per
        // row, so its pause count starts at zero.
        TestClock clock(At(1, 12, 0));
        EXPECT_EQ(c.result, ZELControlThrottling(c.bytes, c.elapsed)) << c.bytes << "/" << c.elapsed << " " << c.policy;
        EXPECT_EQ(c.steps, clock.pauses()) << c.bytes << "/" << c.elapsed << " " << c.policy;
    }
    ZELRemoveThrottlingPolicy(nullptr);
}

}  // namespace

}  // namespace test_bkthrottling
