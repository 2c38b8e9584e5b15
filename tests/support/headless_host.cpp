/*
 * Drives the SyncManager singleton from a test and plays the controller's part towards it. A UI
 * thread owns a message window and pumps the notifications, which pass through the Recorder into
 * OnNotify; that logs them and either asks for a new round at once or queues a retry. Queued
 * retries wait on a counter that only AdvanceClock moves, so tests need not sit out the real
 * delay. The log, the retry list and the counter change under lock_, while the settle clock uses
 * atomics. Start and Stop may alternate; the UI thread lives from constructor to destructor.
 */
#include "tests/support/headless_host.h"

#include <chrono>

#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"
#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

namespace corvane_test {

class HeadlessHost::Recorder : public CNotifyHandler {
public:
    explicit Recorder(HeadlessHost* host) : host_(host) {}
    void OnNotify(CNotifyArgs* args) override {
        // The casts pick the detail by argument type; for other types text stays empty and reason
        // stays -1.
        RecordedNotify n;
        n.event = args->GetEventName();
        if (auto* e = dynamic_cast<CNotifySyncErrorArgs*>(args)) n.text = e->m_strErrorMsg;
        if (auto* p = dynamic_cast<CNotifySyncProgressArgs*>(args)) n.text = FromUtf8(p->m_strProgress);
        if (auto* s = dynamic_cast<CNotifySyncStartArgs*>(args)) n.reason = s->m_nReason;
        host_->OnNotify(n);
    }

private:
    HeadlessHost* host_;
};

HeadlessHost::HeadlessHost(StandInService& service, SyncDevice::Options options)
    : device_(new SyncDevice(service, options)), recorder_(new Recorder(this)) {
    SyncManager::GetInstance().SetPushAddress("//127.0.0.1:" + std::to_string(service.port()));
    ui_ = std::thread(&HeadlessHost::UiThread, this);
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate also covers a UI thread that was ready before this wait began. Once it holds,
    // ui_tid_ is set and the destructor can post to that thread.
    ready_.wait(lock, [this] { return ui_ready_; });
}

HeadlessHost::~HeadlessHost() {
    // The engine stops while the UI thread still pumps messages. The join below then ensures that
    // the thread has let go of recorder_ before the members are destroyed.
    Stop();
    platform::PostThreadMessage(ui_tid_, platform::kWmQuit, 0, 0);
    ui_.join();
    // The singleton outlives this host, so the address would otherwise carry over to the next one.
    SyncManager::GetInstance().SetPushAddress(std::string());
    SetIntakeTables(nullptr);
}

void HeadlessHost::UiThread() {
    platform::WindowHandle main = platform::CreateMessageWindow(
        [](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) {
            return platform::DefWindowProc(h, m, w, l);
        });
    CNotifyCenter& center = CNotifyCenter::GetInstance();
    center.Init(main);
    // Added before ui_ready_ is set, so the recorder is listening by the time the constructor
    // returns.
    center.AddObserver(recorder_.get());
    {
        std::lock_guard<std::mutex> lock(lock_);
        ui_tid_ = platform::CurrentThreadId();
        ui_ready_ = true;
    }
    ready_.notify_all();
    platform::Message msg;
    while (platform::GetMessage(&msg)) platform::DispatchMessage(msg);
    // Undoes the set-up in reverse order, on the thread that made the window.
    center.RemoveObserver(recorder_.get());
    center.Uninit();
    platform::DestroyWindow(main);
}

void HeadlessHost::OnNotify(const RecordedNotify& n) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        log_.push_back(n);
        // A failure at test time 5000 is due at 185000. Repeated failures each queue their own
        // retry.
        if (n.event == NOTIFY_SYNC_RESYNC_NET_FAILED) timers_.push_back({now_ + kNetRetryDelayMs, SYNC_REASON_NET_RETRY});
    }
    // The controller's answers; SyncOnce never holds this thread.
    if (n.event == NOTIFY_SYNC_RESYNC_FULL) SyncManager::GetInstance().SyncOnce(SYNC_REASON_FULL);
    if (n.event == NOTIFY_SYNC_RESYNC_ROOT_NOT_ALLOWED) {
        SyncManager::GetInstance().SyncOnce(SYNC_REASON_ROOT_NO_PERMISSION);
    }
}

