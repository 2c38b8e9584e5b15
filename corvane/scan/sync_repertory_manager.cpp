/*
 * Holds the sync roots in a map by xid and the pending requests in a queue, both under one mutex.
 * reload fills the two from the database; pop_request takes from the front, where request_sync
 * puts an urgent root, while push_request adds at the back. create_snapshot turns a row into a
 * scan pass and hands it the two callbacks, which are read without the mutex and so belong to
 * set-up, before passes are created.
 */
#include "corvane/scan/sync_repertory_manager.h"

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "src/user_db/db_functions.h"

namespace tessary {
namespace filesystem {

namespace {

std::unique_ptr<sync_repertory_manager>& slot() {
    static std::unique_ptr<sync_repertory_manager> current;
    return current;
}

}  // namespace

// Destroys the previous instance, so a pointer taken from instance() before this call must not be
// used after it.
void sync_repertory_manager::create_instance(const std::string& log_folder) {
    slot().reset(new sync_repertory_manager(AnsiToUnicode(log_folder)));
}

sync_repertory_manager* sync_repertory_manager::instance() { return slot().get(); }

void sync_repertory_manager::set_filter_callback(const std::function<bool(const std::wstring&)>& check) {
    filter_check_ = check;
}

void sync_repertory_manager::set_stop_callback(const std::function<bool()>& check) { stop_check_ = check; }

// The rows are read into a local list first: a failed load leaves registry and queue as they were.
// A successful one drops every pending request, also those of request_sync, and queues each root
// anew.
bool sync_repertory_manager::reload(std::int32_t reason, TessaryError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<sync_path> rows;
    if (!load_sync_paths(error, rows)) return false;
    m_syncPathTable.clear();
    for (const sync_path& row : rows) m_syncPathTable.emplace(row.xid, std::make_shared<sync_path>(row));
    requests_.clear();
    for (const sync_path& row : rows) {
        auto request = std::make_shared<sync_repertory>();
        request->root = std::make_shared<sync_path>(row);
        request->reason = reason;
        requests_.push_back(request);
    }
    return true;
}

std::shared_ptr<sync_path> sync_repertory_manager::find_repertory(const std::string& xid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = m_syncPathTable.find(xid);
    return it == m_syncPathTable.end() ? std::shared_ptr<sync_path>() : it->second;
}

void sync_repertory_manager::get_root_paths(std::list<std::wstring>& paths) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : m_syncPathTable) {
        // With space_type 1 a "/" goes between path and name: "D:/box" and "Team" give
        // "d:/box/team". Other types get the name appended directly. The result is lower case, so
        // a path compared with it must be too.
        std::wstring path = GetGenericPath(entry.second->local_path);
        if (entry.second->space_type == 1) path += L"/";
        path += entry.second->name;
        paths.push_back(ToLowerW(path));
    }
}

bool sync_repertory_manager::request_sync(const std::string& xid, std::int32_t reason, TessaryError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = m_syncPathTable.find(xid);
    if (it == m_syncPathTable.end()) {
        error.code = kTessaryRepositoryMissing;
        error.message = L"没有找到对应的仓库，无法通过ID进行仓库构建：" + FromUtf8(xid);
        return false;
    }
    // A root already waiting keeps its place and its first reason: with reason 0 pending, a new
    // request with reason 3 still leaves a full sync.
    for (const sync_repertory_ptr& pending : requests_)
        if (pending->root && pending->root->xid == xid) return true;
    auto request = std::make_shared<sync_repertory>();
    request->root = it->second;
    request->reason = reason;
    requests_.push_front(request);
    return true;
}

void sync_repertory_manager::push_request(const sync_repertory_ptr& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

sync_repertory_ptr sync_repertory_manager::pop_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) return sync_repertory_ptr();
    sync_repertory_ptr front = requests_.front();
    requests_.pop_front();
    return front;
}

std::size_t sync_repertory_manager::request_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void sync_repertory_manager::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

bool sync_repertory_manager::update_sync_path(const sync_path& row, TessaryError& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = m_syncPathTable.find(row.xid);
    if (it == m_syncPathTable.end()) {
        error.code = kTessaryRepositoryMissing;
        error.message = L"更新sync path时在m_syncPathTable中没有对应的table：" + FromUtf8(row.xid);
        return false;
    }
    // Rows handed out stay as they were: readers on other threads hold them without the lock.
    auto updated = std::make_shared<sync_path>(*it->second);
    // Of the given row just opver is taken over; name, role and path keep the registry's values. A
    // request queued earlier still points to the old row with the old opver.
    updated->opver = row.opver;
    it->second = updated;
    return true;
}

snapshot_ptr sync_repertory_manager::create_snapshot(const sync_path& row, std::int64_t start_opver) {
    snapshot_root root;
    root.local_path = row.local_path;
    root.log_folder = log_folder_;
    root.xid_text = row.xid;
    root.name = row.name;
    root.space_type = row.space_type;
    root.role = row.role;
    root.xid = parse_xid_text(row.xid);
    root.start_opver = start_opver;
    root.row = row;
    auto pass = std::make_shared<Snapshot>(root);
    pass->filter_check = filter_check_;
    pass->stop_check = stop_check_;
    return pass;
}

snapshot_ptr sync_repertory_manager::create_root_snapshot(const sync_path& row, std::int32_t reason) {
    // Reason 0 starts from version 0, any other reason from the row's own: with opver 120, reason
    // 2 starts at 120 and reason 0 at 0.
    return create_snapshot(row, reason != 0 ? static_cast<std::int64_t>(row.opver) : 0);
}

}  // namespace filesystem
}  // namespace tessary
