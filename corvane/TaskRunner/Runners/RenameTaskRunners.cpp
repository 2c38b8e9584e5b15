/*
 * Carries out file and folder renames in the direction given by bSyncUp. Up renames share
 * RenameOnServer, driven by a RemoteRename constant for files or folders; down renames work on the
 * disk under change filters. Both call UpdateRenamedItem after the rename has succeeded, and it
 * touches the cache just for the up direction. When a down rename finds neither the old nor the
 * new item, the old record is dropped and a nested download or add-folder task brings the item in
 * at its new path. A refusal by the server leads to ProcessNoPowerCase, which tries to restore the
 * old local name.
 */
#include <sys/stat.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/planning/TaskHandler.h"
#include "platform/clock.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/ReNameNetDiskItem.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile_ptr;

namespace {

// Two existing paths that name one entry (a disk that ignores letter case); two names that
// differ only in case are two items on a case-sensitive disk.
bool OneEntry(const std::wstring& a, const std::wstring& b) {
    // lstat looks at a link itself and not at its target. Device and inode are compared together
    // because inode numbers are unique just within one file system; a path that cannot be read
    // gives false.
    struct stat sa, sb;
    return ::lstat(UnicodeToUtf8(a).c_str(), &sa) == 0 && ::lstat(UnicodeToUtf8(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The local paths of a down rename as they are on disk: the old item where an earlier rename
// of a folder above changed only letter case, the new one in its parent's real case.
void LocalRenamePaths(const std::wstring& root, std::wstring& full_old, std::wstring& full_new) {
    full_old = FileHelper::existingCasePath(root, full_old);
    // The last name is kept as asked for. For a rename of a.txt to A.txt, resolving the whole new
    // path could give a.txt back and turn the rename into one onto itself.
    full_new = CombinePath(FileHelper::existingCasePath(root, ParentPathOf(full_new)), GetGenericFileName(full_new));
}

// The xfile of the task at another path.
xfile_ptr RecordAt(const CTaskData& task, const std::wstring& path) {
    xfile_ptr record = TaskDataToXFile(task);
    record->path = path;
    record->name = GetGenericFileName(path);
    return record;
}

// Moves the item at path to its conflict name (MakeConflictPath with the user's name); the name
// used, or empty.
std::wstring MoveToConflictName(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& path) {
    return MoveToFreeName(filter, root, path, [&path] { return MakeConflictPath(ConflictUserName(), path); });
}

// Moves the item at full_new aside to its conflict name; false (logged) when that fails, so
// that nothing is renamed over it.
bool MoveAside(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& full_new,
               const char* failure_text) {
    if (!MoveToConflictName(filter, root, full_new).empty()) return true;
    LogTools::WriteErrorReportA(failure_text, "TaskRunner\\RenameTaskRunner", "MoveAside", __LINE__);
    return false;
}

// The task-list text of a rename task (both kinds share CRenamePaths), cut at 1024 characters.
std::wstring RenameTaskText(const CTaskData& task, const CRenamePaths& paths, const std::wstring& type_name) {
    std::wstring text = L"任务类型：" + type_name + L", 任务方向：" + (task.bSyncUp ? L"上行" : L"下行") +
                        L" , 重命名路径：" + paths.old_path + L" ===> " + paths.new_path;
    if (text.size() > 1024) text.resize(1024);
    return text;
}

void ReadRenamePaths(const CTaskDataPtr& task, std::wstring& new_path, std::wstring& old_path) {
    // Cleared first, so that a null task or one without CRenamePaths leaves both empty, which the
    // rename methods take as a reason to stop.
    new_path.clear();
    old_path.clear();
    if (auto* paths = dynamic_cast<const CRenamePaths*>(task.get())) {
        new_path = paths->new_path;
        old_path = paths->old_path;
    }
}

}  // namespace

// Moves the records from the old path to the new one after the rename itself is done. with_cache
// is true for renames made on the server and false for those made on disk. When a later step
// fails, the earlier ones are not undone here and the result is false.
bool UpdateRenamedItem(CSyncTaskBaseRunner* runner, const std::wstring& new_path, const std::wstring& old_path,
                       bool with_cache) {
    if (!runner || !runner->GetContext() || !runner->GetTaskData()) return false;
    auto context = runner->GetContext();
    const CTaskData& task = *runner->GetTaskData();
    xfile_ptr fresh = RecordAt(task, new_path);
    xfile_ptr old = RecordAt(task, old_path);
    bool ok;
    if (IsFolderKind(task.EnumTaskType)) {
        ok = context->RenameDBFolderTree(fresh, task.data_xid, old);
    } else {
        if (!with_cache) {
            // A local rename keeps the file's content and time: the row keeps the local state
            // it had, so that the next scan sees no edit (and still sees one made before).
            CItemLocator at{task.data_xid, old_path, 0};
            // Read before the delete below, which would take the old mtime and size with it.
            // Without a row the task's own values stay.
            if (xfile_ptr last = context->QueryDBItem(&at)) {
                fresh->mtime = last->mtime;
                fresh->size = last->size;
            }
        }
        // The new row is added after the old one is gone; a failed delete stops here, so the file
        // is not recorded under both paths.
        ok = context->DelDBFolderTree(task.data_xid, old) && context->AddDBItem(task.data_xid, fresh);
    }
    if (!with_cache || !ok) return ok;
    if (!context->DelCacheItem(task.data_xid, old)) return false;
    return context->AddCacheItem(task.data_xid, fresh);
}

// Clears the table and leaves the cache as it is, unlike ForgetMissingNode. Used when a down
// rename finds the old item gone from disk.
void DeleteOldPathRecord(CSyncTaskBaseRunner* runner, const std::wstring& old_path) {
    if (!runner || !runner->GetContext() || !runner->GetTaskData()) return;
    const CTaskData& task = *runner->GetTaskData();
    runner->GetContext()->DelDBFolderTree(task.data_xid, RecordAt(task, old_path));
}

// Forgets the old record in table and cache when the server no longer has the node, so that
// the next round takes the local item for a new one instead of failing on the rename again.
static void ForgetMissingNode(CSyncTaskBaseRunner* runner, const std::wstring& old_path) {
    if (!runner || !runner->GetContext() || !runner->GetTaskData()) return;
    const CTaskData& task = *runner->GetTaskData();
    xfile_ptr old = RecordAt(task, old_path);
    runner->GetContext()->DelCacheItem(task.data_xid, old);
    runner->GetContext()->DelDBFolderTree(task.data_xid, old);
    runner->SetResultCode(Err_Parent_Not_Exist);
}

// ---- CRenameTaskRunner ----

void CRenameTaskRunner::GetRenamePaths(std::wstring& new_path, std::wstring& old_path) const {
    ReadRenamePaths(m_task, new_path, old_path);
}

std::wstring CRenameTaskRunner::GetTaskName() const {
    auto* paths = dynamic_cast<const CRenamePaths*>(m_task.get());
    if (!paths) return CSyncTaskBaseRunner::GetTaskName();
    return RenameTaskText(*m_task, *paths, GetTaskTypeName());
}

// Returns true when the server has the new name, whether through this call or as found by
// ResolveRefusedRename. The error branches differ in what they do locally: a refusal tries to
// restore the old name, a missing node is forgotten, and what is left goes to a lookup by name.
bool CRenameTaskRunner::RenameOnServer(const RemoteRename& kind, const std::wstring& new_path,
                                       const std::wstring& old_path) {
    if (new_path.empty() || old_path.empty()) return false;
    const std::wstring full_new = FullPathOf(new_path);
    // The node may have been moved or renamed on the server since the task was made. Sending the
    // rename now would override that change, so the task is dropped first.
    if (IsServerPathChanged(m_task->xid, old_path)) {
        TaskLog(kind.moved_text, kind.caller, __LINE__);
        return false;
    }
    const bool share = m_task->space_type == 1;
    CReNameNetDiskItem rename(UnicodeToUtf8(GetGenericFileName(full_new)), m_task->xid,
                              CUserContext::GetInstance().getToken());
    m_nResultCode = rename.Excute(share);
    if (m_nResultCode == Err_None) {
        // Stored before UpdateRenamedItem, which builds its records from the task and would
        // otherwise work with the earlier op version.
        m_task->opVer = rename.GetOpVer();
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    if (sync_result::NoRight(m_nResultCode) || (kind.locked_is_refusal && sync_result::Locked(m_nResultCode))) {
        ProcessNoPowerCase();
        TaskLog(kind.refused_text, kind.caller, __LINE__);
        return false;
    }
    if (sync_result::NodeMissing(m_nResultCode)) {
        ForgetMissingNode(this, old_path);
        return false;
    }
    TaskLog(kind.retry_text, kind.caller, __LINE__);
    if (ResolveRefusedRename(kind, share, full_new)) {
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    TaskLog(kind.refused_text, kind.caller, __LINE__);
    return false;
}

bool CRenameTaskRunner::FindRenamedItem(const RemoteRename& kind, CFindItem::ItemInfo_st& info,
                                        const std::wstring& name, bool is_share) {
    if (name.empty() || !m_context) return false;
    // The parent is looked up in the cache by path, and 0 stands for not found. Without its xid
    // the search by name has no folder to look in.
    const std::uint64_t parent = m_context->GetCacheItemXid(m_task->data_xid, GetParentCloudPathW(m_task->path));
    if (parent == 0) {
        TaskLog(L"The node to rename lacks parent node.", kind.find_caller, __LINE__);
        return false;
    }
    return FindServerItemByName(UnicodeToUtf8(name), kind.find_kind, info, parent, is_share);
}

// Asks the server who holds the wanted name. If it is this task's own node under the same parent,
// the rename has taken place after all, say because the reply was lost, and counts as done. If it
// is another node, for example xid 9 when the task has xid 7, the local item is moved to a
// conflict name and the task fails. Finding nothing also fails, but leaves the local name alone.
bool CRenameTaskRunner::ResolveRefusedRename(const RemoteRename& kind, bool is_share, const std::wstring& full_new) {
    CFindItem::ItemInfo_st info;
    if (!FindRenamedItem(kind, info, GetGenericFileName(full_new), is_share)) return false;
    if (info.parent_xid == m_task->p_xid && info.xid == m_task->xid) {
        m_task->opVer = info.op_version;
        return true;
    }
    MoveToConflictName(ChangeFilter(), GetRootLocalPath(), full_new);
    TaskLog(kind.conflict_text, kind.conflict_caller, __LINE__);
    return false;
}

// ---- CRenameFileTaskRunner ----

int CRenameFileTaskRunner::_Run() {
    if (!HasTaskOfKind({TASK_RENAME_FILE}, L"Rename File", "CRenameFileTaskRunner::_Run")) return 1;
    return (m_task->bSyncUp ? RenameRemoteFileItem() : RenameLocalFileItem()) ? 1 : 0;
}

namespace {

// The last value makes a locked file count as refused, which sends RenameOnServer to
// ProcessNoPowerCase; kFolderRename has false there, so a locked folder is not refused on that
// ground. Values are matched to members by position, so their order must follow the declaration of
// RemoteRename.
const CRenameTaskRunner::RemoteRename kFileRename{
    "CRenameFileTaskRunner::RenameRemoteFileItem",
    L"云端该节点路径已被移动或者重命名，忽略本次文件重命名任务。",
    L"Rename Server File Name failed.",
    L"Call Rename API failed.",
    L"File Conflict detected. Rename local file to conflict name.",
    "CRenameFileTaskRunner::ProcessRenameRemoteFaildCase",
    "CRenameFileTaskRunner::FindItemInServer",
    kFindFile,
    true,
};

const CRenameTaskRunner::RemoteRename kFolderRename{
    "CRenameDirTaskRunner::RenameRemoteItem",
    L"云端该节点路径发生移动或重命名，忽略本次文件夹重命名任务。",
    L"Rename failed.",
    L"Retry Rename remote dir node name.",
    L"Folder Conflict detected. Rename local folder to conflict name.",
    "CRenameDirTaskRunner::ProcessRenameRemoteFailedCase",
    "CRenameDirTaskRunner::FindItemInServer",
    kFindFolder,
    false,
};

}  // namespace

bool CRenameFileTaskRunner::RenameRemoteFileItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    return RenameOnServer(kFileRename, new_path, old_path);
}

// Applies a rename from the server on disk. The entry checks, the move aside and the rename happen
// while both change filters are held; the record update and a possible download follow once these
// are released.
bool CRenameFileTaskRunner::RenameLocalFileItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    if (new_path.empty() || old_path.empty()) return false;
    std::wstring full_old = FullPathOf(old_path);
    std::wstring full_new = FullPathOf(new_path);
    LocalRenamePaths(GetRootLocalPath(), full_old, full_new);
    const std::wstring root = GetRootLocalPath();
    bool old_exists = false;
    bool new_exists = false;
    bool renamed = false;
    {
        CScopedChangeFilter filter_old(full_old, &ChangeFilter());
        CScopedChangeFilter filter_new(full_new, &ChangeFilter());
        const FileHelper::LocalEntry old_entry = FileHelper::entryUnder(root, full_old);
        const FileHelper::LocalEntry new_entry = FileHelper::entryUnder(root, full_new);
        old_exists = old_entry != FileHelper::LocalEntry_None;
        new_exists = new_entry != FileHelper::LocalEntry_None;
        // True when the paths differ at most in letter case. On a disk that ignores case, a.txt
        // and A.txt are one entry, and the plain rename branch changes the spelling. On a
        // case-sensitive disk with both present, OneEntry is false and the file at the new name is
        // moved aside.
        const bool case_only = PathKey::Equals(full_old, full_new);
        if (old_entry == FileHelper::LocalEntry_Unsynced || new_entry == FileHelper::LocalEntry_Unsynced) {
            // A link or special file is neither renamed nor moved aside.
            m_nResultCode = Err_Name_Conflict;
        } else if (old_exists && new_exists && case_only &&
                   (old_entry == FileHelper::LocalEntry_Folder || new_entry == FileHelper::LocalEntry_Folder)) {
            m_nResultCode = Err_Name_Conflict;
        } else if (old_exists && new_exists && (!case_only || !OneEntry(full_old, full_new))) {
            // Another local file holds the new name (also one that differs only in case).
            if (MoveAside(ChangeFilter(), root, full_new, "failed to rename file to conflict name")) {
                RunnerSleep(10);
                // The no-replace form fails if the name has been taken again since the move aside,
                // instead of overwriting the newcomer.
                m_nResultCode = FileHelper::renameNoReplaceUnder(root, full_old, full_new);
                renamed = m_nResultCode == 0;
            } else {
                m_nResultCode = Err_Name_Conflict;
            }
        } else if (old_exists) {
            m_nResultCode = FileHelper::renameNoReplaceUnder(root, full_old, full_new);
            renamed = m_nResultCode == 0;
        }
    }
    if (renamed) {
        UpdateRenamedItem(this, new_path, old_path, false);
        return true;
    }
    // old_exists was read before the rename attempt, so a failed rename keeps its record. With the
    // old file gone its record is dropped; an item already at the new path is left as it is and
    // the result is false.
    if (!old_exists) {
        DeleteOldPathRecord(this, old_path);
        if (!new_exists) return DownloadRenamedFile(new_path);
    }
    return false;
}

// Takes back the local rename after the server has refused it. The records need no change, as
// RenameOnServer has not moved them at this point.
void CRenameFileTaskRunner::ProcessNoPowerCase() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    const std::wstring full_old = FullPathOf(old_path);
    const std::wstring full_new = FullPathOf(new_path);
    // The old name is given back only when nothing has taken it meanwhile.
    const std::wstring root = GetRootLocalPath();
    if (FileHelper::entryUnder(root, full_old) != FileHelper::LocalEntry_None ||
        FilteredRename(ChangeFilter(), root, full_new, full_old) != Err_None) {
        TaskLog(L"No permission to rename file name. restore it but failed.", "CRenameFileTaskRunner::ProcessNoPowerCase",
                __LINE__);
    }
}

bool CRenameFileTaskRunner::DownloadRenamedFile(const std::wstring& new_path) {
    auto* rename = dynamic_cast<CRenameFile*>(m_task.get());
    if (!rename) return false;
    auto task = MakeDownloadOfRenamed(*rename);
    // Set after the download task has been built from the rename, so that the file arrives at the
    // new path whatever path the rename carried.
    task->SetPath(new_path, rename->data_xid);
    SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, m_context);
    if (!runner) return false;
    return runner->Run() != 0;
}

// ---- CRenameDirTaskRunner ----

int CRenameDirTaskRunner::_Run() {
    if (!HasTaskOfKind({TASK_RENAME_FOLDER}, L"Rename Dir", "CRenameDirTaskRunner::_Run")) return 1;
    return (m_task->bSyncUp ? RenameRemoteItem() : ApplyLocalRename()) ? 1 : 0;
}

bool CRenameDirTaskRunner::RenameRemoteItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    return RenameOnServer(kFolderRename, new_path, old_path);
}

