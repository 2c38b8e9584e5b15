// The sync manager's dispatch of one root's tasks, its account check, the removal of excluded
// folders, and the two intakes (local changes and pushes).
#include <boost/filesystem.hpp>

#include <algorithm>
#include <set>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/DirectoryChangesMonitor.h"
#include "corvane/NotifyCenter.h"
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/PushOperation/SioPushClient.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/EngineReport.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/TaskRunner/Runners/TaskDependencies.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::sync_repertory_manager;
namespace fs = boost::filesystem;

namespace {

// Brings a stored path into the form used for comparing: "D:\Box\" becomes "D:/Box". All closing
// slashes go, but a path of one "/" keeps it, so a non-empty path never turns into an empty one.
std::wstring SlashForm(std::wstring path) {
    std::replace(path.begin(), path.end(), L'\\', L'/');
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

// Both sides are lowered in copies, so the arguments keep their case for messages and logs.
bool SameNoCase(const std::wstring& a, const std::wstring& b) { return ToLowerW(a) == ToLowerW(b); }

// The instance can be null, so callers test the pointer before use; the push intake does so once,
// before it builds its seams.
sync_repertory_manager* Registry() { return sync_repertory_manager::instance(); }

}  // namespace

// Tells whether the signed-in account and the configured sync folder fit the stored sync paths.
// The account's home id, as decimal text, is the key of the row looked for. On a mismatch message
// receives one of two texts for the user: one for a wrong folder, one for an account without a
// usable row. On success message is left as it was.
bool SyncManager::CheckAccountMatchesDatabase(std::wstring& message) {
    const std::string key = UInt64ToStringA(CUserContext::GetInstance().getUserInfo().cage_home);
    // The registry's row takes precedence over the table's: the loop below fills row only when the
    // registry had none, so a local path held in memory decides even if the table has another.
    std::shared_ptr<sync_path> row = Registry() ? Registry()->find_repertory(key) : nullptr;
    TessaryError e;
    std::vector<sync_path> rows;
    const bool read = load_sync_paths(e, rows);
    bool found = false;
    for (const sync_path& r : rows) {
        if (r.xid == key) {
            found = true;
            if (!row) row = std::make_shared<sync_path>(r);
        }
    }
    // A registry row alone is not enough: the table must have been read and must hold the key too.
    // A failed read therefore ends in the account message at the bottom, not in the folder
    // message.
    if (read && found && row) {
        const std::wstring local = SlashForm(row->local_path);
        // The home root has to be the one named private_box and has to lie exactly at the
        // configured root directory. If either differs, the user is told the stored path, so that
        // the old folder can be set again.
        if (SameNoCase(row->name, L"private_box") &&
            PathKey::Equals(local, RizoDaduCommonFunc::GetSyncDirs().root)) {
            return true;
        }
        message = L"数据库中同步根目录与设置的目录不匹配,请更换同步目录或改回原来的路径\"" + local + L"\"后重新同步";
        return false;
    }
    message = L"账户信息与数据库中记录不匹配，请更换同步目录后重新同步";
    return false;
}

// The outcome is only logged or reported. Nothing is returned, so a caller cannot tell a failed
// reset from a good one.
void SyncManager::ResetSyncPathTableOpver() {
    TessaryError e;
    if (reset_sync_path_opver(e)) {
        LogTools::WriteLogA("Success to reset syncpath table op_ver");
    } else {
        SM_REPORT_W(e.message + L"Failed to reset syncpath table op_ver");
    }
}

// ---- excluded folders ----

void SyncManager::ClearRootExcludedItems(const std::wstring& name, const std::string& xidText) {
    LogTools::WriteLogA("清除【%s : %s】根中排除项", xidText.c_str(), ToUtf8(name).c_str());
    // Text that does not start with a number gives 0, which is treated as no root and ends the
    // call.
    const std::uint64_t xid = std::strtoull(xidText.c_str(), nullptr, 10);
    if (xid == 0) return;
    std::shared_ptr<const ExcludeFolderList> folders = m_excludedFolders->GetExcludeFolders(xid);
    std::map<std::uint64_t, ExcludeFolderList> one;
    // The list is copied out of the shared snapshot, so the job works on its own map. A root
    // without excluded folders leaves the map empty and no job is queued.
    if (folders && !folders->empty()) one[xid] = *folders;
    if (one.empty()) return;
    ClearExcludedFoldersAsync(one);
}

void SyncManager::ClearExcludedFoldersAsync(const std::map<std::uint64_t, ExcludeFolderList>& folders) {
    // The lambda holds a copy of the map, because the job may run after the caller's map is gone.
    // The folder items inside are shared pointers, so the copy still points to the same items.
    RunAsync(L"Asyn run clear excluded folder and sub items,clear db information!",
             [this, folders] { ClearExcludedFoldersWorker(folders); });
}

namespace {

// Removes what the last synchronised state holds below folder and keeps the rest: a file goes
// only when its row exists and the file still matches it; a folder only when it became empty.
// kept receives what stayed.
void RemoveSynchronised(const std::shared_ptr<CTaskRunnerContext>& context, const std::string& table,
                        const fs::path& folder, bool keepDesktopIni, bool isTop, std::vector<std::wstring>& kept) {
    boost::system::error_code ec;
    // Never through a link: an excluded folder that is a link (or lies behind one) is kept whole.
    if (isTop && FileHelper::entryUnder(CTaskRunnerContext::GetSyncDirectory(), folder.wstring()) !=
                     FileHelper::LocalEntry_Folder) {
        kept.push_back(folder.wstring());
        return;
    }
    std::vector<fs::path> entries;
    // The entries are collected before anything is deleted, so that removals do not disturb a
    // running directory iterator. A read error ends the listing early; entries not listed are not
    // touched, and they keep the folder from being empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& p : entries) {
        const std::wstring full = p.wstring();
        // symlink_status looks at the link itself. A link to a directory is therefore not entered;
        // it falls through to the file branch, fails the regular-file test there and lands in
        // kept.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (fs::is_directory(st)) {
            // Both flags are false below the top: a Desktop.ini further down is treated like any
            // other file, and subfolders may be removed once empty.
            RemoveSynchronised(context, table, p, false, false, kept);
            continue;
        }
        // This file is neither deleted nor added to kept, so it alone does not cause the notice
        // about unsynchronised content.
        if (keepDesktopIni && isTop && p.filename().wstring() == L"Desktop.ini") continue;
        CItemLocator locator;
        locator.root_key = table;
        locator.path = context->GetRootRelativePath(full);
        tessary::filesystem::xfile_ptr row = locator.path.empty() ? nullptr : context->QueryDBItem(&locator);
        // All conditions must hold before a file is deleted: a row was found, it describes a file,
        // the entry is a regular file now, and the content on disk still matches the row. A file
        // edited since the last sync fails the match and stays.
        if (row && row->type == 1 && fs::is_regular_file(st) && LocalFileMatchesRow(full, *row)) {
            fs::remove(p, ec);
            if (ec) {
                LogTools::WriteLogW(L"Remove Folder {%ls} failed.Reason:%ls", full.c_str(), FromUtf8(ec.message()).c_str());
                kept.push_back(full);
            }
        } else {
            kept.push_back(full);
        }
    }
    // With keepDesktopIni the top folder itself stays, even if empty. Otherwise it goes only when
    // nothing is left in it; one kept file deep down keeps its whole chain of parents.
    if (!isTop || !keepDesktopIni) {
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    }
}

}  // namespace

