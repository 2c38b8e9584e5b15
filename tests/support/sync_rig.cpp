#include "tests/support/sync_rig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/NotifyCenter.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/scan/Snapshot.h"
#include "corvane/scan/sync_repertory_manager.h"
#include "corvane/scan/sync_roots.h"
#include "src/user_db/db_functions.h"
#include "tests/support/settings_home.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/stand_in_hosts.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"


namespace corvane_test {

namespace fs = boost::filesystem;
using tessary::filesystem::change_xfiles;
using tessary::filesystem::snapshot_ptr;
using tessary::filesystem::sync_repertory_manager;

namespace {

// Throws instead of returning a null value, so a reply that is not JSON stops the test here and
// shows its text, rather than being read on as empty fields.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    if (!JsonHlp::ParseStrict(text, value)) throw std::runtime_error("not JSON: " + text);
    return value;
}

// A null entry stands for a path the tree does not have. The hash is cut to ten digits for
// reading; the comparison in DiffFlatTrees uses the entries themselves.
std::string Describe(const FlatEntry* e) {
    if (!e) return "missing";
    if (e->folder) return "folder";
    return "file " + e->sha1.substr(0, 10);
}

const char* KindText(int kind) {
    switch (kind) {
        case 0: return "del-folder";
        case 1: return "del-file";
        case 2: return "batch-del";
        case 3: return "add-folder";
        case 4: return "add-file";
        case 5: return "rename-folder";
        case 6: return "rename-file";
        default: return "kind?";
    }
}

int g_devices = 0;  // devices made in this process (for fresh domain names)
std::int64_t g_last_write_time = 0;  // the latest modification time WriteSyncFile gave

}  // namespace

// Gives one line for each path that is not present and equal in all three trees, so an empty
// result means full agreement. A file with the same content locally and on the service but without
// a recorded row prints as "a.txt: local=file 0123456789 server=file 0123456789 last=missing".
std::string DiffFlatTrees(const FlatTree& local, const FlatTree& server, const FlatTree& last) {
    // Used as a sorted set: a path found in several trees is listed once, and the output order
    // does not depend on which tree had it.
    std::map<std::string, int> paths;
    for (const FlatTree* t : {&local, &server, &last}) {
        for (const auto& e : *t) paths[e.first] = 0;
    }
    std::ostringstream out;
    for (const auto& p : paths) {
        auto find = [&](const FlatTree& t) -> const FlatEntry* {
            auto it = t.find(p.first);
            return it == t.end() ? nullptr : &it->second;
        };
        const FlatEntry* l = find(local);
        const FlatEntry* s = find(server);
        const FlatEntry* d = find(last);
        const bool same = l && s && d && *l == *s && *s == *d;
        if (!same) {
            out << p.first << ": local=" << Describe(l) << " server=" << Describe(s) << " last=" << Describe(d)
                << "\n";
        }
    }
    return out.str();
}

std::string DumpFlatTree(const FlatTree& tree) {
    std::ostringstream out;
    for (const auto& e : tree) out << "  " << e.first << ": " << Describe(&e.second) << "\n";
    return out.str();
}

// Writes the file and then gives it a modification time of its own, in whole seconds. Several
// writes within one second move that time ahead of the clock, one second per write.
void WriteSyncFile(const std::string& path, const std::string& content) {
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    WriteFile(path, content);
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0) return;
    // Later than the clock's second, than the file's last time and than every time handed out
    // before: a file synchronised or written in this second, also one deleted and written
    // again or one written twice, never keeps the time and size it was last seen with.
    std::int64_t when = static_cast<std::int64_t>(::time(nullptr)) + 1;
    // With the clock at 1000, the file last at 1005 and 1003 the latest time handed out, the
    // candidates are 1001, 1006 and 1004, and the file gets 1006.
    if (existed) when = std::max<std::int64_t>(when, before.st_mtim.tv_sec + 1);
    when = std::max(when, g_last_write_time + 1);
    g_last_write_time = when;
    struct timespec times[2];
    // utimensat sets both times, so the access time is handed back as it was read after the write.
    times[0] = after.st_atim;
    times[1].tv_sec = static_cast<time_t>(when);
    times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int CountRequests(const StandInService& service, const std::string& route) {
    return static_cast<int>(Parse(service.Requests(route)).size());
}