// The caller holds the change filters for both paths. When the old folder is gone this returns
// false without setting a result code, and ApplyLocalRename deals with that case itself.
bool CRenameDirTaskRunner::RenameLocalDir(const std::wstring&, const std::wstring&, const std::wstring& full_old,
                                          const std::wstring& full_new) {
    const std::wstring root = GetRootLocalPath();
    const FileHelper::LocalEntry old_entry = FileHelper::entryUnder(root, full_old);
    const FileHelper::LocalEntry new_entry = FileHelper::entryUnder(root, full_new);
    if (old_entry == FileHelper::LocalEntry_None) return false;
    // A link or special file is neither renamed nor moved aside.
    if (old_entry == FileHelper::LocalEntry_Unsynced || new_entry == FileHelper::LocalEntry_Unsynced) {
        m_nResultCode = Err_Name_Conflict;
        return false;
    }
    const bool new_exists = new_entry != FileHelper::LocalEntry_None;
    if (new_exists && PathKey::Equals(full_old, full_new) &&
        (old_entry != FileHelper::LocalEntry_Folder || new_entry != FileHelper::LocalEntry_Folder)) {
        m_nResultCode = Err_Name_Conflict;
        return false;
    }
    // Names that differ beyond case need no OneEntry check. If both spellings are one folder, as
    // Docs and docs on a disk that ignores case, nothing is moved aside and the rename below
    // changes the spelling.
    if (new_exists && (!PathKey::Equals(full_old, full_new) || !OneEntry(full_old, full_new))) {
        // Another local item holds the new name (also one that differs only in case).
        if (!MoveAside(ChangeFilter(), root, full_new, "FileHelper::rename failed")) {
            m_nResultCode = Err_Name_Conflict;
            return false;
        }
        RunnerSleep(10);
    }
    m_nResultCode = FileHelper::renameNoReplaceUnder(root, full_old, full_new);
    return m_nResultCode == 0;
}