// Runs on the async pool. For each folder it first deletes the synchronised content, then reports
// what stayed, then drops the cache entry and the database records. The deletion has to come first
// because it looks up each file's row.
void SyncManager::ClearExcludedFoldersWorker(const std::map<std::uint64_t, ExcludeFolderList>& folders) {
    const std::shared_ptr<CTaskRunnerContext>& context = m_runnerContext;
    for (const auto& entry : folders) {
        const std::string table = UInt64ToStringA(entry.first);
        const std::wstring rootFolder = context->GetRootLocalPath(table);
        for (const std::shared_ptr<ExcludeFolder_Item>& folder : entry.second) {
            if (!folder) continue;
            const std::wstring inRoot = context->GetLocalPathByServerPath(table, folder->path);
            // A root without a local path, or a server path that cannot be placed in the root, is
            // skipped whole: neither files nor records are touched.
            if (rootFolder.empty() || inRoot.empty()) continue;
            // The root's folder is stored with its closing "/": joined paths are made single-slashed
            // so that the runner context can place them in the root.
            std::wstring full = rootFolder;
            AppendPath(full, inRoot);
            full = GetSingleSlashPath(GetGenericPath(full));
            std::wstring top = rootFolder;
            AppendPath(top, folder->name);
            const bool isTop = PathKey::Equals(full, GetGenericPath(top));
            const bool isPrivateBox = isTop && SameNoCase(folder->name, L"private_box");

            // Unsynchronised content is decided against the rows before they go.
            std::vector<std::wstring> kept;
            {
                // The block ends the filter's scope as soon as the deletions are done, before the
                // notice and the clean-up of the records.
                CScopedChangeFilter filter(full, m_filter);
                RemoveSynchronised(context, table, fs::path(full), isPrivateBox, true, kept);
            }
            if (!kept.empty()) {
                for (const std::wstring& k : kept) {
                    LogTools::WriteLogW(L"排除目录中的未同步内容保留在本地：%ls", k.c_str());
                }
                // One notice per folder, however many items stayed: it carries the folder, the
                // first kept path as an example and the count. The full list is only in the log.
                auto* args = new CNotifyArgs(NOTIFY_SHELL_BALLON_MSG);
                args->m_spPayload = std::make_shared<Backup_Detail_Data>(
                    full, kept.front(), L"排除的目录中有" + std::to_wstring(kept.size()) + L"项未同步的内容，已保留在本地");
                Post(args);
            }

            tessary::filesystem::xfile item;
            item.path = inRoot;
            item.name = folder->name;
            item.type = 0;
            // The cache entry goes before the database records, and a failure here is only logged:
            // the database step below still runs.
            if (!context->DelCacheItem(table, std::make_shared<tessary::filesystem::xfile>(item))) {
                LogTools::WriteLogW(L"Clear record server tree item failed for folder %ls", full.c_str());
            }
            TessaryError e;
            bool dbOk = false;
            if (isPrivateBox) {
                dbOk = clear_table(e, table);
                if (!dbOk) LogTools::WriteLogW(L"Clear DB Table record failed for folder %ls", full.c_str());
            } else if (isTop) {
                dbOk = remove_sync_path_by_xid(table, e);
                if (!dbOk) LogTools::WriteLogW(L"Delete DB record failed for folder %ls", full.c_str());
            } else {
                dbOk = context->DelDBFolderTree(table, std::make_shared<tessary::filesystem::xfile>(item));
                if (!dbOk) LogTools::WriteLogW(L"Delete DB record failed for folder %ls", full.c_str());
            }
        }
    }
}

