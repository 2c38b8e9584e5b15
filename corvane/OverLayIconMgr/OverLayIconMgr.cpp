/*
 * Answers which overlay icon an item of the sync directory gets, and asks the file manager to
 * redraw when that answer may have changed. The sync engine marks paths in the syncing, paused and
 * failed sets; GetFileState turns a path into its key and tests the fixed rules, then these sets,
 * then the database snapshot. Single marks and removals set m_dirty for the worker thread to pick
 * up, while bulk changes redraw directly. m_lock guards the sets and m_dirty, m_hostLock the
 * installed callbacks, m_stopLock the stop flag, and g_rootsLock the root list. Redraw requests
 * and database look-ups run with none of these locks held.
 */
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"

#include <exception>

#include "common/LogTools.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "common/Tools.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "platform/clock.h"
#include "platform/process_workers.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/GLobalData.h"

namespace {

const wchar_t kNoPermissionSuffix[] = L"_nopermission";
// Characters of kNoPermissionSuffix without its closing null; change both together.
constexpr std::size_t kNoPermissionSuffixLength = 13;

// Full local paths of the sync roots, in overlay form.
std::shared_mutex g_rootsLock;
// Guarded by g_rootsLock. It lives outside the class because the static IsNoPermissionPath reads
// it, so every manager instance shares one list.
std::vector<std::wstring> g_roots;

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
    // The size test comes first: without it a shorter text would make the unsigned subtraction
    // wrap round and compare throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::wstring FileNameOf(const std::wstring& key) {
    const std::size_t slash = key.rfind(L'/');
    return slash == std::wstring::npos ? key : key.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a key without a slash gives the empty text.
std::wstring ParentOf(const std::wstring& key) {
    const std::size_t slash = key.rfind(L'/');
    if (slash == std::wstring::npos) return std::wstring();
    return slash == 0 ? std::wstring(L"/") : key.substr(0, slash);
}

// Only the last extension goes, and a leading dot does not count as one: "a.tar.gz" gives "a.tar",
// ".profile" stays whole.
std::wstring StemOf(const std::wstring& key) {
    const std::wstring name = FileNameOf(key);
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
}

// Some member of the ordered set lies below key: members below a folder sort right behind
// key + "/".
bool AnyMemberBelow(const std::set<std::wstring>& members, const std::wstring& key) {
    if (key.empty()) return false;
    const std::wstring prefix = key.back() == L'/' ? key : key + L"/";
    // The closing slash in the prefix matters. With members "/a/b", "/a/b.txt" and "/a/b/c", a
    // search for "/a/b/" skips the first two, since "." sorts before "/", and lands on "/a/b/c".
    // One look-up is enough, because if the first candidate is not below key, no later one is.
    auto it = members.lower_bound(prefix);
    return it != members.end() && PathKey::Under(key, *it);
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// File URLs carry UTF-8 bytes percent-encoded; a malformed escape stays as it is.
std::wstring PercentDecode(const std::wstring& text) {
    // Bytes are collected first and decoded together at the end, because one character may be
    // spread over several escapes and a single byte of it is not valid UTF-8 by itself.
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the last
            // of the three characters.
            bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            bytes += ToUtf8(std::wstring(1, text[i]));
        }
    }
    return FromUtf8(bytes);
}

std::int64_t NowSeconds() { return platform::WallTimeMs() / 1000; }

}  // namespace

OverLayIconMgr* OverLayIconMgr::GetInstance() {
    // Lives to the end of the process; its workers stop before static objects go.
    static OverLayIconMgr* instance = [] {
        auto* made = new OverLayIconMgr(true);
        // Registered once, together with the creation. The instance is never deleted, so its
        // destructor cannot be relied on to join the thread.
        platform::AddWorkerStop([made] { made->StopWorkers(); });
        return made;
    }();
    return instance;
}

OverLayIconMgr::OverLayIconMgr(bool withWorkers)
    : m_host(std::make_shared<OverlayHost>()), m_withWorkers(withWorkers) {
    if (!withWorkers) return;
    m_pool.reset(new CThreadPoolManager(1, LibraryPoolLogSwitches()));
    // Started last, when the pool and all members that the thread uses exist.
    m_worker = std::thread([this] { WorkerThread(); });
}

OverLayIconMgr::~OverLayIconMgr() { StopWorkers(); }

