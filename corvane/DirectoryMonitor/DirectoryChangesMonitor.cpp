/*
 * Takes raw watcher callbacks, boils them down to one parked action per path and hands settled
 * ones to the release callback. Callbacks build an action and pass it to QueueAction, which
 * filters it, merges it under m_Lock and then tells the host. A separate release thread runs
 * ReleaseTick, which takes actions out of the same map and calls back with the lock released.
 * m_LastChangeTime links both sides: queued changes push it forward, and a pass waits until it is
 * old enough. Lost watches skip this path and ask the host for a full round.
 */
#include "corvane/DirectoryMonitor/DirectoryChangesMonitor.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"
#include "platform/clock.h"
#include "platform/file_lease.h"
#include "platform/text.h"

namespace {

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsRenameKind(const CFileAction& a) { return a.m_Type == ACTION_RENAME || a.m_Type == ACTION_MOVE_FOLDER; }

// The path an action leaves in place: the new path of a rename, the path otherwise.
const std::wstring& KeyOf(const CFileAction& a) { return IsRenameKind(a) ? a.m_NewPath : a.m_Path; }

// An action that changed since it was parked may wait again; now - time > 2 s lets it go,
// and a time stamp in the future counts as old.
bool IsSettled(const CFileAction& a, std::int64_t now) {
    return a.m_Time > now || now - a.m_Time >= CDirectoryChangesMonitor::kQuietSeconds;
}

}  // namespace

CDirectoryChangesMonitor::CDirectoryChangesMonitor(ReleaseCallback releaseCallback, IChangeIntakeHost& host,
                                                   ChangeFilterManager& filter, std::uint32_t releaseTickMs,
                                                   Clock clock)
    : m_ReleaseCallback(std::move(releaseCallback)),
      m_Host(host),
      m_ChangeFilter(filter),
      m_ReleaseTickMs(releaseTickMs),
      m_Clock(std::move(clock)) {}

// Whole seconds, the fraction cut off: 2999 ms is second 2. The quiet and park limits are compared
// in these units.
std::int64_t CDirectoryChangesMonitor::NowSeconds() const {
    return (m_Clock ? m_Clock() : platform::WallTimeMs()) / 1000;
}

CDirectoryChangesMonitor::~CDirectoryChangesMonitor() {
    // The owner stops first; threads still running are ended here rather than left calling
    // into a monitor that is gone.
    if (m_ReleaseThread.joinable()) StopMonitor();
    // Needed even when no release thread ran. Members declared after m_Watcher are destroyed
    // before it, so handler calls must have ended by now.
    m_Watcher.StopAll();
}

int CDirectoryChangesMonitor::StartMonitor(const std::wstring& path) {
    LogTools::WriteLogA("CDirectoryChangesMonitor::StartMonitor()");
    m_MonitorPath = path;
    if (!(Tools::PathIsDirectoryW(m_MonitorPath) && PathExistsW(m_MonitorPath))) {
        LOG_CHECK_FAILED_A("m_MonitorPath.IsDirectory() && m_MonitorPath.FileExists()",
                           "CDirectoryChangesMonitor::StartMonitor Failed: MonitorPath Not Exist!");
        return 0;
    }
    // A second start while the thread runs adds neither thread nor watch; assigning over a
    // joinable std::thread would end the process.
    if (m_ReleaseThread.joinable()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_StopLock);
        m_Stop = false;
    }
    // The thread comes before the watch: if it can't be created, no watch is added and no actions
    // pile up without anyone to release them.
    try {
        m_ReleaseThread = std::thread([this] { ReleaseThread(); });
    } catch (const std::system_error& e) {
        LogTools::WriteLogA("CDirectoryChangesMonitor::StartMonitor: release thread not started: %s", e.what());
        return 0;
    }
    m_Watcher.AddWatch(m_MonitorPath, this);
    return 0;
}

// Stops the release thread first and the watch second, so changes arriving between the two are
// still parked but not released. The join waits for a running ReleaseTick, including its callback;
// calling this from the release callback would make the thread wait for itself.
int CDirectoryChangesMonitor::StopMonitor() {
    LogTools::WriteLogA("CDirectoryChangesMonitor::StopMonitor()");
    try {
        {
            // The flag changes under the lock so that the thread can't test it, miss the
            // notification and then sleep for a whole tick.
            std::lock_guard<std::mutex> lock(m_StopLock);
            m_Stop = true;
        }
        m_StopCv.notify_all();
        if (m_ReleaseThread.joinable()) m_ReleaseThread.join();
        {
            std::lock_guard<std::mutex> lock(m_StopLock);
            m_Stop = false;
        }
        m_Watcher.StopAll();
    } catch (...) {
    }
    return 0;
}

