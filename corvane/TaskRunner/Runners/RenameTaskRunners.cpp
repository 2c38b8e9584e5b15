#include <sys/stat.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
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

bool SameNoCase(const std::wstring& a, const std::wstring& b) { return ToLowerW(a) == ToLowerW(b); }

// Two existing paths that name one entry (a disk that ignores letter case); two names that
// differ only in case are two items on a case-sensitive disk.
bool OneEntry(const std::wstring& a, const std::wstring& b) {
    struct stat sa, sb;
    return ::lstat(UnicodeToUtf8(a).c_str(), &sa) == 0 && ::lstat(UnicodeToUtf8(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The local paths of a down rename as they are on disk: the old item where an earlier rename
// of a folder above changed only letter case, the new one in its parent's real case.
void LocalRenamePaths(const std::wstring& root, std::wstring& full_old, std::wstring& full_new) {
    full_old = FileHelper::existingCasePath(root, full_old);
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
std::wstring MoveToConflictName(const std::wstring& root, const std::wstring& path) {
    return MoveToFreeName(root, path, [&path] { return MakeConflictPath(ConflictUserName(), path); });
}

// Moves the item at full_new aside to its conflict name; false (logged) when that fails, so
// that nothing is renamed over it.
bool MoveAside(const std::wstring& root, const std::wstring& full_new, const char* failure_text) {
    if (!MoveToConflictName(root, full_new).empty()) return true;
    LogTools::WriteErrorReportA(failure_text, "TaskRunner\\RenameTaskRunner", "MoveAside", __LINE__);
    return false;
}

// 4003: the node is no longer on the server.
constexpr int kNodeMissing = 4003;

// The task-list text of a rename task (both kinds share CRenamePaths), cut at 1024 characters.
std::wstring RenameTaskText(const CTaskData& task, const CRenamePaths& paths, const std::wstring& type_name) {
    std::wstring text = L"任务类型：" + type_name + L", 任务方向：" + (task.bSyncUp ? L"上行" : L"下行") +
                        L" , 重命名路径：" + paths.old_path + L" ===> " + paths.new_path;
    if (text.size() > 1024) text.resize(1024);
    return text;
}

void ReadRenamePaths(const CTaskDataPtr& task, std::wstring& new_path, std::wstring& old_path) {
    new_path.clear();
    old_path.clear();
    if (auto* paths = dynamic_cast<const CRenamePaths*>(task.get())) {
        new_path = paths->new_path;
        old_path = paths->old_path;
    }
}

}  // namespace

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
            if (xfile_ptr last = context->QueryDBItem(&at)) {
                fresh->mtime = last->mtime;
                fresh->size = last->size;
            }
        }
        ok = context->DelDBFolderTree(task.data_xid, old) && context->AddDBItem(task.data_xid, fresh);
    }
    if (!with_cache || !ok) return ok;
    if (!context->DelCacheItem(task.data_xid, old)) return false;
    return context->AddCacheItem(task.data_xid, fresh);
}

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
    runner->SetResultCode(RUNNER_PARENT_MISSING);
}

// ---- CRenameFileTaskRunner ----

int CRenameFileTaskRunner::_Run() {
    if (!m_task || m_task->EnumTaskType != TASK_RENAME_FILE) {
        TaskLog(GetLogPrefix() + L"Rename File Task Data is NULL or invalid!", "CRenameFileTaskRunner::_Run", __LINE__);
        return 1;
    }
    return (m_task->bSyncUp ? RenameRemoteFileItem() : RenameLocalFileItem()) ? 1 : 0;
}

std::wstring CRenameFileTaskRunner::GetTaskName() const {
    auto* task = dynamic_cast<CRenameFile*>(m_task.get());
    if (!task) return CSyncTaskBaseRunner::GetTaskName();
    return RenameTaskText(*task, *task, GetTaskTypeName());
}

void CRenameFileTaskRunner::GetRenamePaths(std::wstring& new_path, std::wstring& old_path) const {
    ReadRenamePaths(m_task, new_path, old_path);
}

