#pragma once
// What the host hands the sync engine at Start besides the thread count.
#include <cstdint>
#include <functional>

#include "common/LanRecords.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

// Each part may be left empty.
struct SyncEngineParts {
    // The LAN client's search for a peer's copy of a download (empty: "not started").
    std::function<bool(lan_file& file, lan_error& error)> peerhopSearch;
    // Runs on the round thread after each completed round (the LAN client publishes its roots).
    std::function<void()> roundCompleted;
    // The runners' pauses (empty: they really wait); tests shorten them.
    std::function<void(std::uint32_t ms)> runnerSleeper;
    // Wall-clock milliseconds of the change monitors' settle timer (empty: the process clock);
    // a host that moves it calls SyncManager::SettleClockAdvanced.
    std::function<std::int64_t()> settleClock;
};
