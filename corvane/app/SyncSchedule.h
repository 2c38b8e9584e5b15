#pragma once
// When the next timed sync round comes: every N minutes, or inside a daily time window on the
// chosen weekdays. Pure decisions over the settings' texts and the local time; the controller
// window arms its timers from them.
#include <cstdint>
#include <string>
#include <vector>

namespace sync_schedule {

// "SyncTimer" settings as read: enabled false means only changes start rounds.
struct TimerSetting {
    bool enabled = false;
    // One field: the interval in minutes. Four fields: start hour, start minute, end hour, end
    // minute of the daily window. Other counts: nothing.
    std::vector<std::string> fields;
    // Empty: every day; else Monday to Sunday, a field "0" switches that day off.
    std::vector<std::string> weekdays;
};

// Reads "IsSetSyncTimer", "SyncTimerValue" and "SyncTimerRepeat" from the settings store.
TimerSetting ReadSyncTimerSetting();
TimerSetting ParseTimerSetting(int is_set, const std::wstring& value, const std::wstring& repeat);

struct LocalTime {
    int hour = 0;
    int minute = 0;
    int weekday = 0;  // Sunday 0
};
// The local time of a wall-clock instant (milliseconds since 1970).
LocalTime ToLocalTime(std::int64_t wall_ms);

struct Plan {
    // Timer of the rounds (0: not armed): the interval, or 10 minutes inside the window.
    std::uint32_t round_ms = 0;
    // Timer of the window's next start (0: not armed).
    std::uint32_t start_ms = 0;
    bool in_window = false;
    // Why nothing is armed, for the log (empty when something is).
    const char* idle_reason = "";
    bool Armed() const { return round_ms != 0 || start_ms != 0; }
};

constexpr std::uint32_t kMinuteMs = 60000;
constexpr std::uint32_t kInWindowPeriodMs = 10 * kMinuteMs;

// The timers to arm now. Inside the window (also on the day the program starts inside it) a
// round every 10 minutes and the next day's start; outside it only the next start. A window
// whose end lies before its start runs past midnight; without an end it lasts until midnight.
// Hours outside 0..23 and minutes outside 0..59 arm nothing.
Plan PlanSyncTimer(const TimerSetting& setting, const LocalTime& now);

}  // namespace sync_schedule
