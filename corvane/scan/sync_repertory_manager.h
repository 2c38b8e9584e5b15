#pragma once
// The registry of sync roots and the queue of sync requests that the multi-root sync thread
// takes out one by one; it creates the scan pass of each root.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/TessaryError.h"
#include "corvane/scan/Snapshot.h"
#include "src/user_db/db_tables.h"

namespace tessary {
namespace filesystem {

// One pending request: a root and the reason of its sync (0 full sync).
struct sync_repertory {
    std::shared_ptr<sync_path> root;
    std::int32_t reason = 0;
};
typedef std::shared_ptr<sync_repertory> sync_repertory_ptr;

class sync_repertory_manager {
public:
    // Replaces the process-wide instance by an empty one whose scan records go below folder.
    static void create_instance(const std::string& log_folder);
    // The current instance; null before create_instance.
    static sync_repertory_manager* instance();

    void set_filter_callback(const std::function<bool(const std::wstring&)>& check);
    void set_stop_callback(const std::function<bool()>& check);

    bool reload(std::int32_t reason, TessaryError& error);
    std::shared_ptr<sync_path> find_repertory(const std::string& xid) const;
    void get_root_paths(std::list<std::wstring>& paths) const;
    bool request_sync(const std::string& xid, std::int32_t reason, TessaryError& error);
    void push_request(const sync_repertory_ptr& request);
    sync_repertory_ptr pop_request();
    std::size_t request_count();
    void clear_requests();
    bool update_sync_path(const sync_path& row, TessaryError& error);
    snapshot_ptr create_snapshot(const sync_path& row, std::int64_t start_opver);
    snapshot_ptr create_root_snapshot(const sync_path& row, std::int32_t reason);

    const std::wstring& log_folder() const { return log_folder_; }

private:
    explicit sync_repertory_manager(const std::wstring& log_folder) : log_folder_(log_folder) {}

    std::map<std::string, std::shared_ptr<sync_path>> m_syncPathTable;
    std::deque<sync_repertory_ptr> requests_;
    mutable std::mutex mutex_;
    std::wstring log_folder_;
    std::function<bool(const std::wstring&)> filter_check_;
    std::function<bool()> stop_check_;
};

}  // namespace filesystem
}  // namespace tessary