// ---- AdminActor ----

Json::Value AdminActor::Call(const std::string& route, Json::Value body) const {
    // The acting user, domain and device go into the caller's body, replacing keys of the same
    // name; body is a copy, so the caller's value stays as it was.
    body["as"] = user_;
    body["domain"] = domain_;
    body["device"] = device_;
    return Parse(service_.Admin(route, JsonHlp::WriteCompact(body)))["data"];
}

// Posts directly instead of through Call because a path without an item is an ordinary answer
// here: a reply that is not JSON or has a code other than 0 gives a null value. Callers test for
// it with isNull.
Json::Value AdminActor::Lookup(const std::string& path) const {
    Json::Value body;
    body["as"] = user_;
    body["domain"] = domain_;
    body["space"] = shared_ ? "shared" : "personal";
    body["path"] = path;
    HttpReply reply = service_.Post("/_admin/items/lookup", JsonHlp::WriteCompact(body));
    Json::Value value;
    if (!JsonHlp::ParseStrict(reply.body, value) || value["code"].asInt() != 0) return Json::Value();
    return value["data"];
}

// The strict form of Lookup: Rename, Move, Delete and Lock take their ids from here, so a wrong
// path in a test throws before a change is requested.
std::uint64_t AdminActor::XidOf(const std::string& path) const {
    Json::Value item = Lookup(path);
    if (item.isNull()) throw std::runtime_error("no server item at " + path);
    return item["xid"].asUInt64();
}

std::uint64_t AdminActor::WriteFile(const std::string& path, const std::string& content) const {
    Json::Value body;
    body["space"] = shared_ ? "shared" : "personal";
    body["path"] = path;
    body["type"] = "file";
    body["content"] = content;
    return Call("/items/create", body)["xid"].asUInt64();
}

std::uint64_t AdminActor::MakeFolder(const std::string& path) const {
    Json::Value body;
    body["space"] = shared_ ? "shared" : "personal";
    body["path"] = path;
    body["type"] = "folder";
    return Call("/items/create", body)["xid"].asUInt64();
}

// An existing item is addressed by its xid and goes to the edit route; a path without one is
// created through WriteFile, so a test need not know whether the file is there yet.
void AdminActor::Edit(const std::string& path, const std::string& content) const {
    Json::Value item = Lookup(path);
    if (item.isNull()) {
        WriteFile(path, content);
        return;
    }
    Json::Value body;
    // Where std::uint64_t and Json::UInt64 are different types, assigning the plain number would
    // be ambiguous between the constructors of Json::Value; the cast picks the 64-bit one. The
    // same holds for the other ids sent below.
    body["xid"] = Json::UInt64(item["xid"].asUInt64());
    body["content"] = content;
    Call("/items/edit", body);
}

void AdminActor::Rename(const std::string& path, const std::string& new_name) const {
    Json::Value body;
    body["xid"] = Json::UInt64(XidOf(path));
    body["name"] = new_name;
    Call("/items/rename", body);
}

void AdminActor::Move(const std::string& path, const std::string& dst_folder) const {
    std::uint64_t dst = 0;
    // An empty destination means the top of the space. That folder's id is taken from the
    // service's user list, matched on both name and domain since a name may occur in several
    // domains: share_home for a shared actor, cage_home otherwise.
    if (dst_folder.empty()) {
        Json::Value users = Parse(service_.Get("/_admin/users").body)["data"];
        for (const Json::Value& u : users) {
            if (u["user_name"].asString() == user_ && u["domain_ident"].asString() == domain_) {
                dst = (shared_ ? u["share_home"] : u["cage_home"]).asUInt64();
            }
        }
    } else {
        dst = XidOf(dst_folder);
    }
    Json::Value body;
    body["xid"] = Json::UInt64(XidOf(path));
    body["dst_xid"] = Json::UInt64(dst);
    Call("/items/move", body);
}

void AdminActor::Delete(const std::string& path) const {
    Json::Value body;
    body["xid"] = Json::UInt64(XidOf(path));
    Call("/items/delete", body);
}