void OverLayIconMgr::StopWorkers() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        // Set under m_stopLock so that the worker cannot miss it between testing the flag and
        // going to sleep.
        m_stop = true;
    }
    m_stopCv.notify_all();
    if (m_worker.joinable()) m_worker.join();
    // Raised before the pool stops, so that OnItemFinished turns to direct removal instead of
    // queueing onto a stopping pool.
    m_poolStopped = true;
    if (m_pool) m_pool->StopAll();
}

void OverLayIconMgr::SetHost(const OverlayHost& host) {
    auto copy = std::make_shared<const OverlayHost>(host);
    std::lock_guard<std::mutex> guard(m_hostLock);
    // Replaces the whole host object instead of changing it in place. A caller that already took
    // the old one through Host() finishes with a consistent set of callbacks.
    m_host = copy;
}

std::shared_ptr<const OverlayHost> OverLayIconMgr::Host() const {
    std::lock_guard<std::mutex> guard(m_hostLock);
    return m_host;
}

std::wstring OverLayIconMgr::ToOverlayForm(const std::wstring& path) { return PathKey(path).text(); }

// The first matching rule wins: excluded, failed, paused, syncing, synced. A path that is both
// failed and syncing therefore answers failed. An item in no set that the snapshot does not know
// answers syncing, not an empty state.
int OverLayIconMgr::GetFileState(const std::wstring& path, bool folder, OverlayFileState& state) {
    const std::wstring key = ToOverlayForm(path);
    state = OVERLAY_VALID;
    if (IsForbiddenPath(path, key)) {
        // Assigned, not or-ed in, so an excluded item loses OVERLAY_VALID.
        state = OVERLAY_EXCLUDED;
    } else if (IsFailedPath(path, key)) {
        state |= OVERLAY_FAILED;
    } else if (IsPausedPath(key)) {
        state |= OVERLAY_PAUSED;
    } else if ((folder && IsSyncingFolder(key)) || IsSyncingPath(key) || !IsSyncedPath(key)) {
        state |= OVERLAY_SYNCING;
    } else {
        state |= OVERLAY_SYNCED;
    }
    // Starts the quiet period during which RefreshAllSyncFolder holds back unforced redraws.
    m_lastQuerySeconds.store(NowSeconds());
    return 0;
}

void OverLayIconMgr::AddSyncingPath(const std::wstring& path) {
    const std::wstring key = ToOverlayForm(path);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_failed.erase(key);
    m_syncing.insert(key);
    m_dirty = true;
}

void OverLayIconMgr::AddSyncingPaths(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> keys;
    keys.reserve(paths.size());
    // Keys are made before the lock is taken, which keeps the time that state queries are blocked
    // short.
    for (const auto& p : paths) keys.push_back(ToOverlayForm(p));
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Unlike AddSyncingPath, this leaves the failed set alone, so a path in both still answers
    // failed.
    m_syncing.insert(keys.begin(), keys.end());
    m_dirty = true;
}

void OverLayIconMgr::AddFailedPath(const std::wstring& path) {
    const std::wstring key = ToOverlayForm(path);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_failed.insert(key);
    m_dirty = true;
}

void OverLayIconMgr::RemoveSyncingPath(const std::wstring& path) {
    const std::wstring key = ToOverlayForm(path);
    // Must run before the exclusive lock below: IsSyncingFolder locks m_lock itself, and a
    // shared_mutex must not be locked twice by one thread. The disk test takes path, not key,
    // because the folded key may not name an existing item.
    if (Tools::PathIsDirectoryW(path) && IsSyncingFolder(key)) return;
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_syncing.erase(key);
    m_dirty = true;
}

void OverLayIconMgr::MoveSyncingToPaused() {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        // The former paused set lands in m_syncing and is cleared there, so older paused entries
        // are dropped, not merged.
        m_paused.swap(m_syncing);
        m_syncing.clear();
    }
    RefreshAllSyncFolder(false);
}

void OverLayIconMgr::MovePausedToSyncing() {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_syncing.swap(m_paused);
        m_paused.clear();
    }
    RefreshAllSyncFolder(false);
}

void OverLayIconMgr::DelAllOverlapIconPathes() {
    LogTools::WriteLogA("OverLayIconMgr::DelAllOverlapIconPathes调用");
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_syncing.clear();
        m_paused.clear();
        m_failed.clear();
    }
    // Outside the lock: the file manager asks for states while it redraws.
    RefreshAllSyncFolder(true);
    LogTools::WriteLogA("OverLayIconMgr::DelAllOverlapIconPathes调用结束");
}

