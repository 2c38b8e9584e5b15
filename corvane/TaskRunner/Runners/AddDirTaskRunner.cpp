/*
 * Creates a folder, or several folders of one parent, on the side that lacks them, and records the
 * result. The task decides the way: a downward one makes the local folder, an upward one sends a
 * single or a batch request to the server, under a parent looked up in the cache and checked
 * against the server. The steps share m_nResultCode, which carries the lower layer's code, while
 * the returned 1 or 0 tells whether the step succeeded. If the server refuses for lack of rights,
 * folders without a database row are copied to a backup folder and removed; a folder whose copy is
 * incomplete is put back.
 */
#include <functional>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// true when every file below source has a copy of the same size below target.
bool IsCompleteCopy(const std::wstring& folder, const std::wstring& target) {
    // The tree is listed from this form of the path, so that GetRelativePath strips the same
    // prefix from each record.
    const std::wstring source = GetGenericPath(folder);
    std::vector<xfile_ptr> records;
    std::string text;
    if (!ListLocalTree(records, source, text, [] { return false; })) return false;
    for (const auto& record : records) {
        // An entry that cannot be judged makes the copy incomplete, because BackupFolder removes
        // the original on a true answer.
        if (!record) return false;
        const std::wstring full = CombinePath(source, GetRelativePath(source, record->path));
        const std::wstring copy = CombinePath(target, GetRelativePath(source, record->path));
        // Type 0 is a folder: it has no size to compare and just has to exist in the copy.
        if (record->type == 0) {
            if (!FileHelper::is_directory(copy)) return false;
            continue;
        }
        std::uint64_t original = 0;
        std::uint64_t copied = 0;
        if (FileHelper::getFileSize(full, original) != Err_None || FileHelper::getFileSize(copy, copied) != Err_None ||
            original != copied) {
            return false;
        }
    }
    return true;
}

}  // namespace

int CAddDirTaskRunner::_Run() {
    if (!HasTaskOfKind({TASK_ADD_FOLDER}, L"Add Dir", "CAddDirTaskRunner::_Run")) return 1;
    if (!m_task->bSyncUp) return CreateLocalDir();
    if (m_task->HasSubTasks()) {
        int result = _BatchCreateRemoteDirs();
        // The code is tested as well as the result, since a plain 0 does not tell a lack of rights
        // from another failure.
        if (sync_result::NoRight(m_nResultCode)) ProcessNoPowerCase();
        return result;
    }
    int result = _CreateRemoteDir();
    if (result) {
        // A folder that went meanwhile (CanTaskRun) was not created and has nothing to record.
        if (m_task->xid != 0) result = RecordedResult(AddUploadItemContext(m_task->xid), "CAddDirTaskRunner::_Run");
    } else if (sync_result::NoRight(m_nResultCode)) {
        ProcessNoPowerCase();
    }
    return result;
}

// A folder that is there already counts as created and goes straight on to the recording. The path
// enters the change filter first, so the filter holds it before the folder appears.
int CAddDirTaskRunner::CreateLocalDir() {
    ChangeFilter().pushBack_filter(m_localFullPath);
    const std::wstring root = GetRootLocalPath();
    const FileHelper::LocalEntry entry = FileHelper::entryUnder(root, m_localFullPath);
    if (entry == FileHelper::LocalEntry_None) {
        m_nResultCode = FileHelper::createFoldersUnder(root, m_localFullPath);
        if (m_nResultCode != 0) return 0;
    } else if (entry != FileHelper::LocalEntry_Folder) {
        // A file, link or special file holds the place (or a link lies on the way).
        m_nResultCode = Err_Name_Conflict;
        TaskLog(L"the folder's place is taken by another entry: " + m_localFullPath, "CAddDirTaskRunner::CreateLocalDir",
                __LINE__);
        return 0;
    }
    // Without a context there is nothing to record into, and the folder itself is in place.
    if (!m_context) return 1;
    return RecordedResult(AddLocalItemContext(), "CAddDirTaskRunner::CreateLocalDir");
}