// Filters run in the order they were added, one action at a time, with m_FilterLock held. A filter
// must therefore not call AddActionFilter itself.
void CDirectoryChangesMonitor::AddActionFilter(ActionFilter filter) {
    if (!filter) return;
    std::lock_guard<std::mutex> lock(m_FilterLock);
    m_ActionFilters.push_back(std::move(filter));
}

// Compares the text from the last dot on, lower-cased: "Report.DOCX" gives ".docx" and matches. A
// path without a dot is no document.
bool CDirectoryChangesMonitor::IsOfficeDocument(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    const std::wstring ext = ToLowerW(path.substr(dot));
    static const wchar_t* const kExtensions[] = {
        L".doc", L".dot", L".dotx", L".docm", L".docx", L".rtf", L".xls", L".xlsx", L".ppt", L".pptx",
        // OpenDocument: text, text template, spreadsheet, its template, presentation, its template.
        L".odt", L".ott", L".ods", L".ots", L".odp", L".otp"};
    for (const wchar_t* e : kExtensions) {
        if (ext == e) return true;
    }
    return false;
}

void CDirectoryChangesMonitor::DiscardShellFolderActions() { m_Host.DiscardShellFolderActions(); }

void CDirectoryChangesMonitor::On_FileAdded(const std::wstring& path) {
    QueueAction(std::make_shared<CFileAction>(ACTION_ADD, path));
}

void CDirectoryChangesMonitor::On_FileRemoved(const std::wstring& path) {
    QueueAction(std::make_shared<CFileAction>(ACTION_REMOVE, path));
}

void CDirectoryChangesMonitor::On_FileModified(const std::wstring& path) {
    QueueAction(std::make_shared<CFileAction>(ACTION_MODIFY, path));
}

void CDirectoryChangesMonitor::On_FileRenamed(const std::wstring& oldPath, const std::wstring& newPath) {
    // An office application saves by writing a temporary file and renaming it over the document.
    const std::wstring tail = oldPath.size() > 5 ? oldPath.substr(oldPath.size() - 5) : oldPath;
    // The last five characters tell a temporary name from a real one. "/d/1A2B3C4D" ends in
    // "B3C4D", has no dot there and becomes a modify of the document; "/d/a.docx" ends in ".docx"
    // and stays a rename.
    if (IsOfficeDocument(newPath) && (EndsWith(oldPath, L".tmp") || tail.find(L'.') == std::wstring::npos)) {
        QueueAction(std::make_shared<CFileAction>(ACTION_MODIFY, newPath));
        return;
    }
    QueueAction(std::make_shared<CFileAction>(ACTION_RENAME, oldPath, newPath));
}

void CDirectoryChangesMonitor::On_ReadError(std::uint32_t error, const std::wstring& folder) {
    LogTools::WriteLogW(L"CDirectoryChangesMonitor::On_ReadError:err=%u, path=%ls", error, folder.c_str());
    // Changes may be lost: the whole folder is compared again.
    m_WatchLost.store(true);
    m_Host.RequestFullRound(m_MonitorPath);
}

void CDirectoryChangesMonitor::On_WatchStarted(std::uint32_t error, const std::wstring& folder) {
    LogTools::WriteLogW(L"CDirectoryChangesMonitor::On_WatchStarted:err=%d, path=%ls", static_cast<int>(error),
                        folder.c_str());
    // A restored watch: what changed while it was gone is found by another full comparison.
    if (error == 0 && m_WatchLost.exchange(false)) m_Host.RequestFullRound(m_MonitorPath);
}