void AdminActor::Lock(const std::string& path, bool locked) const {
    Json::Value body;
    body["xid"] = Json::UInt64(XidOf(path));
    body["status"] = locked ? 1 : 0;
    Call("/items/lock", body);
}

// ---- SyncDevice ----

// What the product's pass asks of the engine, answered by the device: events are dropped, the
// runners go to the device's pool.
class SyncDevice::PassHost : public IRootPassHost {
public:
    // The device owns this host through pass_host_, so the plain pointer back to it stays valid
    // for the host's lifetime.
    explicit PassHost(SyncDevice* device) : device_(device) {}
    // The arguments belong to the receiver of the call, so dropping an event means deleting them;
    // otherwise each posted event would leak.
    void Post(CNotifyArgs* args) override { delete args; }
    bool QueueRunners(const std::vector<std::shared_ptr<CTaskBase>>& batch) override {
        // Between StopRunners and the next StartRunners there is no pool, and the pass is told
        // that its batch was not queued.
        if (!device_->pool_) return false;
        device_->pool_->BatchAddTask(batch);
        return true;
    }
    void ClearRootExcludedItems(const std::wstring&, const std::string&) override {}
    bool IsSyncTaskRunning() override { return !SyncTaskManager::GetInstance().IsRunningListEmpty(); }
    // Milliseconds of the steady clock: good for measuring intervals, not a date, and unaffected
    // when the system time is changed.
    std::int64_t Now() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool MatchFilterRule(const std::wstring& path) override { return device_->ignore_check_(path); }
    std::shared_ptr<CTaskRunnerContext> RunnerContext() override { return CTaskRunnerContext::GetInstance(); }

private:
    SyncDevice* device_;
};


// Without a user in the options the device makes its own account in a fresh domain, so tests do
// not meet each other's items: the second device of process 4242 gets "rig4242d2". A user named in
// the options is not created here and must already be able to sign in, in the domain "corvo"
// unless another is given.
SyncDevice::SyncDevice(StandInService& service, Options options)
    : service_(service), options_(std::move(options)), dir_("rigdev"), pass_host_(new PassHost(this)) {
    ++g_devices;
    // Times handed out for an earlier device do not bind this one; without the reset its files
    // would start from that device's last, possibly future, time.
    g_last_write_time = 0;
    if (options_.user.empty()) {
        domain_ = "rig" + std::to_string(::getpid()) + "d" + std::to_string(g_devices);
        user_ = "dev";
        Json::Value body;
        body["domain"] = domain_;
        body["user_name"] = user_;
        body["password"] = options_.password;
        service_.Admin("/users", JsonHlp::WriteCompact(body));
    } else {
        user_ = options_.user;
        domain_ = options_.domain.empty() ? "corvo" : options_.domain;
    }
    SignIn();
}

// The order matters: the runners are stopped first, then the context is reset, and the database
// holder goes after it, because the context was given a bare pointer to that database.
SyncDevice::~SyncDevice() {
    if (auto* registry = sync_repertory_manager::instance()) registry->clear_requests();
    StopRunners();
    CTaskRunnerContext::GetInstance()->Reset();
    user_db_holder::instance().reset();
    RizoDaduCommonFunc::ClearSyncDirs();
    ChangeFilterManager::GetInstance()->ClearFilterRules();
    CUserContext::GetInstance().Clear();
    GLobalData::GetInstance().Reset();
}