bool CRenameDirTaskRunner::ApplyLocalRename() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    if (new_path.empty() || old_path.empty()) return false;
    std::wstring full_old = FullPathOf(old_path);
    std::wstring full_new = FullPathOf(new_path);
    LocalRenamePaths(GetRootLocalPath(), full_old, full_new);
    bool renamed;
    {
        CScopedChangeFilter filter_old(full_old, &ChangeFilter());
        CScopedChangeFilter filter_new(full_new, &ChangeFilter());
        renamed = RenameLocalDir(old_path, new_path, full_old, full_new);
    }
    if (renamed) {
        UpdateRenamedItem(this, new_path, old_path, false);
        return true;
    }
    const std::wstring root = GetRootLocalPath();
    // Looked up afresh, because RenameLocalDir returns the same false for several causes. An old
    // folder that is still there keeps its record; if it is gone, the record is dropped and the
    // folder is created at the new path when nothing is there.
    if (FileHelper::entryUnder(root, full_old) == FileHelper::LocalEntry_None) {
        DeleteOldPathRecord(this, old_path);
        if (FileHelper::entryUnder(root, full_new) == FileHelper::LocalEntry_None) return CreateRenamedFolder(new_path);
    }
    return false;
}

bool CRenameDirTaskRunner::CreateRenamedFolder(const std::wstring& new_path) {
    if (!m_task) return false;
    auto task = std::make_shared<CAddFolder>();
    // CopyFrom comes first, so that the path and direction set after it replace those taken from
    // the rename task. With bSyncUp false the new task works towards the local disk.
    task->CopyFrom(m_task.get());
    task->SetPath(new_path, m_task->data_xid);
    task->bSyncUp = false;
    SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, m_context);
    if (!runner) return false;
    return runner->Run() != 0;
}

void CRenameDirTaskRunner::ProcessNoPowerCase() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    const std::wstring full_old = FullPathOf(old_path);
    const std::wstring full_new = FullPathOf(new_path);
    const std::wstring root = GetRootLocalPath();
    // The old name must be free before the folder goes back from full_new to full_old; otherwise
    // the rename is not tried. Either failure is logged and the folder keeps its new local name.
    if (FileHelper::entryUnder(root, full_old) != FileHelper::LocalEntry_None ||
        FilteredRename(ChangeFilter(), root, full_new, full_old) != Err_None) {
        TaskLog(L"No permission to rename dir name. restore it but failed.", "CRenameDirTaskRunner::ProcessNoPowerCase",
                __LINE__);
    }
}
