/*
 * Holds the selection twice: as lists grouped by root for sync readers, and as flat entries for
 * the folder tree. Setting it builds new lists aside, swaps them in under m_Lock, writes them to
 * the table and, if wanted, queues ProClear on the host. Loading goes the other way, from table
 * rows to both forms, without a write or resync. Published lists are replaced and not edited, so a
 * reader can keep its pointer without the lock.
 */
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"

#include <cwctype>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"

namespace {

// The whole text as an unsigned decimal number; anything else is 0.
std::uint64_t ParseXid(const std::wstring& text) {
    // The largest 64-bit value has 20 digits, so longer text is refused, even when it only has
    // leading zeros.
    if (text.empty() || text.size() > 20) return 0;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        // Tested before multiplying, as an overflow would wrap silently. For 18446744073709551616
        // the value is 1844674407370955161 at the last digit 6, above the limit of
        // 1844674407370955160, so the result is 0; a last digit of 5 still fits.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Looks the table up; logs and returns null when it is missing or of another kind.
std::shared_ptr<IBlackListTable> BlackListTable(const char* function) {
    std::shared_ptr<IBlackListTable> table;
    std::shared_ptr<IIntakeTables> tables = GetIntakeTables();
    // No table provider at all is treated like a missing table.
    const IIntakeTables::Lookup found = tables ? tables->GetBlackListTable(table) : IIntakeTables::kMissing;
    if (found == IIntakeTables::kMissing) {
        LogTools::WriteErrorReportA("getTable sync_black_list_table failed", __FILE__, function, __LINE__);
        return nullptr;
    }
    if (found == IIntakeTables::kWrongType || !table) {
        LogTools::WriteErrorReportA("dynamic_pointer_cast sync_black_list_table return null pointer", __FILE__,
                                    function, __LINE__);
        return nullptr;
    }
    return table;
}

}  // namespace

ExcludeFoldersManager* ExcludeFoldersManager::GetInstance() {
    static ExcludeFoldersManager instance;
    return &instance;
}

// The memory copy changes first and stays changed even if the table can't be written.
void ExcludeFoldersManager::SetExcludeFolders(const std::vector<ExcludeFolderEntry>* entries, bool noResync) {
    if (entries == nullptr) return;
    std::map<std::uint64_t, std::shared_ptr<ExcludeFolderList>> lists;
    for (const auto& entry : *entries) {
        auto item = std::make_shared<ExcludeFolder_Item>();
        item->xid = ParseXid(entry.xid);
        item->path = entry.path;
        item->name = GetPathFileName(entry.path);
        // An entry with root 0 and this name is logged and gets no place in the lists, so it isn't
        // written to the table either.
        if (entry.rootXid == 0 && item->name == L"公司文件") {
            LogTools::WriteErrorReportA("过滤公司文件暂不支持", __FILE__, "ExcludeFoldersManager::SetExcludeFolders",
                                        __LINE__);
            continue;
        }
        auto& list = lists[entry.rootXid];
        if (!list) list = std::make_shared<ExcludeFolderList>();
        list->push_back(item);
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Entries = *entries;
        m_RootLists.clear();
        // The built lists are writable and the stored ones const, two different map types, so the
        // pointers are carried over one by one.
        for (auto& l : lists) m_RootLists.emplace(l.first, l.second);
    }
    WriteExcludeFolders2DataBase(noResync);
}

std::shared_ptr<const ExcludeFolderList> ExcludeFoldersManager::GetExcludeFolders(std::uint64_t rootXid) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto it = m_RootLists.find(rootXid);
    return it == m_RootLists.end() ? nullptr : it->second;
}

std::vector<ExcludeFolderEntry> ExcludeFoldersManager::GetEntries() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Entries;
}

// Writes a snapshot of the lists as one full replacement of the table. Without a table it returns
// early, and no resync is queued.
bool ExcludeFoldersManager::WriteExcludeFolders2DataBase(bool noResync) {
    std::shared_ptr<IBlackListTable> table = BlackListTable("ExcludeFoldersManager::WriteExcludeFolders2DataBase");
    if (!table) return false;
    RootLists lists;
    {
        // Copies only the map and its shared pointers, so readers aren't blocked while the
        // database works.
        std::lock_guard<std::mutex> lock(m_Lock);
        lists = m_RootLists;
    }
    std::vector<BlackListRow> rows;
    for (const auto& root : lists) {
        for (const auto& item : *root.second) {
            BlackListRow row;
            row.xid = item->xid;
            row.root_xid = root.first;
            row.path = item->path;
            row.name = item->name;
            rows.push_back(row);
        }
    }
    // All or nothing: a write that fails keeps the stored selection. The one in memory has
    // changed all the same, so the full round still follows.
    std::string error;
    const bool written = table->ReplaceAll(rows, error);
    if (!written) LOG_ERROR_REPORT_A("write sync_black_list_table failed:" + error);
    if (!noResync) {
        // The task keeps a bare pointer to this manager, which must outlive it; the shared
        // instance lives until the program ends.
        m_Host.Get().AsyncRun([this] { ProClear(); }, "ExcludeFoldersManager::ProClear异步处理");
    }
    return written;
}

// The reset comes before the new round starts, so that round no longer builds on the old state. A
// busy round is cancelled first, because it began with the earlier selection.
void ExcludeFoldersManager::ProClear() {
    IChangeIntakeHost& host = m_Host.Get();
    host.ResetSyncPathTableOpver();
    if (host.IsSyncBusy()) {
        LogTools::WriteLogA("修改选择性同步，暂停后重新同步");
        host.CancelCurrentSync(true);
    }
    host.SyncOnce(0);
}

// Fills local containers and publishes them only after every row was read, so a failure at any
// point leaves memory untouched.
bool ExcludeFoldersManager::LoadExcludeFoldersFromDataBase() {
    std::shared_ptr<IBlackListTable> table =
        BlackListTable("ExcludeFoldersManager::LoadExcludeFoldersFromDataBase");
    if (!table) return false;
    std::vector<BlackListRow> rows;
    std::string error;
    if (!table->ReadAll(rows, error)) {
        // A partly read selection would sync folders the user left out: the current one stays.
        LOG_ERROR_REPORT_A("read sync_black_list_table failed:" + error);
        return false;
    }
    std::map<std::uint64_t, std::shared_ptr<ExcludeFolderList>> lists;
    std::vector<ExcludeFolderEntry> entries;
    for (const auto& row : rows) {
        auto item = std::make_shared<ExcludeFolder_Item>();
        item->xid = row.xid;
        // Stored paths are brought to the generic form, which both the lists and the entries then
        // share.
        item->path = GetGenericPath(row.path);
        item->name = row.name;
        auto& list = lists[row.root_xid];
        if (!list) list = std::make_shared<ExcludeFolderList>();
        list->push_back(item);
        ExcludeFolderEntry entry;
        entry.path = item->path;
        // Written as plain decimal so that ParseXid gets the same number back when the entries are
        // passed to SetExcludeFolders again.
        entry.xid = FormatStringW(L"%llu", static_cast<unsigned long long>(row.xid));
        entry.rootXid = row.root_xid;
        entries.push_back(entry);
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Entries.swap(entries);
    m_RootLists.clear();
    for (auto& l : lists) m_RootLists.emplace(l.first, l.second);
    return true;
}