// Leaves the process ready for rounds or throws: a refused login, a user without a personal space,
// a sync folder that cannot be set and a root list that cannot be read each end it. The service
// address and identity are set before the login, and the database and filters before the registry
// is loaded and the runners start.
void SyncDevice::SignIn() {
    UseSettingsIn(dir_, FromUtf8(domain_));
    CAppSettings::GetInstance().SetItem(L"", L"EnableRecordSnapsht", 0);

    GLobalData::GetInstance().Reset();
    UseBlockHosts(service_, false);
    ClientContext::GetInstance().set_deviceId(options_.device_id);
    // Identified as the program does, so that the service tells this device's own changes apart.
    GLobalData::GetInstance().SetUserAgent(RizoDaduCommonFunc::UserAgentOf(options_.device_id, "rig"));
    GLobalData::GetInstance().SetPushDeviceId(RizoDaduCommonFunc::PushDeviceIdOf(options_.device_id));

    CUserContext& session = CUserContext::GetInstance();
    session.Clear();
    session.setLoginInfo(domain_, user_, options_.password, 0);
    std::string message;
    if (session.Login(service_.api_host(), false, message) != Err_None) {
        throw std::runtime_error("the rig's user cannot sign in: " + message);
    }
    // The ids of the user's two homes come from the service's user list. cage_home_ still being 0
    // after the loop covers both a user who is not listed and one without a personal space.
    Json::Value users = Parse(service_.Get("/_admin/users").body)["data"];
    UserInfo& info = session.getUserInfo();
    for (const Json::Value& u : users) {
        if (u["user_name"].asString() != user_ || u["domain_ident"].asString() != domain_) continue;
        cage_home_ = u["cage_home"].asUInt64();
        share_home_ = u["share_home"].asUInt64();
        info.user_name = user_;
        info.xid = u["xid"].asUInt64();
        info.cage_home = cage_home_;
        info.share_home = share_home_;
        info.domain_ident = domain_;
    }
    if (!cage_home_) throw std::runtime_error("the rig's user has no personal space");

    if (!RizoDaduCommonFunc::SetSyncDir(FromUtf8(dir_.sub("sync")))) {
        throw std::runtime_error("the sync folder cannot be set up");
    }
    const RizoDaduCommonFunc::SyncDirs dirs = RizoDaduCommonFunc::GetSyncDirs();
    // BackupFolder appends its name to this without a separator, as the log folder below is
    // appended to dirs.cache, so both strings are expected to end in a slash.
    sync_root_ = ToUtf8(dirs.root);
    CTaskRunnerContext::SetSyncDirectory(dirs.root);
    std::shared_ptr<CTaskRunnerContext> context = CTaskRunnerContext::GetInstance();
    context->Reset();
    context->InitDB(user_db_holder::instance().get().get());

    ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
    // Rules left by an earlier device are removed first, so that the defaults alone apply. The map
    // holds a rule's two parts in the opposite order to the parameters of AddFilterRule, hence
    // second before first.
    filter->ClearFilterRules();
    FilterRuleMap defaults;
    ChangeFilterManager::InitDefaultFilter(defaults);
    for (const auto& rule : defaults) filter->AddFilterRule(rule.second, rule.first);
    filter->SetSpaceFolders({dirs.private_dir, dirs.public_dir});

    const std::string log_folder = ToUtf8(dirs.cache) + "log/snapshot";
    fs::create_directories(log_folder);
    sync_repertory_manager::create_instance(log_folder);
    SetIgnoreCheck(nullptr);
    TessaryError error;
    if (!sync_repertory_manager::instance()->reload(1, error)) {
        throw std::runtime_error("the sync roots cannot be read: " + ToUtf8(error.message));
    }
    // Round takes the next queued request after a requeued pass, so requests left over from
    // loading must not stay in the queue.
    sync_repertory_manager::instance()->clear_requests();
    StartRunners();
}

// An empty function brings back the product's filter check. PassHost calls the stored function
// anew for each path, so a replacement counts from the next question on.
void SyncDevice::SetIgnoreCheck(std::function<bool(const std::wstring& path)> check) {
    if (!check) {
        check = [](const std::wstring& path) { return ChangeFilterManager::GetInstance()->IsMatchFilterRule(path); };
    }
    ignore_check_ = std::move(check);
}

// Null means that no sleeper is put in; with short_pauses the runners get one that returns at
// once, so their waits cost no time.
std::function<void(std::uint32_t)> SyncDevice::RunnerSleeper() const {
    if (!options_.short_pauses) return nullptr;
    return [](std::uint32_t) {};
}

// Called when the pool starts and again at the start of each round, because StopRunners puts empty
// seams in place and PrepareRoots resets the context between rounds.
void SyncDevice::ApplyRunnerSeams() {
    CRunnerSeams seams;
    seams.changeFilter = ChangeFilterManager::GetInstance();
    seams.excludedFolders = ExcludeFoldersManager::GetInstance();
    seams.sleeper = RunnerSleeper();
    CTaskRunnerContext::GetInstance()->SetSeams(seams);
}