// Runs on the calling thread. Each step may end the action's way: a filter empties the list, a
// folder modify only moves the quiet time, a removal under the temporary filter is dropped, and a
// root rename goes to the host instead. What remains is merged and reported.
void CDirectoryChangesMonitor::QueueAction(const FileActionPtr& incoming) {
    const std::int64_t now = NowSeconds();
    incoming->m_Time = now;
    incoming->m_Path = GetSingleSlashPath(incoming->m_Path);
    if (IsRenameKind(*incoming)) incoming->m_NewPath = GetSingleSlashPath(incoming->m_NewPath);

    FileActionPtr action = incoming;
    {
        FileActionList one{action};
        std::lock_guard<std::mutex> lock(m_FilterLock);
        for (auto& filter : m_ActionFilters) {
            filter(one);
            if (one.empty()) return;
        }
        // A filter may have put another action in the list, so the checks below read this one and
        // not the incoming one.
        action = one.front();
    }
    // A modified folder is not parked as an action of its own, but it still restarts the quiet
    // time.
    if (action->m_Type == ACTION_MODIFY && Tools::PathIsDirectoryW(action->m_Path)) {
        m_LastChangeTime.store(now);
        return;
    }
    if (action->m_Type == ACTION_REMOVE && m_ChangeFilter.IsRemovedUnderTempFilter(action->m_Path))
        return;
    if (action->m_Type == ACTION_RENAME && NotifyIfRootRenamed(*action)) return;
    {
        // The lock covers the merge alone; the host is called after it is released, so a host that
        // calls PendingCount doesn't deadlock.
        std::lock_guard<std::mutex> lock(m_Lock);
        MergeLocked(action, now);
    }
    // This and the host notice follow even when the merge cancelled the action, as with an add and
    // a remove of one path.
    m_LastChangeTime.store(now);
    m_Host.NotifyLocalChange();
    if (action->m_Type == ACTION_ADD || action->m_Type == ACTION_MODIFY) {
        m_Host.AddSyncingPath(action->m_Path);
    } else if (action->m_Type == ACTION_RENAME) {
        m_Host.AddSyncingPath(action->m_NewPath);
    }
}

// Parks under the path the action leaves in place and replaces what was parked there. The overall
// wait is counted from the moment the map stops being empty, so later arrivals don't extend it.
void CDirectoryChangesMonitor::ParkLocked(const FileActionPtr& action, std::int64_t now) {
    action->m_Time = now;
    if (m_PendingActions.empty()) m_ParkedSince = now;
    m_PendingActions[PathKey(KeyOf(*action))] = action;
}

// Keeps one action per key, describing the net change since the last release. Add then remove
// leaves nothing, remove then add becomes a modify, and renames a to b and b to c become a to c.
// Cases that return have updated the map themselves; those that break park the action at the end.
void CDirectoryChangesMonitor::MergeLocked(const FileActionPtr& action, std::int64_t now) {
    auto parkedAt = [this](const std::wstring& path) -> FileActionPtr {
        auto it = m_PendingActions.find(PathKey(path));
        return it == m_PendingActions.end() ? FileActionPtr() : it->second;
    };
    FileActionPtr parked = parkedAt(KeyOf(*action));
    switch (action->m_Type) {
        case ACTION_MODIFY:
            // The add or rename already makes the path synced; only its time moves.
            if (parked && (parked->m_Type == ACTION_ADD || IsRenameKind(*parked))) {
                parked->m_Time = now;
                return;
            }
            break;
        case ACTION_ADD:
            // Deleted and made again: the path's content changed.
            if (parked && (parked->m_Type == ACTION_REMOVE || parked->m_Type == ACTION_MODIFY)) {
                action->m_Type = ACTION_MODIFY;
            }
            break;
        case ACTION_REMOVE:
            if (parked && parked->m_Type == ACTION_ADD) {
                // Made and removed again before anyone saw it.
                m_PendingActions.erase(PathKey(action->m_Path));
                return;
            }
            // The rename a to b is parked under b. Removing b erases that entry and turns the
            // removal into one of a, the name known before the rename, so ParkLocked files it
            // under a.
            if (parked && IsRenameKind(*parked)) {
                // Renamed, then removed: the item is gone from its first path.
                m_PendingActions.erase(PathKey(action->m_Path));
                FileActionPtr atOld = parkedAt(parked->m_Path);
                if (atOld) {
                    // Something new took the old path meanwhile.
                    if (atOld->m_Type == ACTION_ADD) atOld->m_Type = ACTION_MODIFY;
                    atOld->m_Time = now;
                    return;
                }
                action->m_Path = parked->m_Path;
            }
            break;
        case ACTION_RENAME:
        case ACTION_MOVE_FOLDER: {
            FileActionPtr fromOld = parkedAt(action->m_Path);
            // The entry is erased under its old key before its path changes; the other way round
            // it would stay in the map under a stale key.
            if (fromOld && fromOld->m_Type == ACTION_ADD) {
                // A new item renamed before release: one add of its last path.
                m_PendingActions.erase(PathKey(action->m_Path));
                fromOld->m_Path = action->m_NewPath;
                ParkLocked(fromOld, now);
                return;
            }
            // Two renames become one from the first path to the last. If the last equals the
            // first, as in a to b to a, nothing is parked.
            if (fromOld && IsRenameKind(*fromOld)) {
                m_PendingActions.erase(PathKey(action->m_Path));
                if (fromOld->m_Path == action->m_NewPath) return;  // renamed back
                fromOld->m_NewPath = action->m_NewPath;
                ParkLocked(fromOld, now);
                return;
            }
            if (fromOld && fromOld->m_Type == ACTION_MODIFY) m_PendingActions.erase(PathKey(action->m_Path));
            break;
        }
    }
    ParkLocked(action, now);
}