bool CRenameFileTaskRunner::RenameRemoteFileItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    if (new_path.empty() || old_path.empty()) return false;
    const std::wstring full_old = FullPathOf(old_path);
    const std::wstring full_new = FullPathOf(new_path);
    const std::wstring new_name = GetGenericFileName(full_new);
    if (IsServerPathChanged(m_task->xid, old_path)) {
        TaskLog(L"云端该节点路径已被移动或者重命名，忽略本次文件重命名任务。", "CRenameFileTaskRunner::RenameRemoteFileItem",
                __LINE__);
        return false;
    }
    const bool share = m_task->space_type == 1;
    CReNameNetDiskItem rename(UnicodeToUtf8(new_name), m_task->xid, CUserContext::GetInstance().getToken());
    m_nResultCode = rename.Excute(share);
    if (m_nResultCode == 0) {
        m_task->opVer = rename.GetOpVer();
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    if (m_nResultCode == 1005 || m_nResultCode == 4058) {
        ProcessNoPowerCase();
        TaskLog(L"Rename Server File Name failed.", "CRenameFileTaskRunner::RenameRemoteFileItem", __LINE__);
        return false;
    }
    if (m_nResultCode == kNodeMissing) {
        ForgetMissingNode(this, old_path);
        return false;
    }
    TaskLog(L"Call Rename API failed.", "CRenameFileTaskRunner::RenameRemoteFileItem", __LINE__);
    if (ProcessRenameRemoteFaildCase(share, full_new, new_path, full_old, old_path)) {
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    TaskLog(L"Rename Server File Name failed.", "CRenameFileTaskRunner::RenameRemoteFileItem", __LINE__);
    return false;
}

bool CRenameFileTaskRunner::FindItemInServer(bool is_share, CFindItem::ItemInfo_st& info, const std::wstring& name) {
    if (name.empty() || !m_context) return false;
    const std::uint64_t parent = m_context->GetCacheItemXid(m_task->data_xid, GetParentCloudPathW(m_task->path));
    if (parent == 0) {
        TaskLog(L"The node to rename lacks parent node.", "CRenameFileTaskRunner::FindItemInServer", __LINE__);
        return false;
    }
    return FindServerItemByName(UnicodeToUtf8(name), kFindFile, info, parent, is_share);
}

bool CRenameFileTaskRunner::ProcessRenameRemoteFaildCase(bool is_share, const std::wstring& full_new,
                                                         const std::wstring&, const std::wstring&,
                                                         const std::wstring&) {
    CFindItem::ItemInfo_st info;
    if (!FindItemInServer(is_share, info, GetGenericFileName(full_new))) return false;
    if (info.parent_xid == m_task->p_xid && info.xid == m_task->xid) {
        m_task->opVer = info.op_version;
        return true;
    }
    MoveToConflictName(GetRootLocalPath(), full_new);
    TaskLog(L"File Conflict detected. Rename local file to conflict name.",
            "CRenameFileTaskRunner::ProcessRenameRemoteFaildCase", __LINE__);
    return false;
}

bool CRenameFileTaskRunner::RenameLocalFileItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    if (new_path.empty() || old_path.empty()) return false;
    std::wstring full_old = FullPathOf(old_path);
    std::wstring full_new = FullPathOf(new_path);
    LocalRenamePaths(GetRootLocalPath(), full_old, full_new);
    ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
    filter->pushBack_filter(full_old);
    filter->pushBack_filter(full_new);
    const std::wstring root = GetRootLocalPath();
    const FileHelper::LocalEntry old_entry = FileHelper::entryUnder(root, full_old);
    const FileHelper::LocalEntry new_entry = FileHelper::entryUnder(root, full_new);
    const bool old_exists = old_entry != FileHelper::LocalEntry_None;
    const bool new_exists = new_entry != FileHelper::LocalEntry_None;
    bool renamed = false;
    const bool case_only = SameNoCase(full_old, full_new);
    if (old_entry == FileHelper::LocalEntry_Unsynced || new_entry == FileHelper::LocalEntry_Unsynced) {
        // A link or special file is neither renamed nor moved aside.
        m_nResultCode = RUNNER_NAME_CONFLICT;
    } else if (old_exists && new_exists && case_only &&
               (old_entry == FileHelper::LocalEntry_Folder || new_entry == FileHelper::LocalEntry_Folder)) {
        m_nResultCode = RUNNER_NAME_CONFLICT;
    } else if (old_exists && new_exists && (!case_only || !OneEntry(full_old, full_new))) {
        // Another local file holds the new name (also one that differs only in case).
        if (MoveAside(root, full_new, "failed to rename file to conflict name")) {
            RunnerSleep(10);
            m_nResultCode = FileHelper::renameNoReplaceUnder(root, full_old, full_new);
            renamed = m_nResultCode == 0;
        } else {
            m_nResultCode = RUNNER_NAME_CONFLICT;
        }
    } else if (old_exists) {
        m_nResultCode = FileHelper::renameNoReplaceUnder(root, full_old, full_new);
        renamed = m_nResultCode == 0;
    }
    filter->remove_filter(full_old);
    filter->remove_filter(full_new);
    if (renamed) {
        UpdateRenamedItem(this, new_path, old_path, false);
        return true;
    }
    if (!old_exists) {
        DeleteOldPathRecord(this, old_path);
        if (!new_exists) return DownloadRenamedFile(new_path);
    }
    return false;
}