// The account is made on the first call and its name kept, so later calls send no request. It
// lives in this device's domain and has the same password.
std::string SyncDevice::OtherUser() {
    if (other_user_.empty()) {
        Json::Value body;
        body["domain"] = domain_;
        body["user_name"] = "other";
        body["password"] = options_.password;
        body["staff_name"] = "other";
        service_.Admin("/users", JsonHlp::WriteCompact(body));
        other_user_ = "other";
    }
    return other_user_;
}

// Uses a device name of its own, so that the service can tell these changes from the ones this
// device makes under the same user.
AdminActor SyncDevice::SameUserElsewhere(bool shared) const {
    return AdminActor(service_, user_, domain_, "rig-device-2", shared);
}

AdminActor SyncDevice::OtherUserActor(bool shared) {
    return AdminActor(service_, OtherUser(), domain_, "rig-device-3", shared);
}

std::string SyncDevice::SyncRoot() const { return sync_root_; }
std::string SyncDevice::BackupFolder() const { return sync_root_ + "backup_files"; }

// A root is registered under its folder id written in decimal, here that of the personal home.
// Returns a copy of the row, and throws while the registry has none.
sync_path SyncDevice::PrivateRoot() const {
    auto row = sync_repertory_manager::instance()->find_repertory(std::to_string(cage_home_));
    if (!row) throw std::runtime_error("the personal root is not registered");
    return *row;
}

bool SyncDevice::PrepareRoots(std::string* error) {
    TessaryError e;
    tessary::filesystem::sync_root_hooks hooks = tessary::filesystem::default_sync_root_hooks();
    hooks.sync_dir_root = FromUtf8(sync_root_);
    hooks.sleeper = [](int) {};
    // The roots are reloaded only if preparing them succeeded, so e holds the message of the step
    // that failed. After success the queue is emptied and the context is tied to the database
    // again, as at sign-in.
    bool ok = tessary::filesystem::prepare_sync_roots(e, hooks) && sync_repertory_manager::instance()->reload(1, e);
    if (ok) {
        sync_repertory_manager::instance()->clear_requests();
        std::shared_ptr<CTaskRunnerContext> context = CTaskRunnerContext::GetInstance();
        context->Reset();
        context->InitDB(user_db_holder::instance().get().get());
    }
    if (!ok && error) *error = ToUtf8(e.message);
    return ok;
}

// The name is looked up in the database, among rows of space_type 1, but the registry's row for
// the same xid is preferred; the database row is returned when the registry does not have it.
sync_path SyncDevice::SharedRoot(const std::string& name) const {
    TessaryError e;
    std::vector<sync_path> rows;
    load_sync_paths(e, rows);
    for (const sync_path& row : rows) {
        if (row.space_type == 1 && ToUtf8(row.name) == name) {
            auto registered = sync_repertory_manager::instance()->find_repertory(row.xid);
            return registered ? *registered : row;
        }
    }
    throw std::runtime_error("no shared root " + name);
}

