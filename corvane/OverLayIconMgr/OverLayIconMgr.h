#pragma once
// Overlay state of the items of the sync directory, as the shell extension asks for it: three
// sets of paths that the sync engine marks while it works (syncing, paused, failed), fixed
// rules for paths that are never synced, and the last synchronised state in the account
// database. Asks the file manager to redraw open folders of the sync directory when the sets
// change.
//
// Set members and compared paths are keys only ("overlay form": the text of the path's
// PathKey, A-Z folded, one "/" per run of separators, no closing "/"); file-system tests use
// the paths as given.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CThreadPoolManager;

// The answer of GetFileState: exactly one of the state bits, with OVERLAY_VALID unless the item
// is excluded.
typedef std::uint32_t OverlayFileState;
enum : std::uint32_t {
    OVERLAY_VALID = 0x1,
    OVERLAY_SYNCING = 0x2,
    OVERLAY_SYNCED = 0x4,
    OVERLAY_EXCLUDED = 0x10,
    OVERLAY_PAUSED = 0x40,
    OVERLAY_FAILED = 0x80,
    OVERLAY_CONFLICT = 0x100,  // known to the extension; never answered here
};

// What the manager needs of later layers; the program installs them when the sync engine
// starts. Without them nothing is synced on the database test, no filter rule other than the
// change filter's own matches, and no window is redrawn.
struct OverlayHost {
    // The runner context's root look-ups, given overlay-form local paths: the key of the root
    // containing the path, the snapshot table of a root key, and the path below the folder
    // that holds the root (beginning with "/"). Empty when no root contains the path.
    std::function<std::string(const std::wstring& local_path)> table_name_by_local_path;
    std::function<std::string(const std::string& root_key)> table_name;
    std::function<std::wstring(const std::wstring& local_path)> root_relative_path;
    // The change filter's rules, given the path as it came; unset: the process-wide
    // ChangeFilterManager.
    std::function<bool(const std::wstring& path)> match_filter_rule;
    // Location URLs ("file:///...") of the open file-manager windows. Called while the
    // manager's sets may be locked: it must not call back into the manager.
    std::function<std::vector<std::wstring>()> folder_window_urls;
};

class OverLayIconMgr {
public:
    // The process-wide manager, made on first use with its worker thread and pool; it lives to
    // the end of the process.
    static OverLayIconMgr* GetInstance();

    // withWorkers false: no worker thread and no pool (tests call WorkerTick; removals after
    // finished items run at once).
    explicit OverLayIconMgr(bool withWorkers = true);
    ~OverLayIconMgr();
    OverLayIconMgr(const OverLayIconMgr&) = delete;
    // Ends the worker thread and the pool; afterwards removals run at once. The process-wide
    // manager is stopped this way before the process exits.
    void StopWorkers();
    OverLayIconMgr& operator=(const OverLayIconMgr&) = delete;

    void SetHost(const OverlayHost& host);

    // The state of one item; always 0. folder: the item is a folder.
    int GetFileState(const std::wstring& path, bool folder, OverlayFileState& state);

    // A local change arrived: the path leaves the failed set and is syncing.
    void AddSyncingPath(const std::wstring& path);
    // A round's tasks were queued.
    void AddSyncingPaths(const std::vector<std::wstring>& paths);
    void AddFailedPath(const std::wstring& path);
    // Unmarks a finished item, unless it is an existing folder with syncing items below it.
    void RemoveSyncingPath(const std::wstring& path);
    // A cancelled sync: the syncing set becomes the paused set.
    void MoveSyncingToPaused();
    // A root's sync starts: the paused set becomes the syncing set.
    void MovePausedToSyncing();
    // Empties the three sets and redraws at once.
    void DelAllOverlapIconPathes();
    // Replaces the list of sync roots (their full local paths).
    void set_power_sync_lists(const std::vector<std::wstring>& roots);
    // Asks the file manager to redraw its open folders of the sync directory; without force
    // nothing happens while the extension queried states within the last 2 s.
    void RefreshAllSyncFolder(bool force);

    // The task list finished an item (direction 1 upload; state 3 failed): it leaves the
    // syncing set on the manager's pool; a failed upload is marked failed at once.
    void OnItemFinished(int direction, int state, const std::wstring& local_path);

    // One pass of the worker: redraws when a set changed since the last pass.
    void WorkerTick();

    // Path rules that need no instance.
    static bool IsInCacheFolder(const std::wstring& path);
    static bool IsAesDownFile(const std::wstring& path);
    static bool IsAesUpFile(const std::wstring& path);
    static bool IsNoPermissionPath(const std::wstring& path);
    static bool IsDesktopIni(const std::wstring& path);

    // The key of a path.
    static std::wstring ToOverlayForm(const std::wstring& path);

    static constexpr std::uint32_t kWorkerPeriodMs = 2000;
    static constexpr std::int64_t kQuietSeconds = 2;

private:
    std::shared_ptr<const OverlayHost> Host() const;
    bool IsForbiddenPath(const std::wstring& path, const std::wstring& key) const;
    bool IsFailedPath(const std::wstring& path, const std::wstring& key) const;
    bool IsPausedPath(const std::wstring& key) const;
    bool IsSyncingPath(const std::wstring& key) const;
    bool IsSyncingFolder(const std::wstring& key) const;
    bool IsSyncedPath(const std::wstring& key) const;
    void WorkerThread();

    mutable std::mutex m_hostLock;
    std::shared_ptr<const OverlayHost> m_host;

    mutable std::shared_mutex m_lock;
    std::set<std::wstring> m_syncing;
    std::set<std::wstring> m_paused;
    std::set<std::wstring> m_failed;
    bool m_dirty = false;

    std::atomic<std::int64_t> m_lastQuerySeconds{0};

    const bool m_withWorkers;
    std::unique_ptr<CThreadPoolManager> m_pool;
    std::atomic<bool> m_poolStopped{false};
    std::mutex m_stopLock;
    std::condition_variable m_stopCv;
    bool m_stop = false;
    std::thread m_worker;
};