// Returns the parent's xid, or 0 with m_nResultCode set when no folder may be created there. For a
// task path /a/b the cache is asked for /a; the server is asked only if that gave an xid, and a
// parent that has moved there is refused like a missing one.
std::uint64_t CAddDirTaskRunner::ParentForRemoteCreate(const CAddFolder& task, const char* caller) {
    const std::wstring parent_path = GetParentCloudPathW(task.path);
    const std::uint64_t parent_xid = m_context ? m_context->GetCacheItemXid(task.data_xid, parent_path) : 0;
    const bool changed = parent_xid != 0 && IsServerPathChanged(parent_xid, parent_path);
    if (changed) {
        TaskLog(L"云端父节点路径发生变化，可能已被移动或被重命名，忽略本次文件夹节点创建任务。", caller, __LINE__);
    }
    if (parent_xid == 0 || changed) {
        m_nResultCode = Err_Parent_Not_Exist;
        TaskLog(L"Lack of parent node.", caller, __LINE__);
        return 0;
    }
    return parent_xid;
}

// Creates the folder under its parent and leaves the new or adopted xid in the task, from where
// _Run takes it for the recording.
int CAddDirTaskRunner::_CreateRemoteDir() {
    auto* task = dynamic_cast<CAddFolder*>(m_task.get());
    if (!task) return 0;
    const std::uint64_t parent_xid = ParentForRemoteCreate(*task, "CAddDirTaskRunner::_CreateRemoteDir");
    if (parent_xid == 0) return 0;
    const std::wstring parent_path = GetParentCloudPathW(task->path);
    if (!CanTaskRun()) {
        // The 1 returned next means success to _Run, and the zero xid is what makes it skip the
        // recording.
        task->xid = 0;  // nothing made, nothing to record
        return 1;
    }
    const bool share = task->space_type == 1;
    const std::string token = CUserContext::GetInstance().getToken();
    CreateFolderItem create(task->name, parent_xid, token);
    ErrorNo code = create.Excute(share);
    std::uint64_t xid = create.GetNewXid();
    // 11: a folder of that name exists already; 4002: the name is taken. Either way a folder
    // found under that name is adopted, so that what goes into it does not fail.
    if (sync_result::NameRefused(code)) {
        // Kept because the look-up overwrites code. If the look-up succeeds but finds xid 0, the
        // refusal is restored and the method returns 0; if it finds xid 57, code stays Err_None,
        // 57 goes into the task and the method returns 1.
        const ErrorNo refused = code;
        CFindItem find(token, parent_xid, UnicodeToUtf8(task->name), kMatchXtypeFolder, share);
        CFindItem::ItemInfo_st info;
        code = find.Excute(info);
        // A look-up that finds no folder leaves the creation failed.
        if (code == Err_None && info.xid == 0) code = refused;
        if (code == Err_None) {
            const std::wstring server_name = Utf8ToUnicode(info.name);
            if (!server_name.empty() && server_name != task->name) {
                const std::wstring new_item = CombinePath(parent_path, server_name);
                const std::wstring new_full = FullPathOf(new_item);
                // The local folder takes the server's spelling of the name. The task and
                // m_localFullPath change only after the rename worked, so that both still name the
                // folder on disk if it failed; the xid is adopted either way.
                if (FilteredRename(ChangeFilter(), GetRootLocalPath(), m_localFullPath, new_full) == Err_None) {
                    task->SetPath(new_item, task->data_xid);
                    m_localFullPath = new_full;
                }
            }
            xid = info.xid;
        }
    } else if (code == Err_None && xid == 0) {
        // A success without an xid is turned into a failure, since _Run would otherwise read the
        // zero as nothing to record.
        code = static_cast<ErrorNo>(14);
    }
    m_nResultCode = code;
    task->xid = xid;
    return code == Err_None ? 1 : 0;
}

// Creates the task's folder and its sub-tasks' folders with one request. They are siblings: a task
// a with sub-tasks b and c sends the names a, b and c, all under the parent of a.
int CAddDirTaskRunner::_BatchCreateRemoteDirs() {
    auto* task = dynamic_cast<CAddFolder*>(m_task.get());
    if (!task || !m_context) return 0;
    const std::wstring parent_path = GetParentCloudPathW(task->path);
    const std::uint64_t parent_xid = ParentForRemoteCreate(*task, "CAddDirTaskRunner::_BatchCreateRemoteDirs");
    if (parent_xid == 0) return 0;
    const std::int32_t parent_role = m_context->GetCacheItemRole(task->data_xid, parent_path);
    std::vector<std::string> names{UnicodeToUtf8(task->name)};
    for (const auto& sub : task->sub_tasks) {
        if (sub) names.push_back(UnicodeToUtf8(sub->name));
    }
    const bool share = task->space_type == 1;
    BatchCreateFolderItem batch(names, parent_xid, CUserContext::GetInstance().getToken());
    m_nResultCode = batch.Excute(share);
    // No folder of a refused name is adopted here; that look-up belongs to _CreateRemoteDir.
    if (m_nResultCode != 0) return 0;
    std::vector<xfile_ptr> records;
    for (const auto& info : batch.GetResult()) {
        auto record = std::make_shared<xfile>();
        record->name = Utf8ToUnicode(info.name);
        record->path = CombinePath(parent_path, record->name);
        record->xid = info.xid;
        record->pxid = info.parent_xid;
        record->mtime = info.mtime;
        record->opver = static_cast<std::uint64_t>(info.op_version);
        record->version = info.file_version;
        record->status = info.status;
        record->type = 0;
        record->space_type = share ? 1 : 0;
        record->role = share ? parent_role : 5;
        records.push_back(record);
    }
    // The database comes before the cache, so the cache does not receive folders whose rows could
    // not be written.
    if (!m_context->AddDBItems(task->data_xid, records)) {
        return RecordedResult(false, "CAddDirTaskRunner::_BatchCreateRemoteDirs");
    }
    m_context->AddCacheItems(task->data_xid, records);
    return 1;
}