void HeadlessHost::Start(int threads) {
    if (started_) return;
    started_ = true;
    SyncEngineParts parts;
    parts.runnerSleeper = device_->RunnerSleeper();
    parts.settleClock = [this] {
        // A negative value means not held. Held at 1000000 with an offset of 5000, the clock reads
        // 1005000 until the next step.
        const std::int64_t held = settle_held_at_.load();
        return (held >= 0 ? held : platform::WallTimeMs()) + settle_offset_.load();
    };
    SyncManager::GetInstance().Start(threads, parts);
}

void HeadlessHost::Stop() {
    if (!started_) return;
    started_ = false;
    SyncManager::GetInstance().Stop(true);
}

std::vector<RecordedNotify> HeadlessHost::Notifications() {
    std::lock_guard<std::mutex> lock(lock_);
    return log_;
}

int HeadlessHost::Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    for (const RecordedNotify& r : log_) n += r.event == event ? 1 : 0;
    return n;
}

bool HeadlessHost::WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look catches a condition that came true during the final sleep; with a timeout of 0
    // it is the only look.
    return pred();
}

bool HeadlessHost::WaitIdle(int timeout_ms) { return SyncManager::GetInstance().WaitIdle(timeout_ms); }

bool HeadlessHost::WaitWatchersIdle(int timeout_ms) {
    return WaitFor([] { return SyncManager::GetInstance().PendingLocalChanges() == 0; }, timeout_ms);
}

bool HeadlessHost::WaitQuiet(int quiet_ms, int timeout_ms) {
    SyncManager& manager = SyncManager::GetInstance();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto quiet_since = std::chrono::steady_clock::now();
    int rounds = manager.RoundCount();
    while (std::chrono::steady_clock::now() < end) {
        const bool idle =
            manager.WaitIdle(50) && !manager.IsSyncTaskRunning() && manager.PendingLocalChanges() == 0;
        const auto now = std::chrono::steady_clock::now();
        // Comparing round counts catches a round that began and ended between two polls, when each
        // poll by itself saw an idle engine. Either sign of activity restarts the quiet period
        // from now.
        if (!idle || manager.RoundCount() != rounds) {
            quiet_since = now;
            rounds = manager.RoundCount();
        } else if (now - quiet_since >= std::chrono::milliseconds(quiet_ms)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void HeadlessHost::AdvanceClock(std::int64_t ms) {
    // Due reasons are gathered under the lock and run after it is released, so SyncOnce is not
    // called with lock_ held, which OnNotify needs too.
    std::vector<int> due;
    {
        std::lock_guard<std::mutex> lock(lock_);
        now_ += ms;
        for (auto it = timers_.begin(); it != timers_.end();) {
            // A retry due at 180000 stays queued at 179999 and fires at exactly 180000.
            if (it->at <= now_) {
                due.push_back(it->reason);
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int reason : due) SyncManager::GetInstance().SyncOnce(reason);
    // The watchers' settle timer runs on the wall clock moved by every step.
    settle_offset_ += ms;
    // Called after the offset has moved, so that a reading taken in response already shows the new
    // time.
    SyncManager::GetInstance().SettleClockAdvanced();
}

// The offset is kept, so the clock does not jump when the hold begins. Calling again moves the
// held point to the present wall time.
void HeadlessHost::HoldSettleClock() { settle_held_at_ = platform::WallTimeMs(); }

std::size_t HeadlessHost::PendingRetries() {
    std::lock_guard<std::mutex> lock(lock_);
    return timers_.size();
}

}  // namespace corvane_test
