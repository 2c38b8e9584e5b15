/*
 * Filters local changes by two independent tests: rules kept by kind, and a temporary list of
 * paths. A path enters the list through pushBack_filter; remove_filter merely notes a release
 * time, and the expire thread erases the entry later, so late notifications are still caught.
 * FilterActions runs both tests over a batch of actions and drops or rewrites them. Where locks
 * nest, m_ReleaseLock is taken before m_ListLock, and m_ListLock before m_RulesLock; new code must
 * keep that order to avoid a deadlock.
 */
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "platform/clock.h"
#include "platform/process_workers.h"

namespace {

// Integer division drops the milliseconds, so ages are compared in whole seconds.
std::int64_t NowSeconds() { return platform::WallTimeMs() / 1000; }

// Lower case, one "/" between components.
std::wstring Normalize(const std::wstring& path) { return ToLowerW(GetSingleSlashPath(path)); }

// The entry of the temporary list that names the same path (a closing "/" or not).
std::vector<std::wstring>::const_iterator FindSamePath(const std::vector<std::wstring>& list, const std::wstring& path) {
    return std::find_if(list.begin(), list.end(), [&](const std::wstring& e) { return PathKey::Equals(e, path); });
}

// A lone "/" is kept, so the root does not turn into an empty path.
std::wstring WithoutClosingSlash(std::wstring path) {
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

// Both strings are handed over each time; a format with a single %ls leaves the second unused.
void FilterLog(const wchar_t* format, const std::wstring& a, const std::wstring& b = std::wstring()) {
    LogTools::WriteTypeLogW(LOG_TYPE_CHANGE_FILTER, format, a.c_str(), b.c_str());
}

// With prefixOnly the keyword must start a component: "tmp" matches "tmp1" but not "mytmp".
// Without it both match.
bool ContainsPart(const std::vector<std::wstring>& parts, const std::wstring& keyword, bool prefixOnly) {
    for (const auto& part : parts) {
        const std::size_t at = part.find(keyword);
        if (prefixOnly ? at == 0 : at != std::wstring::npos) return true;
    }
    return false;
}

}  // namespace

ChangeFilterManager* ChangeFilterManager::GetInstance() {
    // Lives to the end of the process; its workers stop before static objects go.
    static ChangeFilterManager* instance = [] {
        auto* made = new ChangeFilterManager(true);
        platform::AddWorkerStop([made] { made->StopWorkers(); });
        return made;
    }();
    return instance;
}

// Nothing here releases the path: it stays listed until remove_filter is called for it and the
// release time has run out.
void AddChangeFilter(const std::wstring& path) { ChangeFilterManager::GetInstance()->pushBack_filter(path); }

ChangeFilterManager::ChangeFilterManager(bool withWorkers, IChangeIntakeHost* host)
    : m_Host(host), m_WithWorkers(withWorkers) {
    // Started in the body, after all members are built, because the thread uses the locks and
    // lists at once.
    if (withWorkers) m_ExpireThread = std::thread([this] { ExpireThread(); });
}

ChangeFilterManager::~ChangeFilterManager() { StopWorkers(); }

// Can be called again, as the destructor does after an explicit stop: the second call finds no
// thread to join.
void ChangeFilterManager::StopWorkers() {
    {
        // The flag is set under the lock the expire thread waits with, so the notification cannot
        // fall between its check and its wait.
        std::lock_guard<std::mutex> lock(m_StopLock);
        m_Stop = true;
    }
    m_StopCv.notify_all();
    if (m_ExpireThread.joinable()) m_ExpireThread.join();
    // Taken after the join. Setting the flag under this lock makes a later PostTask run its work
    // directly instead of creating a new pool.
    std::lock_guard<std::mutex> lock(m_PoolLock);
    m_PoolStopped = true;
    if (m_Pool) m_Pool->StopAll();
}

void ChangeFilterManager::pushBack_filter(const std::wstring& path) {
    const std::wstring p = Normalize(path);
    std::lock_guard<std::mutex> lock(m_ListLock);
    FilterLog(L"ChangeFilterManager::pushBack_filter调用：输入参数【%ls】", p);
    // The list holds one entry per path, which is why ExpireTick needs to erase a single match.
    if (FindSamePath(m_TempFilterList, p) != m_TempFilterList.end()) {
        FilterLog(L"过滤项【%ls】已存在,不再添加过滤", p);
        return;
    }
    m_TempFilterList.push_back(p);
}

// Does not touch the list itself. With earlier, a release at second 100 is stored as 95, so the
// path stays through second 103 and can go from 104, instead of 109.
void ChangeFilterManager::remove_filter(const std::wstring& path, bool earlier) {
    const std::wstring p = Normalize(path);
    FilterLog(L"ChangeFilterManager::remove_filter调用：输入参数【%ls】", p);
    std::int64_t t = NowSeconds();
    if (earlier) t -= kEarlierSeconds;
    std::lock_guard<std::mutex> lock(m_ReleaseLock);
    m_TempReleaseTimes.emplace(p, t);
}

std::vector<std::wstring> ChangeFilterManager::GetTempFilterList() {
    std::lock_guard<std::mutex> lock(m_ListLock);
    return m_TempFilterList;
}

// Copies the entry out because the list may change once the lock is released; the callers then log
// it without holding the lock.
bool ChangeFilterManager::FindCoveringEntry(const std::wstring& path, std::wstring& entry) {
    const std::wstring p = Normalize(path);
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (const auto& e : m_TempFilterList) {
        if (PathKey::Under(e, p)) {
            entry = e;
            return true;
        }
    }
    return false;
}

bool ChangeFilterManager::IsInTempFilterList(const std::wstring& path) {
    {
        // The scope ends before IsUnderTempFilter is called, since that takes m_ListLock again and
        // a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_ListLock);
        if (m_TempFilterList.empty()) return false;
        if (FindSamePath(m_TempFilterList, path) != m_TempFilterList.end()) return true;
    }
    return IsUnderTempFilter(path);
}

bool ChangeFilterManager::IsUnderTempFilter(const std::wstring& path) {
    std::wstring entry;
    if (!FindCoveringEntry(path, entry)) return false;
    FilterLog(L"过滤掉文件【%ls】,因其上级目录【%ls】在过滤列表中", path, entry);
    return true;
}

bool ChangeFilterManager::IsRemovedUnderTempFilter(const std::wstring& path) {
    std::wstring entry;
    if (!FindCoveringEntry(path, entry)) return false;
    FilterLog(L"过滤掉删除文件【%ls】,因其上级目录【%ls】在过滤列表中", path, entry);
    return true;
}

// A path released at second 100 stays while the age is at most 8, through second 108, and goes on
// the first pass from 109. Treating future times as expired keeps a clock that was set back from
// holding a path for long. The release record is erased even when the list has no such path.
void ChangeFilterManager::ExpireTick() {
    const std::int64_t now = NowSeconds();
    std::lock_guard<std::mutex> release(m_ReleaseLock);
    for (auto it = m_TempReleaseTimes.begin(); it != m_TempReleaseTimes.end();) {
        // A release time in the future counts as expired.
        if (it->second <= now && now - it->second <= kReleaseSeconds) {
            ++it;
            continue;
        }
        {
            std::lock_guard<std::mutex> list(m_ListLock);
            auto at = FindSamePath(m_TempFilterList, it->first);
            if (at != m_TempFilterList.end()) {
                FilterLog(L"从过滤列表移除文件【%ls】", it->first);
                m_TempFilterList.erase(at);
            }
        }
        it = m_TempReleaseTimes.erase(it);
    }
}

// Holds m_StopLock except during a tick and while waiting, so that StopWorkers can set the flag in
// between.
void ChangeFilterManager::ExpireThread() {
    std::unique_lock<std::mutex> stop(m_StopLock);
    for (;;) {
        bool idle;
        {
            std::lock_guard<std::mutex> release(m_ReleaseLock);
            std::lock_guard<std::mutex> list(m_ListLock);
            // A tick can free something just when there is both a listed path and a release;
            // otherwise the thread polls more slowly.
            idle = m_TempFilterList.empty() || m_TempReleaseTimes.empty();
        }
        if (!idle) {
            // Released for the pass, so StopWorkers is not held up on this lock while the lists
            // are scanned.
            stop.unlock();
            ExpireTick();
            stop.lock();
        }
        const auto pause = std::chrono::milliseconds(idle ? 500 : 100);
        // The predicate is tested before waiting, so a stop requested during the tick ends the
        // thread without another pause.
        if (m_StopCv.wait_for(stop, pause, [this] { return m_Stop; })) return;
    }
}

// Stores each folder in one form: "/Work/Docs" and "/Work/Docs/" both become "/work/docs/". The
// root stays "/" and empty names are dropped.
void ChangeFilterManager::SetSpaceFolders(const std::vector<std::wstring>& folders) {
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    m_SpaceFolders.clear();
    for (const auto& f : folders) {
        std::wstring n = WithoutClosingSlash(Normalize(f));
        if (n.empty()) continue;
        if (n.back() != L'/') n.push_back(L'/');
        m_SpaceFolders.push_back(n);
    }
    // The deepest folder wins when they nest.
    std::sort(m_SpaceFolders.begin(), m_SpaceFolders.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
}

// The caller must hold m_RulesLock, which guards m_SpaceFolders. The list is sorted longest first,
// so the first hit is the deepest folder. A path below no space folder gives an empty list.
std::vector<std::wstring> ChangeFilterManager::ComponentsBelowSpace(const std::wstring& normalized) {
    std::vector<std::wstring> parts;
    for (const auto& space : m_SpaceFolders) {
        if (!PathKey::Under(space, normalized)) continue;
        // The stored closing "/" makes the cut fall on a component: for "/home/a/" (8 characters)
        // and "/home/a/x/y.txt" the rest is "x/y.txt", split into "x" and "y.txt".
        SplitBySlashW(WithoutClosingSlash(normalized.substr(space.size())), parts);
        parts.erase(std::remove(parts.begin(), parts.end(), std::wstring()), parts.end());
        return parts;
    }
    return parts;
}

// Tests one rule; the caller holds m_RulesLock. parentParts leaves out the last component, while
// folderParts includes it unless the path is an existing file.
bool ChangeFilterManager::MatchRuleLocked(int type, const std::wstring& keyword, const std::wstring& path,
                                          const std::vector<std::wstring>& parentParts,
                                          const std::vector<std::wstring>& folderParts) {
    // An empty keyword would match every path.
    if (keyword.empty()) return false;
    // Names compare in lower case; file-system tests use the path as given.
    const std::wstring name = ToLowerW(GetPathFileName(path));
    switch (type) {
        // The parents are tested too, so the prefix "~" filters "~a.doc" as well as everything
        // inside a folder "~work" below the space folder.
        case FILTER_PREFIX:
            if (name.find(keyword) == 0) {
                FilterLog(L"根据前缀过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            if (ContainsPart(parentParts, keyword, true)) {
                FilterLog(L"根据父目录前缀过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        case FILTER_EXTENSION:
            // The whole extension must be equal, so a rule for ".tmp" does not catch ".tmpx".
            if (ToLowerW(GetPathExtension(path)) == ToLowerW(keyword)) {
                FilterLog(L"根据后缀过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        case FILTER_KEYWORD:
            if (name.find(keyword) != std::wstring::npos) {
                FilterLog(L"根据关键字过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            if (ContainsPart(parentParts, keyword, false)) {
                FilterLog(L"根据父目录关键字过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        case FILTER_FILE_NAME:
            // A file-name rule must not hide a folder that happens to carry the same name.
            if (Tools::PathIsDirectoryW(path)) return false;
            if (name == ToLowerW(keyword)) {
                FilterLog(L"根据文件名过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        case FILTER_FULL_PATH:
            // Whole components: a rule for a/b covers a/b and a/b/c, not a/bc.
            if (PathKey::AtOrBelow(keyword, path)) {
                FilterLog(L"根据全路径过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        case FILTER_FOLDER: {
            // Compares whole components, unlike the keyword rule: "build" matches a folder "build"
            // but not "build2".
            const std::wstring k = ToLowerW(keyword);
            if (std::find(folderParts.begin(), folderParts.end(), k) != folderParts.end()) {
                FilterLog(L"根据子目录过滤掉【%ls】,过滤条件【%ls】", path, keyword);
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

bool ChangeFilterManager::IsMatchFilterRule(const std::wstring& path) {
    const std::wstring normalized = Normalize(path);
    // Comes before the check for an empty rule set, so this test applies even when there are no
    // rules.
    if (m_Host.Get().IsNoPermissionPath(normalized)) {
        FilterLog(L"根据权限关键字过滤掉【%ls】", path);
        return true;
    }
    std::shared_lock<std::shared_mutex> lock(m_RulesLock);
    if (m_FilterRules.empty()) return false;
    // Only components below the space folder are tested against folder names.
    const std::vector<std::wstring> below = ComponentsBelowSpace(normalized);
    // For space folder "/work/" and path "/work/build/a.txt", below is "build", "a.txt" and
    // parents is "build".
    std::vector<std::wstring> parents = below;
    if (!parents.empty()) parents.pop_back();
    // An existing file's own name is not a folder name and is left out. A path that no longer
    // exists may have been a folder, so its last component is still tested; otherwise the removal
    // of an excluded folder would pass.
    const bool existingFile = PathExistsW(path) && !Tools::PathIsDirectoryW(path);
    const std::vector<std::wstring>& folders = existingFile ? parents : below;
    for (const auto& rule : m_FilterRules) {
        if (MatchRuleLocked(rule.first, rule.second, path, parents, folders)) return true;
    }
    return false;
}

// The rules come first, and a match there skips the temporary list.
bool ChangeFilterManager::IsFiltered(const std::wstring& path) {
    return IsMatchFilterRule(path) || IsInTempFilterList(path);
}

// Works in place: filtered actions are erased, and a rename may be rewritten into another action
// that stays in the list without being tested again.
void ChangeFilterManager::FilterActions(FileActionList& actions) {
    IChangeIntakeHost& host = m_Host.Get();
    for (auto it = actions.begin(); it != actions.end();) {
        // A reference to the listed action, so the assignments below change the entry itself.
        CFileAction& a = **it;
        const std::wstring path = Normalize(a.m_Path);
        const std::wstring newPath = Normalize(a.m_NewPath);
        bool filtered = false;
        if (a.m_Type == ACTION_RENAME) {
            // The client's own renames are dropped; between a filtered and an unfiltered name
            // the unfiltered side counts.
            const bool ownWrite = (!newPath.empty() && IsInTempFilterList(newPath)) ||
                                  (!path.empty() && IsInTempFilterList(path));
            // An empty name counts as not filtered. The rules get the path as given, not the
            // lower-cased copy, because they also ask the file system about it.
            const bool newRule = !newPath.empty() && IsMatchFilterRule(a.m_NewPath);
            const bool oldRule = !path.empty() && IsMatchFilterRule(a.m_Path);
            if (ownWrite || (newRule && oldRule)) {
                filtered = true;
            } else if (oldRule) {
                FilterLog(L"重命名的原名称被过滤,作为新增处理【%ls】", a.m_NewPath);
                // With a rule for ".tmp", renaming "a.tmp" to "a.doc" becomes an add of "a.doc",
                // and the reverse becomes a removal of "a.doc". The new action is built in full
                // before the assignment, so reading the path from the action being replaced works.
                a = CFileAction(ACTION_ADD, a.m_NewPath);
            } else if (newRule) {
                FilterLog(L"重命名的新名称被过滤,作为删除处理【%ls】", a.m_Path);
                a = CFileAction(ACTION_REMOVE, a.m_Path);
            }
        } else {
            filtered = host.IsInCacheFolder(path) || host.IsAesDownFile(path) || host.IsAesUpFile(path) ||
                       host.IsNoPermissionPath(path) || IsFiltered(a.m_Path) ||
                       (!newPath.empty() && host.IsInCacheFolder(newPath));
        }
        if (!filtered) {
            ++it;
            continue;
        }
        FilterLog(L"过滤【%ls】", a.GetLogInfo());
        it = actions.erase(it);
    }
}

// Each failure returns before m_FilterRules is touched, so the rules in force stay.
bool ChangeFilterManager::LoadFilterFromDb() {
    std::shared_ptr<IIgnoreRuleTable> table;
    std::shared_ptr<IIntakeTables> tables = GetIntakeTables();
    const IIntakeTables::Lookup found = tables ? tables->GetIgnoreRuleTable(table) : IIntakeTables::kMissing;
    if (found == IIntakeTables::kMissing) {
        LOG_ERROR_REPORT_A("getTable file_ignore_table failed");
        return false;
    }
    if (found == IIntakeTables::kWrongType || !table) {
        LOG_ERROR_REPORT_A("dynamic_pointer_cast file_ignore_table return null pointer");
        return false;
    }
    std::vector<IgnoreRuleRow> rows;
    std::string error;
    if (!table->ReadAll(rows, error)) {
        // Rules read in part would drop filters silently: the old rules stay.
        LOG_ERROR_REPORT_A("read file_ignore_table failed:" + error);
        return false;
    }
    // Taken after the database read, so path checks are not blocked while the table is being read.
    // Clearing and filling under one exclusive lock keeps readers from seeing a partial set.
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    m_FilterRules.clear();
    for (const auto& row : rows) m_FilterRules.emplace(row.filter_type, Utf8ToUnicode(row.keyword));
    // No stored rows means the built-in rules, so an empty rule set that was saved comes back as
    // the defaults on the next load.
    if (rows.empty()) InitDefaultFilter(m_FilterRules);
    return true;
}

bool ChangeFilterManager::SaveFilterToDb() {
    std::shared_ptr<IIgnoreRuleTable> table;
    std::shared_ptr<IIntakeTables> tables = GetIntakeTables();
    const IIntakeTables::Lookup found = tables ? tables->GetIgnoreRuleTable(table) : IIntakeTables::kMissing;
    if (found != IIntakeTables::kFound || !table) {
        LOG_ERROR_REPORT_A("getTable file_ignore_table failed");
        return false;
    }
    // The table holds a rule once: a rule added twice is stored once instead of failing the save.
    std::vector<IgnoreRuleRow> rows;
    {
        // The multimap allows equal pairs, so duplicates are sorted out here by kind and UTF-8
        // keyword. The rules lock is released before the database is written.
        std::set<std::pair<int, std::string>> seen;
        std::shared_lock<std::shared_mutex> lock(m_RulesLock);
        for (const auto& rule : m_FilterRules) {
            IgnoreRuleRow row;
            row.keyword = UnicodeToUtf8(rule.second);
            row.filter_type = rule.first;
            if (seen.emplace(row.filter_type, row.keyword).second) rows.push_back(row);
        }
    }
    // All or nothing: a save that fails keeps the stored rules.
    std::string error;
    if (!table->ReplaceAll(rows, error)) {
        LOG_ERROR_REPORT_A("write file_ignore_table failed:" + error);
        return false;
    }
    return true;
}

// Adding the same rule twice keeps both entries in memory; SaveFilterToDb merges them.
void ChangeFilterManager::AddFilterRule(const std::wstring& keyword, int type) {
    std::lock_guard<std::mutex> list(m_ListLock);
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    m_FilterRules.emplace(type, ToLowerW(keyword));
}

void ChangeFilterManager::ClearFilterRules() {
    std::lock_guard<std::mutex> list(m_ListLock);
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    m_FilterRules.clear();
}

// The new map is built before any lock is taken, and the old rules, swapped into fresh, are freed
// after both locks are released. Readers therefore wait just for the swap.
void ChangeFilterManager::ReplaceFilterRules(const std::vector<std::pair<int, std::wstring>>& rules) {
    FilterRuleMap fresh;
    for (const auto& rule : rules) fresh.emplace(rule.first, ToLowerW(rule.second));
    std::lock_guard<std::mutex> list(m_ListLock);
    std::unique_lock<std::shared_mutex> lock(m_RulesLock);
    m_FilterRules.swap(fresh);
}

FilterRuleMap ChangeFilterManager::GetFilterRules() {
    std::shared_lock<std::shared_mutex> lock(m_RulesLock);
    return m_FilterRules;
}

// Takes no lock: the caller must protect the map, as LoadFilterFromDb does with m_RulesLock.
void ChangeFilterManager::InitDefaultFilter(FilterRuleMap& rules) {
    rules.clear();
    rules.emplace(FILTER_EXTENSION, L".tmp");
    rules.emplace(FILTER_EXTENSION, L".temp");
    rules.emplace(FILTER_PREFIX, L"~");
    rules.emplace(FILTER_PREFIX, L"$");
    rules.emplace(FILTER_EXTENSION, L".obj");
    rules.emplace(FILTER_EXTENSION, L".aesdown");
    rules.emplace(FILTER_EXTENSION, L".aesup");
    // The capital letter does no harm, since file-name rules lower-case the keyword when they
    // compare.
    rules.emplace(FILTER_FILE_NAME, L"Desktop.ini");
}

std::wstring ChangeFilterManager::GetFilterTypeName(int type) {
    switch (type) {
        case FILTER_PREFIX: return L"前缀过滤";
        case FILTER_EXTENSION: return L"扩展名过滤";
        case FILTER_KEYWORD: return L"关键字过滤";
        case FILTER_FILE_NAME: return L"文件名过滤";
        case FILTER_FULL_PATH: return L"全路径过滤";
        case FILTER_FOLDER: return L"文件夹过滤";
        default: return std::wstring();
    }
}

// The path stays filtered after this call: the posted task records a release, and the usual
// waiting time follows.
void ChangeFilterManager::OnItemFinished(int direction, const std::wstring& localPath) {
    // Downloads release their path whatever their result; uploads wrote nothing locally.
    if (direction != 0) return;
    PostTask([this, localPath] { remove_filter(localPath, false); });
}

// Without workers, or after StopWorkers, the work runs on the calling thread before this returns,
// so callers must not hold a lock the work needs.
void ChangeFilterManager::PostTask(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(m_PoolLock);
    if (!m_WithWorkers || m_PoolStopped) {
        // Unlocked first, so that the work may itself call PostTask without a deadlock.
        lock.unlock();
        work();
        return;
    }
    // Made on first use: most processes never post anything.
    if (!m_Pool) m_Pool.reset(new CThreadPoolManager(1, LibraryPoolLogSwitches()));
    // Queued under m_PoolLock, so StopWorkers cannot stop the pool between the check above and
    // this call.
    m_Pool->AddTask(false, std::make_shared<CAsyncTaskRunner>(std::move(work)));
}

// The manager is not owned and must outlive this object, because the destructor calls it.
CScopedChangeFilter::CScopedChangeFilter(const std::wstring& path, IChangeFilterTempList* manager, bool releaseEarlier)
    : m_Path(path), m_Manager(manager ? manager : ChangeFilterManager::GetInstance()), m_Earlier(releaseEarlier) {
    m_Manager->pushBack_filter(m_Path);
}

CScopedChangeFilter::~CScopedChangeFilter() { m_Manager->remove_filter(m_Path, m_Earlier); }