// ---- local-change intake ----

bool IsDeeperAction(const FileActionPtr& a, const FileActionPtr& b) {
    const auto da = std::count(a->m_Path.begin(), a->m_Path.end(), L'/');
    const auto db = std::count(b->m_Path.begin(), b->m_Path.end(), L'/');
    if (da != db) return da > db;
    return a->m_Path > b->m_Path;
}

void IntegrateChanges(FileActionList& actions, const std::vector<std::wstring>& spaceFolders,
                      const std::function<bool(const std::wstring& folder)>& knownFolder) {
    // The loop below relies on this order. Everything below a folder is handled before the
    // folder's own action, so when that action takes the folder out of complete, no later child
    // can put it back.
    std::sort(actions.begin(), actions.end(), IsDeeperAction);
    auto isSpace = [&](const std::wstring& folder) {
        return std::any_of(spaceFolders.begin(), spaceFolders.end(),
                           [&](const std::wstring& space) { return PathKey::Equals(space, folder); });
    };
    std::set<std::wstring> complete;
    for (const FileActionPtr& a : actions) {
        if (!a || a->m_Type != ACTION_ADD) continue;
        // The batch has its own action for this folder, so the entry a deeper child caused is
        // dropped; otherwise the folder would be added twice.
        complete.erase(a->m_Path);
        const std::wstring parent = GetParentPath(a->m_Path);
        // A parent already in complete had its own parents walked when it was inserted, so there
        // is no need to climb again.
        if (isSpace(parent) || complete.count(parent)) continue;
        std::wstring cur = parent;
        // Climbs from the parent until a folder is known. With root known and an add of
        // root/a/b/f.txt, it inserts root/a/b, then root/a, and stops at root.
        while (!knownFolder(cur)) {
            const std::wstring up = GetParentPath(cur);
            // The top of the path was reached without meeting a known folder or a space folder.
            // The climb ends here, but folders inserted on the way stay in the set.
            if (up.empty() || up == cur) {
                LogTools::WriteErrorReportW(L"Error:FilePath::getAbsoluteParentPathW返回空,输入路径" + cur, "SyncManager",
                                            "IntegrateChanges", __LINE__);
                break;
            }
            // A folder directly in a space folder is a root folder. The test stands before the
            // insert, so no add action is made up for it.
            if (isSpace(up)) break;
            complete.insert(cur);
            cur = up;
        }
    }
    // The set is sorted by path, so a parent comes before its children here. These actions go
    // behind the sorted ones, and the list as a whole is no longer deepest first.
    for (const std::wstring& path : complete) {
        LogTools::WriteLogW(L"补齐添加目录:【%ls】", path.c_str());
        auto action = std::make_shared<CFileAction>(ACTION_ADD, path);
        actions.push_back(action);
    }
}