void CRenameFileTaskRunner::ProcessNoPowerCase() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    const std::wstring full_old = FullPathOf(old_path);
    const std::wstring full_new = FullPathOf(new_path);
    // The old name is given back only when nothing has taken it meanwhile.
    const std::wstring root = GetRootLocalPath();
    if (FileHelper::entryUnder(root, full_old) != FileHelper::LocalEntry_None ||
        FilteredRename(root, full_new, full_old) != Err_None) {
        TaskLog(L"No permission to rename file name. restore it but failed.", "CRenameFileTaskRunner::ProcessNoPowerCase",
                __LINE__);
    }
}

bool CRenameFileTaskRunner::DownloadRenamedFile(const std::wstring& new_path) {
    auto* rename = dynamic_cast<CRenameFile*>(m_task.get());
    if (!rename) return false;
    auto task = MakeDownloadOfRenamed(*rename);
    task->SetPath(new_path, rename->data_xid);
    SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, m_context);
    if (!runner) return false;
    return runner->Run() != 0;
}

// ---- CRenameDirTaskRunner ----

int CRenameDirTaskRunner::_Run() {
    if (!m_task || m_task->EnumTaskType != TASK_RENAME_FOLDER) {
        TaskLog(GetLogPrefix() + L"Rename Dir Task Data is NULL or invalid!", "CRenameDirTaskRunner::_Run", __LINE__);
        return 1;
    }
    return (m_task->bSyncUp ? RenameRemoteItem() : ApplyLocalRename()) ? 1 : 0;
}

std::wstring CRenameDirTaskRunner::GetTaskName() const {
    auto* task = dynamic_cast<CRenameDir*>(m_task.get());
    if (!task) return CSyncTaskBaseRunner::GetTaskName();
    return RenameTaskText(*task, *task, GetTaskTypeName());
}

void CRenameDirTaskRunner::GetRenamePaths(std::wstring& new_path, std::wstring& old_path) const {
    ReadRenamePaths(m_task, new_path, old_path);
}