// Trailing slashes are cut because LocalTree counts one separator after this folder and
// CompareThreeWays adds one itself. A lone "/" is kept.
std::string SyncDevice::RootFolder(const sync_path& root) const {
    std::string folder = ToUtf8(tessary::filesystem::root_local_folder(root));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

RoundReport SyncDevice::RunRound(const sync_path& root, int reason) { return Round(root, reason, true); }

// Plans without dispatching: the report lists the tasks a round would hand out, and requests the
// pass leaves in the registry are not cleared.
RoundReport SyncDevice::PlanRound(const sync_path& root, int reason) { return Round(root, reason, false); }

RoundReport SyncDevice::Round(const sync_path& root, int reason, bool execute) {
    sync_repertory_manager* registry = sync_repertory_manager::instance();
    std::shared_ptr<sync_path> row = registry->find_repertory(root.xid);
    auto request = std::make_shared<tessary::filesystem::sync_repertory>();
    // Works on the registry's own row when there is one, so the pass sees its current state rather
    // than the caller's older copy. An unregistered root gets a row of its own.
    request->root = row ? row : std::make_shared<sync_path>(root);
    request->reason = reason;

    ApplyRunnerSeams();
    RootPassOptions options;
    options.dispatch = execute;
    options.server = planning_server_;
    if (options_.short_pauses) options.scanSleeper = [](int) {};
    // Each run has a new CRootPass, while the state, counter and stop flag are the device's and
    // last from round to round.
    auto run = [&](const tessary::filesystem::sync_repertory_ptr& r) {
        CRootPass pass(*pass_host_, pass_state_, root_counter_, stop_, options);
        return pass.Run(r);
    };
    RootPassResult pass = run(request);
    // A tree-building conflict puts the request back as a full pass, which the round takes next.
    if (pass.requeued) {
        // One repeat at most: the second pass replaces the first result even if it is requeued
        // too, and the first result stands when the queue turns out empty.
        tessary::filesystem::sync_repertory_ptr again = registry->pop_request();
        if (again) pass = run(again);
    }
    // The verify requests of the dispatch: the test runs the next round itself.
    if (execute) registry->clear_requests();

    RoundReport report;
    report.loaded = pass.loaded;
    report.error = pass.scanError;
    for (const CTaskDataPtr& task : pass.tasks) {
        if (!task) continue;
        // A task with bSyncUp set and type 4 reads "up add-file " followed by its path.
        report.tasks.push_back(std::string(task->bSyncUp ? "up " : "down ") + KindText(task->EnumTaskType) + " " +
                               ToUtf8(task->path));
    }
    for (const SyncTaskItemPtr& item : pass.leftAlone) {
        ++report.failed;
        report.failures.push_back(ToUtf8(item->full_path) + ": " + std::to_string(item->result_code));
    }
    report.saved_opver = pass.savedOpver;
    // A pass that did not load is not counted as a failure here; it shows in report.loaded and
    // report.error instead.
    if (!pass.ok && !pass.error.empty() && pass.loaded) {
        ++report.failed;
        report.failures.push_back(ToUtf8(pass.error));
    }
    if (pass.queued) WaitForRunners(pass.runners, report);
    return report;
}

namespace {

// A failed item is finished as well, and a runner without an item has nothing to wait for;
// counting either as open would hold the round until the drain limit.
bool Finished(const SyncTaskRunnerPtr& runner) {
    SyncTaskItemPtr item = runner->GetSyncTaskItem();
    if (!item) return true;
    const int state = item->state.load();
    return state == SyncTaskItem::STATE_DONE || state == SyncTaskItem::STATE_FAILED;
}

// A round whose runners have not drained after this long (or twice their hand-out spacing, when
// that is longer) is reported as hanging.
constexpr auto kDrainLimit = std::chrono::seconds(120);
// Longest sleep of the drain wait between two completions (items dropped from the list post none).
constexpr auto kDrainLook = std::chrono::milliseconds(100);

// Wakes the drain wait at each completed item, so that it neither polls nor rescans every runner.
class CompletionSignal : public SyncTaskManager::Observer {
public:
    // The list keeps a pointer to this object from here until the destructor removes it, which is
    // also why copying is ruled out.
    explicit CompletionSignal(SyncTaskManager& list) : list_(list) { list_.AddObserver(this); }
    ~CompletionSignal() { list_.RemoveObserver(this); }
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

    void OnItemCompleted(SyncTaskManager*, const SyncTaskItemPtr&) override {
        {
            // The count changes under the mutex, so a completion cannot slip in unnoticed between
            // the waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            ++completed_;
        }
        wake_.notify_all();
    }
    // Returns once a completion after `seen` came or `limit` passed; the count then.
    std::uint64_t WaitPast(std::uint64_t seen, std::chrono::milliseconds limit) {
        // Comparing counts instead of waiting for a bare wake-up catches completions that came
        // before the wait: with `seen` at 3 and the count at 5 it returns 5 at once. After a
        // timeout the result equals `seen`.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, limit, [&] { return completed_ != seen; });
        return completed_;
    }

private:
    SyncTaskManager& list_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t completed_ = 0;
};

}  // namespace

void SyncDevice::WaitForRunners(const std::vector<SyncTaskRunnerPtr>& runners, RoundReport& report) {
    report.executed = true;
    SyncTaskManager& list = SyncTaskManager::GetInstance();
    // Registered before the first look at the runners: a completion after that look has already
    // raised the count, and the wait returns at once.
    CompletionSignal signal(list);
    // Twice the pause for each runner, so that a large batch is not called hanging while it is
    // still being handed out. With a pause of 100 ms this passes the 120 s limit from 601 runners
    // on.
    const auto spacing = std::chrono::milliseconds(2 * CThreadPoolManager::kHandOutPauseMs) * runners.size();
    const auto deadline =
        std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(kDrainLimit, spacing);
    std::size_t first_open = 0;  // runners before it have finished (a finished runner stays so)
    std::uint64_t seen = 0;
    for (;;) {
        while (first_open < runners.size() && Finished(runners[first_open])) ++first_open;
        // Both conditions are needed: a runner may have reached its end state while the list still
        // holds items, and the next pass asks that list whether a sync is running.
        if (first_open == runners.size() && list.IsRunningListEmpty()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            report.failures.push_back("runners still running at the drain limit (a dependency wait that never ends?)");
            ++report.failed;
            // Cancels what is listed and then drops what still waits in the pool, so that the
            // leftovers do not run into the next round. The result codes of the single runners are
            // not gathered in this case.
            list.CancelAllTasks();
            pool_->ClearAllTask();
            return;
        }
        seen = signal.WaitPast(seen, kDrainLook);
    }
    for (const SyncTaskRunnerPtr& r : runners) {
        SyncTaskItemPtr item = r->GetSyncTaskItem();
        const int code = item ? item->result_code : r->GetResultCode();
        if (code == 0 || code == 8) continue;
        ++report.failed;
        report.failures.push_back(ToUtf8(r->GetTaskName()) + ": " + std::to_string(code));
    }
}

void SyncDevice::StartRunners() {
    // A pool from before is stopped first; on the first call there is none and StopRunners returns
    // at once.
    StopRunners();
    pool_.reset(new CThreadPoolManager(options_.pool_threads, LibraryPoolLogSwitches()));
    if (options_.short_pauses) {
        CThreadPoolManager::Pacing none;
        none.hand_out_ms = 0;
        none.idle_wake_ms = 0;
        pool_->SetPacing(none);
    }
    ApplyRunnerSeams();
}

void SyncDevice::StopRunners() {
    if (!pool_) return;
    // The pool is stopped before the seams are emptied, since tasks still at work may be using
    // them.
    pool_->StopAll();
    pool_.reset();
    CTaskRunnerContext::GetInstance()->SetSeams(CRunnerSeams());
    SyncTaskManager::GetInstance().ResetStatistics();
}

bool SyncDevice::HasRunners() { return true; }

class DownloadProgressHook::Observer : public SyncTaskManager::Observer {
public:
    explicit Observer(std::function<void(const std::string&)> act) : act_(std::move(act)) {}
    void OnItemProgress(SyncTaskManager*, const SyncTaskItemPtr& item) override {
        // Lets through progress of file downloads alone; uploads, other task kinds and other
        // progress are ignored. The action runs inside the notification, on the thread that
        // reports the progress, and may be called several times for one file.
        if (item && !item->up && item->kind == TASK_ADD_FILE && item->progress_kind == Progress_Download)
            act_(ToUtf8(item->full_path));
    }

private:
    std::function<void(const std::string&)> act_;
};

DownloadProgressHook::DownloadProgressHook(std::function<void(const std::string& local_path)> act)
    : observer_(new Observer(std::move(act))) {
    SyncTaskManager::GetInstance().AddObserver(observer_.get());
}

// The manager holds a bare pointer to the observer, so it is taken off the list before observer_
// frees it.
DownloadProgressHook::~DownloadProgressHook() { SyncTaskManager::GetInstance().RemoveObserver(observer_.get()); }

// Returns how many rounds had work before the first quiet one, or -1 if none of max_rounds was
// quiet. Tasks in rounds one and two and none in round three give 2, with three reports stored. A
// round that did not load counts as busy even without tasks.
int SyncDevice::RunUntilQuiet(const sync_path& root, int max_rounds, std::vector<RoundReport>* reports) {
    int busy = 0;
    for (int i = 0; i < max_rounds; ++i) {
        RoundReport r = RunRound(root);
        if (reports) reports->push_back(r);
        if (r.loaded && r.tasks.empty()) return busy;
        ++busy;
    }
    return -1;
}

FlatTree SyncDevice::LocalTree(const sync_path& root) const {
    FlatTree tree;
    const fs::path base(RootFolder(root));
    boost::system::error_code ec;
    // Errors end the walk without throwing and keep what was read so far; a missing folder gives
    // an empty tree. Symbolic links are judged as links, so they are neither followed nor listed.
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        // Cuts the root and one separator: with the 17 characters of "/tmp/sync/Private" as base,
        // "/tmp/sync/Private/a/b.txt" becomes "a/b.txt".
        std::string rel = it->path().string().substr(base.string().size() + 1);
        if (fs::is_directory(st)) {
            tree[rel].folder = true;
        } else if (fs::is_regular_file(st)) {
            FlatEntry& e = tree[rel];
            e.sha1 = Sha1Hex(ReadFile(it->path().string()));
        }
    }
    return tree;
}