void CAddDirTaskRunner::ProcessNoPowerCase() {
    if (!m_task || !m_context) return;
    // Only an upward task without a database row qualifies: its folder was never recorded as
    // synchronised. The sub-tasks are judged one by one, as some may have a row and others not.
    auto needs_backup = [this](const CTaskDataPtr& task) {
        if (!task || !task->bSyncUp) return false;
        CItemLocator at{task->data_xid, task->path, 0};
        return !m_context->QueryDBItem(&at);
    };
    if (needs_backup(m_task)) {
        BackupFolder(m_localFullPath, m_task->path, m_context->GetBackupFolder(m_task->space_type, 0));
    }
    auto* task = dynamic_cast<CAddFolder*>(m_task.get());
    if (!task) return;
    for (const auto& sub : task->sub_tasks) {
        if (!needs_backup(sub)) continue;
        BackupFolder(CombinePath(m_context->GetRootLocalPath(sub->data_xid), sub->path), sub->path,
                     m_context->GetBackupFolder(sub->space_type, 0));
    }
}

// Moves a folder that may not be uploaded into the backup folder, keeping its item path below it:
// /team/x goes to team/x under the backup folder. The original is removed only after the copy has
// been checked. The change filter is held for the whole scope, which covers the taking out, the
// removal and a putting back.
void CAddDirTaskRunner::BackupFolder(const std::wstring& local_path, const std::wstring& item_path,
                                     const std::wstring& backup_folder) {
    CScopedChangeFilter hold(local_path, &ChangeFilter(), true);
    const std::wstring root = GetRootLocalPath();
    if (FileHelper::entryUnder(root, local_path) == FileHelper::LocalEntry_Folder && !backup_folder.empty()) {
        const std::wstring target = CombinePath(backup_folder, item_path);
        if (FileHelper::createFoldersUnder(CTaskRunnerContext::GetSyncDirectory(), target) == Err_None) {
            // The folder leaves its place first and is copied from where no save can reach it.
            BeforeLocalRemoval(local_path);
            const std::wstring aside = TakenOutPath(local_path);
            const ErrorNo taken =
                FileHelper::takeOutUnchanged(root, local_path, aside, FileHelper::stampOf(local_path, root));
            // The steps run left to right and stop at the first failure, so nothing is copied from
            // a folder that was not taken out.
            const bool complete =
                taken == Err_None &&
                FileHelper::copy_dir(aside, target, CTaskRunnerContext::GetSyncDirectory()) == Err_None &&
                IsCompleteCopy(aside, target);
            if (complete && m_item) {
                m_item->SetTransferMode(
                    0, Backup_Detail_Data(local_path, target, GetSkinString(kStrBackupReasonNoPower)));
            }
            if (!complete) {
                TaskLog(L"backup copy of folder incomplete, folder kept: " + local_path,
                        "CAddDirTaskRunner::BackupFolder", __LINE__);
            }
            // The taken-out folder is deleted only behind a complete copy; otherwise gone stays
            // false and the next line restores it.
            const bool gone =
                complete && FileHelper::removeFolderUnder(ParentPathOf(aside), aside, true) == Err_None;
            // Puts the folder back when it was taken out but not removed, be it for an incomplete
            // copy or a failed removal, and also when the taking out itself reported a conflict.
            if ((taken == Err_None && !gone) || taken == Err_File_Conflict) PutBackTakenOut(ChangeFilter(), root, aside, local_path);
        }
    }
}
