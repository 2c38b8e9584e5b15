#pragma once
// Watches one sync folder tree and hands its changes on in settled batches: each change
// becomes a CFileAction with a "/" path, passes the action filters, is merged with what is
// parked for the same path and parked; a release pass hands the parked actions to the release
// callback once the folder has been quiet for 3 s and their writers have closed the files.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PathKey.h"
#include "corvane/DirectoryMonitor/DirectoryChangeWatcher.h"
#include "corvane/DirectoryMonitor/FileAction.h"

class ChangeFilterManager;
class IChangeIntakeHost;

class CDirectoryChangesMonitor : public CDirectoryChangeHandler {
public:
    typedef std::function<void(FileActionList&)> ReleaseCallback;
    typedef std::function<void(FileActionList&)> ActionFilter;
    // Wall-clock milliseconds of the settle timer.
    typedef std::function<std::int64_t()> Clock;

    // Quiet time before a release pass, and the age an action needs to leave.
    static constexpr std::int64_t kQuietSeconds = 3;
    // Parked actions wait at most this long for a quiet folder: then the paths that are quiet
    // themselves leave anyway, so that one busy file does not hold every other change.
    static constexpr std::int64_t kMaxParkSeconds = 10;
    static constexpr std::uint32_t kReleaseTickMs = 2000;

    // host: where changes and lost watches are reported; filter: the client's own writes, whose
    // removals are not changes. Both outlive the monitor. clock: the settle timer's clock
    // (empty: the process clock); a test clock calls ClockAdvanced when it moves.
    CDirectoryChangesMonitor(ReleaseCallback releaseCallback, IChangeIntakeHost& host, ChangeFilterManager& filter,
                             std::uint32_t releaseTickMs = kReleaseTickMs, Clock clock = Clock());
    ~CDirectoryChangesMonitor() override;
    CDirectoryChangesMonitor(const CDirectoryChangesMonitor&) = delete;
    CDirectoryChangesMonitor& operator=(const CDirectoryChangesMonitor&) = delete;

    // Starts the release thread and the watch of an existing folder; 0 in every case.
    int StartMonitor(const std::wstring& path);
    // Ends the release thread and the watch; parked actions stay parked. 0.
    int StopMonitor();
    // Appends a filter; an empty one is ignored.
    void AddActionFilter(ActionFilter filter);

    // True for office document extensions (A-Z case ignored).
    static bool IsOfficeDocument(const std::wstring& path);
    // Asks the shell extension for its recorded folder actions and drops them.
    void DiscardShellFolderActions();

    // One step of the release thread: a release pass when the folder has settled. The thread
    // runs it every tick; tests call it with a test clock.
    void ReleaseTick();
    // The settle clock moved: the release thread takes its step now rather than at its tick.
    void ClockAdvanced();
    std::size_t PendingCount();
    const std::wstring& GetMonitorPath() const { return m_MonitorPath; }
    // The watcher below (figures, tests).
    CDirectoryChangeWatcher& Watcher() { return m_Watcher; }

    void On_FileAdded(const std::wstring& path) override;
    void On_FileRemoved(const std::wstring& path) override;
    void On_FileRenamed(const std::wstring& oldPath, const std::wstring& newPath) override;
    void On_FileModified(const std::wstring& path) override;
    void On_ReadError(std::uint32_t error, const std::wstring& folder) override;
    void On_WatchStarted(std::uint32_t error, const std::wstring& folder) override;

private:
    // Parked actions by the key of the path they leave in place.
    typedef std::map<PathKey, FileActionPtr> ActionMap;

    void QueueAction(const FileActionPtr& action);
    // Folds the action into m_PendingActions (monitor lock held).
    void MergeLocked(const FileActionPtr& action, std::int64_t now);
    void ParkLocked(const FileActionPtr& action, std::int64_t now);
    bool NotifyIfRootRenamed(const CFileAction& action);
    void ReleaseThread();
    std::int64_t NowSeconds() const;

    std::wstring m_MonitorPath;
    CDirectoryChangeWatcher m_Watcher;

    std::mutex m_Lock;  // m_PendingActions, m_ReadyActions, m_ParkedSince
    ActionMap m_PendingActions;
    FileActionList m_ReadyActions;
    std::int64_t m_ParkedSince = 0;
    std::atomic<std::int64_t> m_LastChangeTime{0};
    std::size_t m_PreviousCount = static_cast<std::size_t>(-1);

    std::mutex m_FilterLock;
    std::vector<ActionFilter> m_ActionFilters;

    ReleaseCallback m_ReleaseCallback;
    IChangeIntakeHost& m_Host;
    ChangeFilterManager& m_ChangeFilter;
    std::uint32_t m_ReleaseTickMs;
    Clock m_Clock;

    std::mutex m_StopLock;  // m_Stop, m_TickNow
    std::condition_variable m_StopCv;
    bool m_Stop = false;
    bool m_TickNow = false;
    std::thread m_ReleaseThread;
    std::atomic<bool> m_WatchLost{false};
};
