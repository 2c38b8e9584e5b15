/*
 * Turns the stored timer texts and a local time into the timer lengths of a Plan. The reading side
 * only cuts the texts at the colons; PlanSyncTimer does the checking and gives the reason when it
 * arms nothing. No state is kept between calls, so a Plan holds just for the moment of the
 * LocalTime it was made from.
 */
#include "corvane/app/SyncSchedule.h"

#include <ctime>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"

namespace sync_schedule {
namespace {

constexpr int kDayMinutes = 24 * 60;

// A decimal number of digits only; -1 otherwise.
int Number(const std::string& text) {
    // Six digits keep the value at 999999 or below, so the sum cannot overflow an int.
    if (text.empty() || text.size() > 6) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string> Split(const std::wstring& text) {
    std::vector<std::string> pieces;
    if (!text.empty()) SplitByColonA(ToUtf8(text), pieces);
    return pieces;
}

}  // namespace

TimerSetting ParseTimerSetting(int is_set, const std::wstring& value, const std::wstring& repeat) {
    TimerSetting setting;
    setting.enabled = is_set != 0;
    if (!setting.enabled) return setting;
    setting.fields = Split(value);
    setting.weekdays = Split(repeat);
    return setting;
}

TimerSetting ReadSyncTimerSetting() {
    using namespace AppSettingKeys;
    CAppSettings& settings = CAppSettings::GetInstance();
    return ParseTimerSetting(settings.GetIntItem(kSyncTimer, kIsSetSyncTimer, kDefaultIsSetSyncTimer),
                             settings.GetStringItem(kSyncTimer, kSyncTimerValue, kDefaultSyncTimerValue),
                             settings.GetStringItem(kSyncTimer, kSyncTimerRepeat, L""));
}

LocalTime ToLocalTime(std::int64_t wall_ms) {
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm {};
    LocalTime now;
    // On failure the default comes back: Sunday 00:00.
    if (!::localtime_r(&seconds, &tm)) return now;
    now.hour = tm.tm_hour;
    now.minute = tm.tm_min;
    now.weekday = tm.tm_wday;
    return now;
}

Plan PlanSyncTimer(const TimerSetting& setting, const LocalTime& now) {
    Plan plan;
    if (!setting.enabled) {
        plan.idle_reason = "timer off";
        return plan;
    }
    // Monday is the first field.
    const std::size_t today = static_cast<std::size_t>((now.weekday + 6) % 7);
    // Sunday, (0 + 6) % 7, is field 6. A day past the end of a short list counts as on.
    if (today < setting.weekdays.size() && setting.weekdays[today] == "0") {
        plan.idle_reason = "day off";
        return plan;
    }
    if (setting.fields.size() == 1) {
        const int minutes = Number(setting.fields[0]);
        // Seven days are 10080 minutes or 604800000 ms, which fits 32 bits.
        if (minutes <= 0 || minutes > kDayMinutes * 7) {
            plan.idle_reason = "bad interval";
            return plan;
        }
        plan.round_ms = static_cast<std::uint32_t>(minutes) * kMinuteMs;
        return plan;
    }
    if (setting.fields.size() != 4) {
        plan.idle_reason = "bad value";
        return plan;
    }
    const int h1 = Number(setting.fields[0]);
    const int m1 = Number(setting.fields[1]);
    const int h2 = Number(setting.fields[2]);
    const int m2 = Number(setting.fields[3]);
    // One filled end field demands a valid end: "18" with an empty minute is refused.
    const bool has_end = !setting.fields[2].empty() || !setting.fields[3].empty();
    if (h1 < 0 || h1 > 23 || m1 < 0 || m1 > 59 || (has_end && (h2 < 0 || h2 > 23 || m2 < 0 || m2 > 59))) {
        plan.idle_reason = "bad window";
        return plan;
    }
    // Minutes since midnight. For 22:00 to 02:00 at 01:00: start 1320, end 120, at 60. 60 < 120 is
    // inside, and the next start is (1320 - 60 + 1440) % 1440 = 1260 minutes away.
    const int start = h1 * 60 + m1;
    const int end = has_end ? h2 * 60 + m2 : kDayMinutes;
    const int at = now.hour * 60 + now.minute;
    bool inside;
    if (end > start) inside = at >= start && at < end;
    else if (end < start) inside = at >= start || at < end;  // past midnight
    else inside = true;                                       // the whole day
    int until_start = (start - at + kDayMinutes) % kDayMinutes;
    // At the very start minute the distance is 0, which in a Plan means not armed, so the timer
    // takes the next day's start.
    if (until_start == 0) until_start = kDayMinutes;
    plan.start_ms = static_cast<std::uint32_t>(until_start) * kMinuteMs;
    plan.in_window = inside;
    if (inside) plan.round_ms = kInWindowPeriodMs;
    return plan;
}

}  // namespace sync_schedule