FlatTree SyncDevice::ServerTree(const sync_path& root) const {
    FlatTree tree;
    // Folders still to be read, as id and relative path, starting with the root under an empty
    // path. The order of reading does not matter because the result is keyed by path.
    std::vector<std::pair<std::uint64_t, std::string>> folders{{std::stoull(root.xid), std::string()}};
    while (!folders.empty()) {
        auto folder = folders.back();
        folders.pop_back();
        Json::Value children =
            Parse(service_.Get("/_admin/items/" + std::to_string(folder.first) + "/children").body)["data"];
        for (const Json::Value& c : children) {
            // Names directly under the root get no leading slash, so that the keys match those of
            // LocalTree and LastTree.
            const std::string rel = (folder.second.empty() ? "" : folder.second + "/") + c["name"].asString();
            FlatEntry& e = tree[rel];
            e.folder = c["xtype"].asInt() == 0;
            if (e.folder) {
                folders.emplace_back(c["xid"].asUInt64(), rel);
            } else {
                e.sha1 = c["sha1"].asString();
            }
        }
    }
    return tree;
}

FlatTree SyncDevice::LastTree(const sync_path& root) const {
    FlatTree tree;
    std::vector<boost::any> rows;
    TessaryError e;
    // A failed read gives an empty tree, so in a comparison the paths then show last=missing.
    if (!select_all_rows(rows, root.xid, e)) return tree;
    // Recorded paths begin with the root's name: for a root called "Private", "/Private/a/b.txt"
    // loses 9 characters and becomes "a/b.txt".
    const std::string prefix = "/" + ToUtf8(root.name) + "/";
    for (const boost::any& row : rows) {
        const snapshot_row_ptr r = boost::any_cast<snapshot_row_ptr>(row);
        std::string path = ToUtf8(r->path);
        if (path.compare(0, prefix.size(), prefix) == 0) {
            path = path.substr(prefix.size());
        } else {
            continue;  // the root's own row
        }
        FlatEntry& entry = tree[path];
        entry.folder = r->type == 0;
        if (!entry.folder) entry.sha1 = r->sha1;
    }
    return tree;
}

// Filtered paths are taken out of the local tree alone, so an ignored file that did reach the
// service or the records still shows up as a difference. An empty result means the three agree.
std::string SyncDevice::CompareThreeWays(const sync_path& root, const std::function<bool(const std::string&)>& skip) const {
    FlatTree local = LocalTree(root);
    const std::string base = RootFolder(root) + "/";
    std::function<bool(const std::string&)> leave_out = skip;
    if (!leave_out) {
        // The filter rules expect a full path while `skip` receives the relative one, so the
        // root's folder is put back in front here.
        leave_out = [&base](const std::string& rel) {
            return ChangeFilterManager::GetInstance()->IsMatchFilterRule(FromUtf8(base + rel));
        };
    }
    // erase returns the next entry, which keeps the iterator valid while entries are removed.
    for (auto it = local.begin(); it != local.end();) it = leave_out(it->first) ? local.erase(it) : std::next(it);
    return DiffFlatTrees(local, ServerTree(root), LastTree(root));
}

}  // namespace corvane_test
