// Snapshot-row operations of the runner context (database not yet available in this build).
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

#include "common/LogTools.h"

using tessary::filesystem::xfile_ptr;

void CTaskRunnerContext::InitDB(user_db* database) {
    std::lock_guard<std::mutex> guard(lock_);
    if (database == database_) return;
    database_ = database;
    roots_.Clear();
}

xfile_ptr CTaskRunnerContext::QueryDBItem(const CItemLocator*) { return xfile_ptr(); }
xfile_ptr CTaskRunnerContext::QueryDBItemByXid(const CItemLocator*) { return xfile_ptr(); }
bool CTaskRunnerContext::AddDBItem(const std::string&, const xfile_ptr&) { return false; }
bool CTaskRunnerContext::AddDBItems(const std::string&, const std::vector<xfile_ptr>&) { return false; }
bool CTaskRunnerContext::DelDBFolderTree(const std::string&, const xfile_ptr&) { return false; }
bool CTaskRunnerContext::RenameDBFolderTree(const xfile_ptr&, const std::string&, const xfile_ptr&) { return false; }
std::vector<black_list_data_ptr> CTaskRunnerContext::GetRootBlackList(std::uint64_t) { return {}; }
bool CTaskRunnerContext::IsRootInBlackList(std::uint64_t) { return false; }