// Checks direct children of the shared space folder: with "/s", renaming "/s/a" is reported to the
// host and not parked, while "/s/a/x" takes the normal path. An empty shared folder turns the
// check off.
bool CDirectoryChangesMonitor::NotifyIfRootRenamed(const CFileAction& action) {
    const std::wstring shared = m_Host.SharedSpaceFolder();
    if (shared.empty()) return false;
    if (!PathKey::Equals(GetParentPath(action.m_Path), shared)) return false;
    LogTools::WriteLogW(L"共享空间根目录被重命名:【%ls】到【%ls】", action.m_Path.c_str(), action.m_NewPath.c_str());
    m_Host.NotifyRootRenamed(action.m_Path, action.m_NewPath);
    return true;
}

std::size_t CDirectoryChangesMonitor::PendingCount() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_PendingActions.size();
}

// One pass: decide under the lock whether to release, move the settled actions out, call back
// unlocked, then record the count for the next pass.
void CDirectoryChangesMonitor::ReleaseTick() {
    const std::int64_t now = NowSeconds();
    FileActionList batch;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const std::size_t current = m_PendingActions.size();
        const std::int64_t last = m_LastChangeTime.load();
        // Quiet needs an unchanged count since the last pass as well as 3 s without a change. With
        // ticks every 2 s, a file added at second 0 waits at 2 and can leave at 4.
        const bool quiet = current != 0 && current == m_PreviousCount && last <= now && now - last >= kQuietSeconds;
        // Under steady changes this opens a pass after 10 s, yet IsSettled still holds back
        // actions younger than 3 s. If the clock was set back, the start lies in the future and
        // the pass opens at once.
        const bool overdue = current != 0 && (m_ParkedSince > now || now - m_ParkedSince >= kMaxParkSeconds);
        if (quiet || overdue) {
            for (auto it = m_PendingActions.begin(); it != m_PendingActions.end();) {
                CFileAction& a = *it->second;
                if (!IsSettled(a, now)) {
                    ++it;
                    continue;
                }
                // A writer still holds the file: it waits, and so does the folder's quiet time.
                if (platform::IsFileOpenForWriting(platform::WideToUtf8(KeyOf(a)))) {
                    // A rename keeps its time stamp and is simply tried again in the next pass;
                    // other kinds restart their own wait as well.
                    if (!IsRenameKind(a)) {
                        a.m_Time = now;
                        m_LastChangeTime.store(now);
                    }
                    ++it;
                    continue;
                }
                m_ReadyActions.push_back(it->second);
                it = m_PendingActions.erase(it);
            }
            batch.swap(m_ReadyActions);
            // Actions left behind get a new waiting period of up to 10 s.
            m_ParkedSince = now;
        }
    }
    // Called without m_Lock, so the watcher can go on parking changes while the receiver works
    // through the batch.
    if (m_ReleaseCallback && !batch.empty()) m_ReleaseCallback(batch);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_PreviousCount = m_PendingActions.size();
}

void CDirectoryChangesMonitor::ReleaseThread() {
    // The lowest priority the process may give itself; failures leave it as it is.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Actions parked before a restart count as already seen, so the first tick can release
        // them.
        m_PreviousCount = m_PendingActions.size();
    }
    std::unique_lock<std::mutex> lock(m_StopLock);
    for (;;) {
        m_StopCv.wait_for(lock, std::chrono::milliseconds(m_ReleaseTickMs), [this] { return m_Stop || m_TickNow; });
        if (m_Stop) return;
        // Cleared before the step, so a ClockAdvanced during ReleaseTick leads to another step
        // straight after it.
        m_TickNow = false;
        // Released during the step so that StopMonitor and ClockAdvanced can set their flags
        // without waiting for the callback.
        lock.unlock();
        ReleaseTick();
        lock.lock();
    }
}

// The flag keeps the request while the thread is busy; a notification alone would be lost then.
void CDirectoryChangesMonitor::ClockAdvanced() {
    {
        std::lock_guard<std::mutex> lock(m_StopLock);
        m_TickNow = true;
    }
    m_StopCv.notify_all();
}
