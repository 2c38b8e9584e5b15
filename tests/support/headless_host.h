#pragma once
// The headless host: what the controller window does after login, without a window. It signs
// in (through the sync rig's device), opens the account database, runs a UI thread that
// delivers the notification centre's notifications to a recording observer, answers the
// engine's requests for new rounds the way the controller does ("sync.resync.full" a full round
// at once, "sync.resync.net.failed" reason 7 after 180000 ms of its test clock,
// "sync.resync.root.not.allowed" reason 8), and starts and stops SyncManager with both change
// monitors and the push client. The change intake's tables (ignore rules, excluded folders)
// are those of the account database.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sync_rig.h"

namespace corvane_test {

struct RecordedNotify {
    std::string event;
    std::wstring text;  // the error message of "sync.error", the progress of "sync.progress"
    int reason = -1;    // "sync.start"
};

class HeadlessHost {
public:
    // Wait of the controller before it retries after a network failure.
    static constexpr std::int64_t kNetRetryDelayMs = 180000;

    explicit HeadlessHost(StandInService& service, SyncDevice::Options options = SyncDevice::Options());
    ~HeadlessHost();
    HeadlessHost(const HeadlessHost&) = delete;
    HeadlessHost& operator=(const HeadlessHost&) = delete;

    SyncDevice& device() { return *device_; }
    void Start(int threads = 4);
    void Stop();

    std::vector<RecordedNotify> Notifications();
    int Count(const std::string& event);
    // Polls until pred holds; false after timeout_ms.
    static bool WaitFor(const std::function<bool()>& pred, int timeout_ms);
    // Waits until the engine is idle (no round, no queued job) after the last change settled.
    bool WaitIdle(int timeout_ms);
    // Waits until the change monitors hold no local change that was not yet taken in (the
    // watchers are idle); false after timeout_ms.
    bool WaitWatchersIdle(int timeout_ms);
    // Waits until the engine has stayed idle (no round, no queued job or task, watchers idle),
    // with no round started, for quiet_ms; false after timeout_ms.
    bool WaitQuiet(int quiet_ms, int timeout_ms);

    // The controller's test clock: fires the retries that fall due, and moves the watchers'
    // settle timer (wall clock plus every step) on by as much.
    void AdvanceClock(std::int64_t ms);
    // From now on the settle timer stands still between AdvanceClock steps.
    void HoldSettleClock();
    std::int64_t Now() const { return now_; }
    // Retries waiting on the test clock.
    std::size_t PendingRetries();

private:
    class Recorder;
    void UiThread();
    void OnNotify(const RecordedNotify& n);

    std::unique_ptr<SyncDevice> device_;
    std::unique_ptr<Recorder> recorder_;
    std::thread ui_;
    std::uint32_t ui_tid_ = 0;
    std::mutex lock_;
    std::condition_variable ready_;
    bool ui_ready_ = false;
    std::vector<RecordedNotify> log_;
    struct Timer {
        std::int64_t at;
        int reason;
    };
    std::vector<Timer> timers_;
    std::int64_t now_ = 0;
    std::atomic<std::int64_t> settle_offset_{0};
    std::atomic<std::int64_t> settle_held_at_{-1};  // wall time the settle clock stopped at
    bool started_ = false;
};

}  // namespace corvane_test
