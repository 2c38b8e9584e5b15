#pragma once
// Decides which local changes the sync engine must not see: the user's filter rules (stored
// in file_ignore, built-in rules when it is empty), and the temporary list of paths the
// client itself is writing, which stay filtered 8 s after their release.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/DirectoryMonitor/FileAction.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"

class CThreadPoolManager;

enum ENUM_FILTER_TYPE {
    FILTER_PREFIX = 0,
    FILTER_EXTENSION = 1,
    FILTER_KEYWORD = 2,
    FILTER_FILE_NAME = 3,
    FILTER_FULL_PATH = 4,
    FILTER_FOLDER = 5,
};

// Rules by kind; within a kind in the order they were added.
typedef std::multimap<int, std::wstring> FilterRuleMap;

// The temporary list as the sync engine's runners use it: a path the client writes is held
// until its release.
class IChangeFilterTempList {
public:
    virtual ~IChangeFilterTempList() = default;
    virtual void pushBack_filter(const std::wstring& path) = 0;
    // With earlier the release counts as made 5 s ago.
    virtual void remove_filter(const std::wstring& path, bool earlier) = 0;
};

class ChangeFilterManager : public IChangeFilterTempList {
public:
    // A released path leaves the temporary list this long after its release.
    static constexpr std::int64_t kReleaseSeconds = 8;
    static constexpr std::int64_t kEarlierSeconds = 5;

    // The process-wide instance, made on first use with its expire thread and task pool.
    static ChangeFilterManager* GetInstance();

    // withWorkers false: no expire thread and no pool (tests drive ExpireTick, PostTask runs
    // the work at once). host: the path tests of the overlay state manager (see AttachHost).
    explicit ChangeFilterManager(bool withWorkers = true, IChangeIntakeHost* host = nullptr);
    ~ChangeFilterManager() override;
    ChangeFilterManager(const ChangeFilterManager&) = delete;
    // Ends the expire thread and the pool; afterwards nothing expires and posted work runs at once.
    // The process-wide instance is stopped this way before the process exits.
    void StopWorkers();
    ChangeFilterManager& operator=(const ChangeFilterManager&) = delete;

    // The host whose path tests the rules and FilterActions apply; the sync engine attaches its
    // own while it runs (nullptr detaches: no path is a cache, encrypted or no-permission path).
    void AttachHost(IChangeIntakeHost* host) { m_Host.Attach(host); }

    // Temporary list.
    void pushBack_filter(const std::wstring& path) override;
    // Releases a path; with earlier the release counts as made 5 s ago.
    void remove_filter(const std::wstring& path, bool earlier = false) override;
    bool IsInTempFilterList(const std::wstring& path);
    bool IsUnderTempFilter(const std::wstring& path);
    bool IsRemovedUnderTempFilter(const std::wstring& path);
    std::vector<std::wstring> GetTempFilterList();

    // Rules.
    bool IsMatchFilterRule(const std::wstring& path);
    // The rules, then the temporary list.
    bool IsFiltered(const std::wstring& path);
    // Removes the filtered actions; a rename between a filtered and an unfiltered name
    // becomes the add or removal of the unfiltered one.
    void FilterActions(FileActionList& actions);
    bool LoadFilterFromDb();
    bool SaveFilterToDb();
    void AddFilterRule(const std::wstring& keyword, int type);
    void ClearFilterRules();
    // Puts rules (kind, keyword) in place of all rules in one step: a reader sees the old or
    // the new rules, never a part. Keywords are lower-cased as AddFilterRule does.
    void ReplaceFilterRules(const std::vector<std::pair<int, std::wstring>>& rules);
    FilterRuleMap GetFilterRules();
    static void InitDefaultFilter(FilterRuleMap& rules);
    static std::wstring GetFilterTypeName(int type);

    // The space folders (the watched sync folders): folder rules test the components below
    // them.
    void SetSpaceFolders(const std::vector<std::wstring>& folders);

    // Task list: a finished download item (direction 0) releases its path.
    void OnItemFinished(int direction, const std::wstring& localPath);
    void PostTask(std::function<void()> work);

    // One pass of the expire thread.
    void ExpireTick();

private:
    bool MatchRuleLocked(int type, const std::wstring& keyword, const std::wstring& path,
                         const std::vector<std::wstring>& parentParts, const std::vector<std::wstring>& folderParts);
    // The lower-cased components of a normalised path below its space folder.
    std::vector<std::wstring> ComponentsBelowSpace(const std::wstring& normalized);
    bool FindCoveringEntry(const std::wstring& path, std::wstring& entry);
    void ExpireThread();

    std::shared_mutex m_RulesLock;
    FilterRuleMap m_FilterRules;
    std::vector<std::wstring> m_SpaceFolders;  // normalised, with a closing "/"; under m_RulesLock

    CIntakeHostLink m_Host;

    std::mutex m_ListLock;
    std::vector<std::wstring> m_TempFilterList;

    std::mutex m_ReleaseLock;
    std::map<std::wstring, std::int64_t> m_TempReleaseTimes;

    const bool m_WithWorkers;
    std::mutex m_PoolLock;
    std::unique_ptr<CThreadPoolManager> m_Pool;
    bool m_PoolStopped = false;  // under m_PoolLock
    std::mutex m_StopLock;
    std::condition_variable m_StopCv;
    bool m_Stop = false;
    std::thread m_ExpireThread;
};

// GetInstance()->pushBack_filter(path).
void AddChangeFilter(const std::wstring& path);

// Puts a path into the temporary list for the scope and always releases it, also when the
// write fails or throws; with releaseEarlier the release counts as made 5 s ago.
class CScopedChangeFilter {
public:
    // manager null: the process-wide list.
    explicit CScopedChangeFilter(const std::wstring& path, IChangeFilterTempList* manager = nullptr,
                                 bool releaseEarlier = false);
    ~CScopedChangeFilter();
    CScopedChangeFilter(const CScopedChangeFilter&) = delete;
    CScopedChangeFilter& operator=(const CScopedChangeFilter&) = delete;

private:
    std::wstring m_Path;
    IChangeFilterTempList* m_Manager;
    bool m_Earlier;
};