// Hands a batch from the monitors to a detached thread and returns at once, so the caller does not
// wait for the lookups and root requests.
void SyncManager::FileChangeNotifyHandle(const FileActionList& actions, bool isSharedSpace) {
    if (m_isStopping) {
        LogTools::WriteErrorReportA("Exit FileChangeProThread ,because m_isStopping is true", "SyncManager",
                                    "SyncManager::FileChangeNotifyHandle", __LINE__);
        return;
    }
    LogTools::WriteTypeLogA(LOG_TYPE_LOCAL_CHANGE, "SyncManager::FileChangeNotifyHandle调用,输入vList.size()==%d",
                            static_cast<int>(actions.size()));
    // The token is taken before the thread starts, so there is no moment at which the batch is on
    // its way but not counted. The lambda's copy keeps the count up until the thread is through.
    std::shared_ptr<void> batch = EnterActivity(&SyncManager::m_batchThreads);
    std::thread([this, actions, isSharedSpace, batch] { FileChangeProThread(actions, isSharedSpace); }).detach();
    LogTools::WriteTypeLogA(LOG_TYPE_LOCAL_CHANGE, "SyncManager::FileChangeNotifyHandle调用结束");
}

void SyncManager::FileChangeProThread(FileActionList actions, bool /*isSharedSpace*/) {
    // Tested again because a stop may have begun between the hand-over and the start of this
    // thread.
    if (m_isStopping) {
        LogTools::WriteErrorReportA("Exit FileChangeProThread ,because m_isStopping is true", "SyncManager",
                                    "SyncManager::FileChangeProThread", __LINE__);
        return;
    }
    DiscardShellFolderActions();
    const std::vector<std::wstring> spaces = SpaceFoldersLower();
    const std::shared_ptr<CTaskRunnerContext>& context = m_runnerContext;
    // A folder counts as known when its root can be told and the root's cached tree holds it. A
    // folder in no root is unknown, so the climb goes on towards the space folder.
    IntegrateChanges(actions, spaces, [&](const std::wstring& folder) {
        CItemLocator locator;
        locator.root_key = context->GetTableNameByLocalPath(folder);
        if (locator.root_key.empty()) return false;
        locator.path = context->GetRootRelativePath(folder);
        return static_cast<bool>(context->GetCacheItem(&locator));
    });
    LogTools::WriteTypeLogA(LOG_TYPE_LOCAL_CHANGE, "SyncManager::FileChangeProThread Async process run , input vList.size()==%d",
                            static_cast<int>(actions.size()));

    auto inSpaceDirectly = [&](const std::wstring& path) {
        // Actions without a new path pass an empty one here; it must not count as a change of a
        // root folder.
        if (path.empty()) return false;
        const std::wstring parent = GetParentPath(path);
        return std::any_of(spaces.begin(), spaces.end(),
                           [&](const std::wstring& space) { return PathKey::Equals(space, parent); });
    };
    std::set<std::string> changed;
    bool rootFolderChanged = false;
    for (const FileActionPtr& a : actions) {
        if (!a) continue;
        LogTools::WriteZOzadaLogW(a->GetLogInfo(), LogTools::LEVEL_TRACE, LOG_TYPE_LOCAL_CHANGE);
        // A root folder itself (added, removed or renamed in a space folder) changes the root
        // list: a full round rebuilds it, whatever else the batch holds.
        if (inSpaceDirectly(a->m_Path) || inSpaceDirectly(a->m_NewPath)) {
            if (a->m_Type != ACTION_MODIFY) rootFolderChanged = true;
        }
        const std::string key = context->GetTableNameByLocalPath(a->m_Path);
        // Changes in no root, or in a root without a cached tree, make no request for a single
        // root. The root-folder test stands above this line so that a newly added root still leads
        // to a full round.
        if (key.empty() || !context->HasCacheTree(key)) continue;
        if ((a->m_Type == ACTION_ADD || a->m_Type == ACTION_MODIFY)) {
            boost::system::error_code ec;
            // A missing file is only reported; the root is still marked as changed below. Since
            // the link itself is looked at, a link with a missing target counts as present.
            if (!fs::exists(fs::symlink_status(fs::path(a->m_Path), ec))) {
                LogTools::WriteErrorReportW(L"文件【" + a->m_Path + L"】不存在", "SyncManager",
                                            "SyncManager::FileChangeProThread", __LINE__);
            }
        }
        // The set folds the batch: 200 changes in one root give one request.
        changed.insert(key);
    }
    for (const std::string& key : changed) {
        const std::string id = context->GetTableName(key);
        if (id.empty()) {
            LogTools::WriteErrorReportA("can't get tableName by data_xid:" + key, "SyncManager",
                                        "SyncManager::FileChangeProThread", __LINE__);
            continue;
        }
        LogTools::WriteLogA("本地根【%s】发生变化,插入到仓库", id.c_str());
        TessaryError e;
        if (Registry()) Registry()->request_sync(id, SYNC_REASON_LOCAL_CHANGE, e);
    }
    // Always asked: a running round that has already taken its requests runs one more after
    // it ends, so no change of this batch waits for the next timer.
    if (rootFolderChanged) {
        SyncOnce(SYNC_REASON_FULL);
    } else if (!changed.empty()) {
        SyncOnce(SYNC_REASON_LOCAL_CHANGE);
    }
}