bool CRenameDirTaskRunner::RenameRemoteItem() {
    std::wstring new_path, old_path;
    GetRenamePaths(new_path, old_path);
    const std::wstring full_new = FullPathOf(new_path);
    if (IsServerPathChanged(m_task->xid, old_path)) {
        TaskLog(L"云端该节点路径发生移动或重命名，忽略本次文件夹重命名任务。", "CRenameDirTaskRunner::RenameRemoteItem",
                __LINE__);
        return false;
    }
    const bool share = m_task->space_type == 1;
    CReNameNetDiskItem rename(UnicodeToUtf8(GetGenericFileName(full_new)), m_task->xid,
                              CUserContext::GetInstance().getToken());
    m_nResultCode = rename.Excute(share);
    if (m_nResultCode == 0) {
        m_task->opVer = rename.GetOpVer();
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    if (m_nResultCode == 1005) {
        ProcessNoPowerCase();
        TaskLog(L"Rename failed.", "CRenameDirTaskRunner::RenameRemoteItem", __LINE__);
        return false;
    }
    if (m_nResultCode == kNodeMissing) {
        ForgetMissingNode(this, old_path);
        return false;
    }
    TaskLog(L"Retry Rename remote dir node name.", "CRenameDirTaskRunner::RenameRemoteItem", __LINE__);
    if (ProcessRenameRemoteFailedCase(share, full_new)) {
        UpdateRenamedItem(this, new_path, old_path, true);
        return true;
    }
    TaskLog(L"Rename failed.", "CRenameDirTaskRunner::RenameRemoteItem", __LINE__);
    return false;
}

bool CRenameDirTaskRunner::FindItemInServer(CFindItem::ItemInfo_st& info, const std::wstring& name, bool is_share) {
    if (name.empty() || !m_context) return false;
    const std::uint64_t parent = m_context->GetCacheItemXid(m_task->data_xid, GetParentCloudPathW(m_task->path));
    if (parent == 0) {
        TaskLog(L"The node to rename lacks parent node.", "CRenameDirTaskRunner::FindItemInServer", __LINE__);
        return false;
    }
    return FindServerItemByName(UnicodeToUtf8(name), kFindFolder, info, parent, is_share);
}

bool CRenameDirTaskRunner::ProcessRenameRemoteFailedCase(bool is_share, const std::wstring& full_new) {
    CFindItem::ItemInfo_st info;
    if (!FindItemInServer(info, GetGenericFileName(full_new), is_share)) return false;
    if (info.parent_xid == m_task->p_xid && info.xid == m_task->xid) {
        m_task->opVer = info.op_version;
        return true;
    }
    MoveToConflictName(GetRootLocalPath(), full_new);
    TaskLog(L"Folder Conflict detected. Rename local folder to conflict name.",
            "CRenameDirTaskRunner::ProcessRenameRemoteFailedCase", __LINE__);
    return false;
}

bool CRenameDirTaskRunner::RenameLocalDir(const std::wstring&, const std::wstring&, const std::wstring& full_old,
                                          const std::wstring& full_new) {
    const std::wstring root = GetRootLocalPath();
    const FileHelper::LocalEntry old_entry = FileHelper::entryUnder(root, full_old);
    const FileHelper::LocalEntry new_entry = FileHelper::entryUnder(root, full_new);
    if (old_entry == FileHelper::LocalEntry_None) return false;
    // A link or special file is neither renamed nor moved aside.
    if (old_entry == FileHelper::LocalEntry_Unsynced || new_entry == FileHelper::LocalEntry_Unsynced) {
        m_nResultCode = RUNNER_NAME_CONFLICT;
        return false;
    }
    const bool new_exists = new_entry != FileHelper::LocalEntry_None;
    if (new_exists && SameNoCase(full_old, full_new) &&
        (old_entry != FileHelper::LocalEntry_Folder || new_entry != FileHelper::LocalEntry_Folder)) {
        m_nResultCode = RUNNER_NAME_CONFLICT;
        return false;
    }
    if (new_exists && (!SameNoCase(full_old, full_new) || !OneEntry(full_old, full_new))) {
        // Another local item holds the new name (also one that differs only in case).
        if (!MoveAside(root, full_new, "FileHelper::rename failed")) {
            m_nResultCode = RUNNER_NAME_CONFLICT;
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
    ChangeFilterManager* filter = ChangeFilterManager::GetInstance();
    filter->pushBack_filter(full_old);
    filter->pushBack_filter(full_new);
    const bool renamed = RenameLocalDir(old_path, new_path, full_old, full_new);
    filter->remove_filter(full_old);
    filter->remove_filter(full_new);
    if (renamed) {
        UpdateRenamedItem(this, new_path, old_path, false);
        return true;
    }
    const std::wstring root = GetRootLocalPath();
    if (FileHelper::entryUnder(root, full_old) == FileHelper::LocalEntry_None) {
        DeleteOldPathRecord(this, old_path);
        if (FileHelper::entryUnder(root, full_new) == FileHelper::LocalEntry_None) return CreateRenamedFolder(new_path);
    }
    return false;
}

bool CRenameDirTaskRunner::CreateRenamedFolder(const std::wstring& new_path) {
    if (!m_task) return false;
    auto task = std::make_shared<CAddFolder>();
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
    if (FileHelper::entryUnder(root, full_old) != FileHelper::LocalEntry_None ||
        FilteredRename(root, full_new, full_old) != Err_None) {
        TaskLog(L"No permission to rename dir name. restore it but failed.", "CRenameDirTaskRunner::ProcessNoPowerCase",
                __LINE__);
    }
}