void OverLayIconMgr::set_power_sync_lists(const std::vector<std::wstring>& roots) {
    LogTools::WriteLogA("OverLayIconMgr::set_power_sync_lists调用");
    std::vector<std::wstring> keys;
    keys.reserve(roots.size());
    for (const auto& r : roots) keys.push_back(ToOverlayForm(r));
    {
        std::unique_lock<std::shared_mutex> lock(g_rootsLock);
        // After the swap keys holds the old list, which is freed only once the lock is released.
        g_roots.swap(keys);
    }
    RefreshAllSyncFolder(false);
    LogTools::WriteLogA("OverLayIconMgr::set_power_sync_lists调用结束");
}

// Takes the open windows' URLs, turns each into a local folder and notifies for those at or below
// the sync root. Exceptions end here, because the worker thread also comes through this method and
// one leaving a thread function would end the process.
void OverLayIconMgr::RefreshAllSyncFolder(bool force) {
    try {
        const std::shared_ptr<const OverlayHost> host = Host();
        if (!host->folder_window_urls) return;
        const std::vector<std::wstring> urls = host->folder_window_urls();
        const std::wstring root = ToOverlayForm(RizoDaduCommonFunc::GetSyncDirs().root);
        static const std::wstring kFileScheme = L"file:///";
        for (const auto& url : urls) {
            if (url.size() < 9 || ToLowerW(url.substr(0, kFileScheme.size())) != kFileScheme) continue;
            // The scheme goes; the path keeps its leading "/".
            std::wstring folder = PercentDecode(url.substr(kFileScheme.size() - 1));
            if (Tools::PathIsDirectoryW(folder) && folder.back() != L'/') folder.push_back(L'/');
            // Ends the whole pass, not just this window. With the last query at second 100,
            // seconds 100 to 102 are quiet and 103 goes on.
            if (!force && NowSeconds() - m_lastQuerySeconds.load() <= kQuietSeconds) return;
            if (!PathKey::AtOrBelow(root, ToOverlayForm(folder))) continue;
            if (GLobalData::GetInstance().EnableDebugLog())
                LogTools::WriteLogA("OverLayIconMgr::RefreshAllSyncFolder通知刷新图标");
            SysHelp::NotifyShellPathChanged(folder);
        }
    } catch (const std::exception& e) {
        LogTools::WriteLogA("OverLayIconMgr::RefreshAllSyncFolder:%s", e.what());
    } catch (...) {
        LogTools::WriteLogA("OverLayIconMgr::RefreshAllSyncFolder:未知异常，%s", LogTools::GetLastErrorTextA().c_str());
    }
}

void OverLayIconMgr::OnItemFinished(int direction, int state, const std::wstring& local_path) {
    if (m_pool && !m_poolStopped) {
        // The task holds a copy of the path, as the caller's string may be gone when it runs.
        CAsynCaller::AsyncRun(nullptr, m_pool.get(), [this, local_path] { RemoveSyncingPath(local_path); });
    } else {
        RemoveSyncingPath(local_path);
    }
    // Need not wait for the queued removal: GetFileState tests the failed set before the syncing
    // set.
    if (direction == 1 && state == 3) AddFailedPath(local_path);
}

void OverLayIconMgr::WorkerTick() {
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        // A shared lock is enough for the usual idle pass, so state queries are not held up.
        if (!m_dirty) return;
    }
    {
        // Cleared first: a change made while the file manager redraws asks for another pass.
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_dirty = false;
    }
    RefreshAllSyncFolder(false);
}

void OverLayIconMgr::WorkerThread() {
    std::unique_lock<std::mutex> guard(m_stopLock);
    while (!m_stop) {
        // The pass runs unlocked, so StopWorkers can set the flag during a redraw; the flag is
        // tested again before the next pass.
        guard.unlock();
        WorkerTick();
        guard.lock();
        m_stopCv.wait_for(guard, std::chrono::milliseconds(kWorkerPeriodMs), [this] { return m_stop; });
    }
}

bool OverLayIconMgr::IsInCacheFolder(const std::wstring& path) {
    const std::wstring cache = ToOverlayForm(RizoDaduCommonFunc::GetSyncDirs().cache);
    return PathKey::AtOrBelow(cache, ToOverlayForm(path));
}

bool OverLayIconMgr::IsAesDownFile(const std::wstring& path) { return EndsWith(ToOverlayForm(path), L".aesdown"); }