// ---- push intake ----

std::wstring SyncManager::GetPushTransportLogPath() {
    std::wstring folder = ClientContext::GetInstance().modulePath();
    // An empty result means there is no place for the log, and StartPushClient then sets no log
    // file.
    if (folder.empty()) return std::wstring();
    if (folder.back() != L'/') folder += L'/';
    return folder + L"LogZOzada/push_transport.log";
}

void SyncManager::StartPushClient() {
    std::lock_guard<std::mutex> lock(m_pushClientMutex);
    // A second call while a client exists changes nothing. The client gets the account and token
    // as they are now, so after a change of account StopPushClient has to come first.
    if (m_pushClient || m_isStopping) return;
    const UserInfo& user = CUserContext::GetInstance().getUserInfo();
    // The domain id is an unsigned 32-bit number on the wire.
    const std::uint32_t domain = static_cast<std::uint32_t>(user.domain_id);
    m_pushClient = std::make_shared<SioPush::CSioPushClient>(domain, user.xid, CUserContext::GetInstance().getToken());
    const std::string address = m_pushAddress.empty() ? GLobalData::GetInstance().GetPushServAddr() : m_pushAddress;
    const std::wstring logPath = GetPushTransportLogPath();
    if (!logPath.empty()) m_pushClient->SetTransportLogFile(logPath);
    m_pushClient->SetMessageCallback([this](const std::string& message) { Push_MsgHandler(message); });
    // Changes made while no subscription was in place (before the first one, or while the
    // connection was down) were never pushed: each new subscription is followed by a full round.
    m_pushClient->SetSubscribedCallback([this] {
        if (m_isStopping) return;
        // A round that has yet to list the server sees what changed before the subscription.
        if (RoundWillListEveryRootFromNow()) return;
        // Every root from its stored op version: what changed since the last listing.
        LogTools::WriteTypeLogA(LOG_TYPE_PUSH_STATUS, "push subscribed, a round catches up");
        SyncOnce(SYNC_REASON_TIMER);
    });
    // Connecting comes last: both callbacks and the log file are set by then, so no early message
    // or subscription is missed.
    m_pushClient->Connect(address);
}

void SyncManager::StopPushClient() {
    LogTools::WriteLogA("in StopPushClient");
    std::shared_ptr<SioPush::CSioPushClient> client;
    {
        std::lock_guard<std::mutex> lock(m_pushClientMutex);
        // The slot is emptied under the lock, but the client is let go outside it, so closing the
        // connection does not hold the mutex. A second call finds an empty slot and has nothing to
        // close.
        client.swap(m_pushClient);
    }
    client.reset();  // closes the connection; no callback runs afterwards
    LogTools::WriteLogA("out StopPushClient");
}

