// When the sync timer arms its rounds: intervals, the daily window (also across midnight and
// on the day the program starts inside it), weekdays, and values that are refused.
#include <gtest/gtest.h>

#include "corvane/app/SyncSchedule.h"

using namespace sync_schedule;

namespace {

struct Case {
    const char* name;
    int is_set;
    // Either an interval in minutes, "5", or a daily window as start hour, start minute, end hour,
    // end minute: "9:0:18:0".
    const wchar_t* value;
    // Flags from Monday to Sunday, unlike the Sunday-based weekday in now. An empty or short list
    // restricts nothing.
    const wchar_t* repeat;
    LocalTime now;  // hour, minute, weekday (Sunday 0)
    std::uint32_t round_min;  // 0: not armed
    // Minutes until the window next opens. Inside the window that is the following day's start: at
    // 9:01 with a 9:00 start, 24 h less 1 min.
    std::uint32_t start_min;
    bool in_window;
};

TEST(SyncSchedule, PlanTable) {
    const int mon = 1, sat = 6, sun = 0;
    // The start minute belongs to the window and the end minute does not. For 22:00 to 6:00, 5:59
    // is inside with 16 h 1 min to the next start, while 12:00 is outside with 10 h to go. Refused
    // values arm nothing, so all three results are zero or false.
    const std::vector<Case> cases = {
        {"default interval", 1, L"5", L"", {10, 0, mon}, 5, 0, false},
        {"timer off", 0, L"5", L"", {10, 0, mon}, 0, 0, false},
        {"zero interval", 1, L"0", L"", {10, 0, mon}, 0, 0, false},
        {"interval not a number", 1, L"x5", L"", {10, 0, mon}, 0, 0, false},
        {"three fields", 1, L"9:0:18", L"", {10, 0, mon}, 0, 0, false},
        {"before the window", 1, L"9:0:18:0", L"", {8, 30, mon}, 0, 30, false},
        {"inside the window", 1, L"9:0:18:0", L"", {9, 1, mon}, 10, 23 * 60 + 59, true},
        // Started inside the window: that day is synced, not only from the next day on.
        {"started inside the window", 1, L"9:0:18:0", L"", {15, 0, mon}, 10, 18 * 60, true},
        {"at the start minute", 1, L"9:0:18:0", L"", {9, 0, mon}, 10, 24 * 60, true},
        {"at the end", 1, L"9:0:18:0", L"", {18, 0, mon}, 0, 15 * 60, false},
        {"past the end", 1, L"9:0:18:0", L"", {23, 0, mon}, 0, 10 * 60, false},
        {"across midnight, late", 1, L"22:0:6:0", L"", {23, 0, mon}, 10, 23 * 60, true},
        {"across midnight, early", 1, L"22:0:6:0", L"", {5, 59, mon}, 10, 16 * 60 + 1, true},
        {"across midnight, day", 1, L"22:0:6:0", L"", {12, 0, mon}, 0, 10 * 60, false},
        {"hour 24 refused", 1, L"24:0:6:0", L"", {12, 0, mon}, 0, 0, false},
        {"minute 60 refused", 1, L"9:60:18:0", L"", {12, 0, mon}, 0, 0, false},
        {"end minute 60 refused", 1, L"9:0:18:60", L"", {12, 0, mon}, 0, 0, false},
        {"no end: until midnight", 1, L"9:0::", L"", {20, 0, mon}, 10, 13 * 60, true},
        {"workdays only, Saturday", 1, L"5", L"1:1:1:1:1:0:0", {10, 0, sat}, 0, 0, false},
        {"workdays only, Sunday", 1, L"5", L"1:1:1:1:1:0:0", {10, 0, sun}, 0, 0, false},
        {"Monday is the first field", 1, L"5", L"0:1:1:1:1:1:1", {10, 0, mon}, 0, 0, false},
        {"workdays only, Friday", 1, L"5", L"1:1:1:1:1:0:0", {10, 0, 5}, 5, 0, false},
        {"short weekday list", 1, L"5", L"1:1", {10, 0, sun}, 5, 0, false},
    };
    for (const Case& c : cases) {
        // Names the row in a failure; the EXPECT checks let the remaining rows run.
        SCOPED_TRACE(c.name);
        const Plan plan = PlanSyncTimer(ParseTimerSetting(c.is_set, c.value, c.repeat), c.now);
        EXPECT_EQ(plan.round_ms, c.round_min * kMinuteMs);
        EXPECT_EQ(plan.start_ms, c.start_min * kMinuteMs);
        EXPECT_EQ(plan.in_window, c.in_window);
    }
}

TEST(SyncSchedule, LocalTimeOfAnInstant) {
    // The result depends on the process's time zone, so it is pinned, and tzset makes the C
    // library take it up.
    setenv("TZ", "UTC", 1);
    tzset();
    // Monday 2026-12-14 08:30 UTC.
    const LocalTime t = ToLocalTime(1797237000000LL);
    // 1797237000 s is 20801 whole days plus 30600 s, which is 8.5 hours.
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 30);
    // Day 0 was a Thursday, and 20801 days leave 4 over whole weeks: Monday.
    EXPECT_EQ(t.weekday, 1);
}

}  // namespace
