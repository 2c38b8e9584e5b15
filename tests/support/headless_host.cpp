#include "tests/support/headless_host.h"

#include <chrono>

#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"
#include "corvane/NotifyCenter.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "platform/message_loop.h"
#include "src/user_db/db_functions.h"
#include "src/user_db/db_tables.h"
#include "vaultlink/GLobalData.h"

namespace corvane_test {

namespace {

// The intake's two tables over the open account database, as the program installs them.
template <typename Row, typename DbRow>
class AccountTable : public IIntakeTable<Row> {
public:
    AccountTable(const char* name, std::function<Row(const DbRow&)> in, std::function<DbRow(const Row&)> out)
        : name_(name), in_(std::move(in)), out_(std::move(out)) {}
    bool ReadAll(std::vector<Row>& rows, std::string& error) override {
        std::vector<boost::any> all;
        TessaryError e;
        if (!select_all_rows(all, name_, e)) return Fail(e, error);
        for (const boost::any& r : all) {
            if (const DbRow* row = boost::any_cast<DbRow>(&r)) rows.push_back(in_(*row));
        }
        return true;
    }
    bool Clear(std::string& error) override {
        TessaryError e;
        return clear_table(e, name_) || Fail(e, error);
    }
    bool Insert(const Row& row, std::string& error) override {
        TessaryError e;
        return insert_rows_in_transaction(name_, e, {boost::any(out_(row))}) || Fail(e, error);
    }

private:
    static bool Fail(const TessaryError& e, std::string& error) {
        error = ToUtf8(e.message);
        return false;
    }
    std::string name_;
    std::function<Row(const DbRow&)> in_;
    std::function<DbRow(const Row&)> out_;
};

class AccountIntakeTables : public IIntakeTables {
public:
    Lookup GetIgnoreRuleTable(std::shared_ptr<IIgnoreRuleTable>& table) override {
        table = std::make_shared<AccountTable<IgnoreRuleRow, ingore_file>>(
            g_table_file_ignore, [](const ingore_file& r) { return IgnoreRuleRow{r.keyword, r.filter_type}; },
            [](const IgnoreRuleRow& r) {
                ingore_file row;
                row.keyword = r.keyword;
                row.filter_type = r.filter_type;
                return row;
            });
        return kFound;
    }
    Lookup GetBlackListTable(std::shared_ptr<IBlackListTable>& table) override {
        table = std::make_shared<AccountTable<BlackListRow, black_list_data>>(
            g_table_sync_black_list,
            [](const black_list_data& r) { return BlackListRow{r.xid, r.root_xid, r.path, r.name}; },
            [](const BlackListRow& r) { return black_list_data{r.xid, r.root_xid, r.path, r.name}; });
        return kFound;
    }
};

}  // namespace

class HeadlessHost::Recorder : public CNotifyHandler {
public:
    explicit Recorder(HeadlessHost* host) : host_(host) {}
    void OnNotify(CNotifyArgs* args) override {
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
    GLobalData::GetInstance().SetPushDeviceId(options.device_id);
    SyncManager::GetInstance().SetPushAddress("//127.0.0.1:" + std::to_string(service.port()));
    SetIntakeTables(std::make_shared<AccountIntakeTables>());
    ui_ = std::thread(&HeadlessHost::UiThread, this);
    std::unique_lock<std::mutex> lock(lock_);
    ready_.wait(lock, [this] { return ui_ready_; });
}

HeadlessHost::~HeadlessHost() {
    Stop();
    platform::PostThreadMessage(ui_tid_, platform::kWmQuit, 0, 0);
    ui_.join();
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
    center.AddObserver(recorder_.get());
    {
        std::lock_guard<std::mutex> lock(lock_);
        ui_tid_ = platform::CurrentThreadId();
        ui_ready_ = true;
    }
    ready_.notify_all();
    platform::Message msg;
    while (platform::GetMessage(&msg)) platform::DispatchMessage(msg);
    center.RemoveObserver(recorder_.get());
    center.Uninit();
    platform::DestroyWindow(main);
}

void HeadlessHost::OnNotify(const RecordedNotify& n) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        log_.push_back(n);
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
    SyncManager::GetInstance().Start(threads);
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
    return pred();
}

bool HeadlessHost::WaitIdle(int timeout_ms) { return SyncManager::GetInstance().WaitIdle(timeout_ms); }

void HeadlessHost::AdvanceClock(std::int64_t ms) {
    std::vector<int> due;
    {
        std::lock_guard<std::mutex> lock(lock_);
        now_ += ms;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->at <= now_) {
                due.push_back(it->reason);
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int reason : due) SyncManager::GetInstance().SyncOnce(reason);
}

std::size_t HeadlessHost::PendingRetries() {
    std::lock_guard<std::mutex> lock(lock_);
    return timers_.size();
}

}  // namespace corvane_test