void SyncManager::Push_MsgHandler(const std::string& message) {
    if (message.empty()) return;
    PushMsgInfo sender;
    int ptype = 0;
    if (!ParsePushMessage(message, sender, ptype)) {
        LogTools::WriteErrorReportA("parse json failed :" + LogTools::LogInput(message), "SyncManager",
                                    "SyncManager::Push_MsgHandler", __LINE__);
        return;
    }
    if (IsSelfPushMsg(sender)) return;
    LogTools::WriteTypeLogA(LOG_TYPE_PUSH_STATUS, "push reveive msg:%s", LogTools::LogInput(message).c_str());
    std::shared_ptr<CPushSyncOperator> op = CreatePushSyncOperator(ptype, message);
    // The operator can be null, and then the message is dropped. The same happens when there is no
    // queue or a stop has begun.
    if (op && m_pushOpQueue && !m_isStopping) m_pushOpQueue->Push(op);
}

// Decides on one action for the whole batch and reaches the engine only through the seams. Roots
// are taken from the highest xid down. A changed root that is not blacklisted settles the matter
// at once: with {5: false, 9: true}, 9 returns and 5 is never requested, while with {5: true, 9:
// false}, 9 is queued first.
PushRootsAction PlanPushRoots(const std::map<std::uint64_t, bool>& roots, const PushRootsSeams& seams) {
    int count = 0;
    bool skipped = false;
    bool newRoot = false;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
        const std::string key = UInt64ToStringA(it->first);
        if (!it->second) {
            if (seams.rootBusy(key)) {
                // Queued for after the root's running pass instead of being dropped.
                LogTools::WriteTypeLogA(LOG_TYPE_PUSH_STATUS, "跳过正在同步的根的消息推送【%s】", key.c_str());
                seams.requestSync(key);
                skipped = true;
                continue;
            }
            const PushRootsSeams::Queued queued = seams.requestSync(key);
            if (queued == PushRootsSeams::kUnknownRoot) {
                // A root the client does not know yet (a folder newly shared with the user):
                // only a round that rebuilds the root list finds it.
                if (!seams.blackListed(it->first)) newRoot = true;
            } else {
                // Every answer but kUnknownRoot counts, so a failed request also leads to a round.
                ++count;
            }
            continue;
        }
        if (seams.blackListed(it->first)) {
            LogTools::WriteLogA("过滤对黑名单中的根%llu的推送消息", static_cast<unsigned long long>(it->first));
            continue;
        }
        // With the engine idle, the controller is asked and decides when to start the full round.
        // With a round or tasks running, the full round is requested directly.
        if (!seams.engineBusy()) {
            LogTools::WriteLogA("根发生变化，发起一次全同步");
            return kPushAskFullRound;
        }
        // Kept for when the running round ends instead of being dropped.
        LogTools::WriteLogA("根发生变化,但本正在执行同步，跳过新增");
        return kPushFullRound;
    }
    // One unknown root outweighs the queued ones: with root 7 queued and root 3 unknown, count is
    // 1 but the answer is a full round.
    if (newRoot) return kPushFullRound;
    return count > 0 || skipped ? kPushRemoteRound : kPushNothing;
}

void SyncManager::push_root_process_thread_func(const std::map<std::uint64_t, bool>& roots) {
    if (m_isStopping || !Registry()) return;
    const std::shared_ptr<CTaskRunnerContext>& context = m_runnerContext;
    PushRootsSeams seams;
    seams.rootBusy = [this](const std::string& key) { return m_syncRootCounter.Contains(key) > 0; };
    seams.requestSync = [](const std::string& key) {
        TessaryError e;
        if (Registry()->request_sync(key, SYNC_REASON_REMOTE_CHANGE, e)) return PushRootsSeams::kQueued;
        // An unknown root is an expected answer that PlanPushRoots deals with, so it is not
        // reported as an error; other failures are.
        if (e.code == kTessaryRepositoryMissing) return PushRootsSeams::kUnknownRoot;
        SM_REPORT_W(e.message);
        return PushRootsSeams::kFailed;
    };
    seams.blackListed = [context](std::uint64_t xid) { return context->IsRootInBlackList(xid); };
    // Tasks can still be running when no round is, so both are asked.
    seams.engineBusy = [this] { return IsRoundRunning() || !SyncTaskManager::GetInstance().IsRunningListEmpty(); };
    switch (PlanPushRoots(roots, seams)) {
        case kPushAskFullRound:
            // Starts nothing itself: the full round begins when the host answers this event with
            // SyncOnce.
            PostEvent(NOTIFY_SYNC_RESYNC_FULL);
            break;
        case kPushFullRound:
            SyncOnce(SYNC_REASON_FULL);
            break;
        case kPushRemoteRound:
            SyncOnce(SYNC_REASON_REMOTE_CHANGE);
            break;
        case kPushNothing:
            break;
    }
}