bool OverLayIconMgr::IsAesUpFile(const std::wstring& path) { return EndsWith(ToOverlayForm(path), L".aesup"); }

bool OverLayIconMgr::IsDesktopIni(const std::wstring& path) { return FileNameOf(ToOverlayForm(path)) == L"desktop.ini"; }

bool OverLayIconMgr::IsNoPermissionPath(const std::wstring& path) {
    const std::wstring key = ToOverlayForm(path);
    // Tests the item's own name without its extension, so "plan_nopermission.txt" matches.
    if (EndsWith(StemOf(key), kNoPermissionSuffix)) return true;
    const std::wstring shared = ToOverlayForm(RizoDaduCommonFunc::GetSyncDirs().public_dir);
    if (!shared.empty() && key == shared) return false;
    std::shared_lock<std::shared_mutex> lock(g_rootsLock);
    for (const auto& root : g_roots) {
        if (root == key) return false;
        if (!PathKey::Under(root, key)) continue;
        // The folders from the root folder down to the item's parent; the folders above the
        // root (the sync directory and its space folder) are not tested.
        const std::wstring above = ParentOf(root);
        std::vector<std::wstring> parts;
        // With root "/s/space/proj" and key "/s/space/proj/a_nopermission/b.txt", above is
        // "/s/space" and the text split is "/proj/a_nopermission". The second part matches, so the
        // item counts as without permission.
        SplitBySlashW(ParentOf(key).substr(above.size()), parts);
        for (const auto& part : parts) {
            // A folder named just like the suffix does not count here; something must stand before
            // it.
            if (part.size() > kNoPermissionSuffixLength && EndsWith(part, kNoPermissionSuffix)) return true;
        }
        return false;
    }
    // A path that lies in no known root counts as without permission, so GetFileState excludes it.
    // Until set_power_sync_lists has supplied roots, this holds for everything but the shared
    // folder itself.
    return true;
}

bool OverLayIconMgr::IsForbiddenPath(const std::wstring& path, const std::wstring& key) const {
    if (IsInCacheFolder(key) || IsDesktopIni(key) || IsAesDownFile(key) || IsAesUpFile(key) || IsNoPermissionPath(key))
        return true;
    const std::shared_ptr<const OverlayHost> host = Host();
    // An installed rule replaces the process-wide filter; the two are not combined.
    if (host->match_filter_rule) return host->match_filter_rule(path);
    return ChangeFilterManager::GetInstance()->IsMatchFilterRule(path);
}

bool OverLayIconMgr::IsFailedPath(const std::wstring& path, const std::wstring& key) const {
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        // With no failures the disk test below is skipped.
        if (m_failed.empty()) return false;
    }
    // Runs between two locks, so slow disk access does not block writers. The set may change
    // meanwhile, hence the fresh look-ups afterwards.
    if (Tools::PathIsDirectoryW(path)) {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (AnyMemberBelow(m_failed, key)) return true;
    }
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_failed.count(key) != 0;
}

bool OverLayIconMgr::IsPausedPath(const std::wstring& key) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    // A folder counts as paused as soon as one item below it is, without a disk test.
    return !m_paused.empty() && (m_paused.count(key) != 0 || AnyMemberBelow(m_paused, key));
}

bool OverLayIconMgr::IsSyncingPath(const std::wstring& key) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_syncing.count(key) != 0;
}

bool OverLayIconMgr::IsSyncingFolder(const std::wstring& key) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return AnyMemberBelow(m_syncing, key);
}

bool OverLayIconMgr::IsSyncedPath(const std::wstring& key) const {
    // A root folder of the shared space.
    const std::wstring shared = ToOverlayForm(RizoDaduCommonFunc::GetSyncDirs().public_dir);
    // The empty test is needed because ParentOf returns the empty text for a key without a slash,
    // which would otherwise equal an unset shared folder.
    if (!shared.empty() && ParentOf(key) == shared) return true;
    const std::shared_ptr<const OverlayHost> host = Host();
    // All three look-ups are needed to find the snapshot row. Without them the answer is false,
    // which GetFileState shows as syncing.
    if (!host->table_name_by_local_path || !host->table_name || !host->root_relative_path) return false;
    const std::string table = host->table_name(host->table_name_by_local_path(key));
    const std::wstring relative = host->root_relative_path(key);
    if (table.empty() || relative.empty()) return false;
    TessaryError err;
    return count_snapshot_by_local_path(table, ToUtf8(relative), err) > 0;
}
