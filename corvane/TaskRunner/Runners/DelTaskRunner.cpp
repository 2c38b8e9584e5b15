/*
 * Carries out deletions that one side has to take over from the other: single files and folders in
 * both directions, and batches on the server. Remote deletes pass through a semaphore, check that
 * the server still has the item at the expected path where the task's flow asks for it, and send
 * an op version along. Local deletes first move the item aside and then remove it, so that a file
 * edited since the last sync is kept or put back. After a delete, or a refusal for lack of rights,
 * the item is dropped from the records; m_nResultCode carries the last code between the steps.
 */
#include <unistd.h>

#include <algorithm>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/ThreadPool/semaphore.h"
#include "corvane/planning/TaskHandler.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/DeleteNetDiskItem.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// Posts once and returns the same semaphore. The callers run it as the initialiser of a
// function-local static, so the Post happens exactly once, even when several threads arrive
// together.
semaphore& MakeOpenSemaphore(semaphore& s) {
    s.Post();
    return s;
}

// Holds a runner semaphore for a scope and releases it after the runner's pause.
class SemaphoreHold {
public:
    SemaphoreHold(semaphore& s, const CSyncTaskBaseRunner& runner) : s_(s), runner_(runner) { s_.Wait(); }
    // The pause is spent before the Post, while the semaphore is still held, so the next runner
    // waits it out too and requests are spaced. It applies on each way out of the scope, early
    // returns included.
    ~SemaphoreHold() {
        runner_.RunnerSleep(CDelTaskRunner::kServerPauseMs);
        s_.Post();
    }

private:
    semaphore& s_;
    const CSyncTaskBaseRunner& runner_;
};

// The op version sent for a delete: a folder's subtree version when it has one.
std::int64_t DeleteOpVersion(const CTaskData& task) {
    // With opVer 7 and subtree_opVer 12 the result is 12, so changes inside the folder count; with
    // a subtree_opVer of 3 it stays 7. A negative subtree_opVer means there is none, and opVer is
    // used alone.
    if (auto* folder = dynamic_cast<const CDelFolder*>(&task)) {
        if (folder->subtree_opVer >= 0) return std::max(folder->opVer, folder->subtree_opVer);
    }
    return task.opVer;
}

}  // namespace

semaphore& DeleteRunnerSemaphore() {
    static semaphore s;
    static semaphore& opened = MakeOpenSemaphore(s);
    return opened;
}

semaphore& BatchDeleteRunnerSemaphore() {
    static semaphore s;
    static semaphore& opened = MakeOpenSemaphore(s);
    return opened;
}


// ---- CDelTaskRunner ----

int CDelTaskRunner::_Run() {
    if (!HasTaskOfKind({TASK_DEL_FOLDER, TASK_DEL_FILE}, L"Del", "CDelTaskRunner::_Run")) return 1;
    if (m_task->bSyncUp) {
        // A link or special file in the item's place is not the item gone: the server keeps it.
        if (FileHelper::entryUnder(GetRootLocalPath(), m_localFullPath) == FileHelper::LocalEntry_Unsynced) {
            m_nResultCode = Err_Name_Conflict;
            TaskLog(L"a link or special file holds the place, the server item is kept: " + m_localFullPath,
                    "CDelTaskRunner::_Run", __LINE__);
            return 0;
        }
        bool ok = DeleteRemoteItem();
        if (ok) {
            // Works for a task that came without an xid too, because DeleteRemoteItem stores the
            // one it found in the task.
            DelItemContext(m_task->xid);
        } else if (sync_result::NoRight(m_nResultCode)) {
            ProcessNoPowerCase();
        }
        return ok ? 1 : 0;
    }
    // True also covers a changed file that was kept: its row is dropped here as well, so that the
    // file counts as new.
    bool ok = DeleteLocalItem();
    if (ok) DelDBItemContext();
    return ok ? 1 : 0;
}

bool CDelTaskRunner::DeleteRemoteItem() {
    SemaphoreHold hold(DeleteRunnerSemaphore(), *this);
    if (!m_task || !m_context) return true;
    std::uint64_t xid = m_task->xid;
    // The task may come without an xid; the cache then supplies the one known for its path.
    if (xid == 0) xid = m_context->GetCacheItemXid(m_task->data_xid, m_task->path);
    if (xid == 0) {
        TaskLog(L"参数错误xid==0", "CDelTaskRunner::DeleteRemoteItem", __LINE__);
        return false;
    }
    // An item that was moved or renamed on the server is no longer the one deleted here, so it is
    // left alone.
    if (IsServerPathChanged(xid, m_task->path)) {
        TaskLog(L"云端该节点路径发生变化，可能已被移动或被重命名，忽略本次删除任务。", "CDelTaskRunner::DeleteRemoteItem",
                __LINE__);
        return false;
    }
    CDeleteNetDiskItem del(xid, CUserContext::GetInstance().getToken(), DeleteOpVersion(*m_task));
    m_nResultCode = del.Excute(m_task->space_type == 1);
    if (sync_result::Archived(m_nResultCode)) {
        m_task->xid = xid;
        TaskLog(L"删除远端文件【" + m_task->path + L"】成功", "CDelTaskRunner::DeleteRemoteItem", __LINE__);
        return true;
    }
    TaskLog(FormatStringW(L"删除远端文件【%ls】失败，错误码【%d】", m_task->path.c_str(), m_nResultCode),
            "CDelTaskRunner::DeleteRemoteItem", __LINE__);
    return false;
}

// Returns 1 when nothing is there and the delete is already fulfilled, -1 when the entry must not
// be touched, and 0 when the caller may go on. Callers end on a non-zero answer and return checked
// > 0, which makes 1 true and -1 false.
int CDelTaskRunner::CheckLocalPlace(const std::wstring& full_path, const char* caller) {
    const FileHelper::LocalEntry entry = FileHelper::entryUnder(GetRootLocalPath(), full_path);
    if (entry == FileHelper::LocalEntry_None) return 1;
    if (entry != FileHelper::LocalEntry_Unsynced) return 0;
    m_nResultCode = Err_Name_Conflict;
    TaskLog(L"a link or special file holds the place, left alone: " + full_path, caller, __LINE__);
    return -1;
}

// Removes the file if it still matches its row. A false with a zero m_nResultCode means it was
// kept because it differs or has no row; DeleteLocalItem relies on that to tell it from a failure.
bool CDelTaskRunner::DeleteLocalFile(const std::wstring& full_path, const xfile_ptr& row) {
    if (const int checked = CheckLocalPlace(full_path, "CDelTaskRunner::DeleteLocalFile")) return checked > 0;
    const std::wstring root = GetRootLocalPath();
    // Taken before the check: a save from here on is seen when the file is taken out.
    const FileHelper::FileStamp checked_stamp = FileHelper::stampOf(full_path, root);
    // Only a file whose last synchronised state it still is may go.
    if (!row || !LocalFileMatchesRow(full_path, *row)) {
        TaskLog(L"local file changed since the last sync, kept: " + full_path, "CDelTaskRunner::DeleteLocalFile",
                __LINE__);
        return false;
    }
    BeforeLocalRemoval(full_path);
    const std::wstring aside = TakenOutPath(full_path);
    // The stamp from before the comparison is handed over, so a save between the comparison and
    // this step shows up as Err_File_Conflict instead of being deleted.
    m_nResultCode = FileHelper::takeOutUnchanged(root, full_path, aside, checked_stamp);
    if (m_nResultCode == Err_Local_FileNotExist) m_nResultCode = 0;
    if (m_nResultCode == Err_None) {
        m_nResultCode = FileHelper::removeUnder(ParentPathOf(aside), aside);
        return m_nResultCode == 0;
    }
    if (m_nResultCode == Err_File_Conflict) {
        PutBackTakenOut(ChangeFilter(), root, aside, full_path);
        m_nResultCode = Err_File_Conflict;
        TaskLog(L"local file saved after its check, kept: " + full_path, "CDelTaskRunner::DeleteLocalFile", __LINE__);
    }
    return false;
}

// The folder leaves its place in one step; each file in it is then checked against its own row
// where no save can reach it. Files that differ and entries without a row go back.
bool CDelTaskRunner::DeleteLocalFolder(const std::wstring& full_path) {
    if (const int checked = CheckLocalPlace(full_path, "CDelTaskRunner::DeleteLocalFolder")) return checked > 0;
    const std::wstring root = GetRootLocalPath();
    BeforeLocalRemoval(full_path);
    const std::wstring aside = TakenOutPath(full_path);
    m_nResultCode = FileHelper::takeOutUnchanged(root, full_path, aside, FileHelper::stampOf(full_path, root));
    // A folder that is already gone is the wanted end state.
    if (m_nResultCode == Err_Local_FileNotExist) {
        m_nResultCode = 0;
        return true;
    }
    if (m_nResultCode != Err_None) {
        if (m_nResultCode == Err_File_Conflict) PutBackTakenOut(ChangeFilter(), root, aside, full_path);
        return false;
    }
    // Rows are keyed by item path: the folder's own path plus the part below it.
    const std::wstring taken = GetGenericPath(aside);
    std::wstring folder_item = GetGenericPath(m_task->path);
    while (!folder_item.empty() && folder_item.back() == L'/') folder_item.pop_back();
    std::vector<xfile_ptr> records;
    std::string text;
    // Without a full listing the files cannot be checked, so the whole folder goes back untouched.
    if (!ListLocalTree(records, taken, text, [] { return false; })) {
        PutBackTakenOut(ChangeFilter(), root, aside, full_path);
        m_nResultCode = 10;
        return false;
    }
    bool kept = false;
    std::vector<std::wstring> folders;
    for (const auto& record : records) {
        if (!record) continue;
        if (record->type == 0) {
            folders.push_back(record->path);
            continue;
        }
        std::wstring below = GetRelativePath(taken, record->path);
        if (below.empty() || below[0] != L'/') below.insert(0, L"/");
        // For a task path /docs/ and a taken-out file whose part below the folder is /y.txt, the
        // row is looked up under /docs/y.txt. The path aside is used for reading and removing the
        // file, not for the look-up.
        CItemLocator at{m_task->data_xid, folder_item + below, 0};
        const xfile_ptr row = m_context->QueryDBItem(&at);
        // The order matters: the file is removed only once a row was found and matches. A removal
        // that fails counts as kept too, so the folder is then not removed as a whole.
        if (!row || !LocalFileMatchesRow(record->path, *row) ||
            FileHelper::removeUnder(taken, record->path) != Err_None) {
            TaskLog(L"local file changed since the last sync, kept: " + full_path + below,
                    "CDelTaskRunner::DeleteLocalFolder", __LINE__);
            kept = true;
        }
    }
    if (!kept) {
        // Each listed file has been removed by now, and what is left goes together with the
        // folder. If this fails, the code stays set and the remains are put back below.
        m_nResultCode = FileHelper::removeFolderUnder(ParentPathOf(aside), aside, true);
        if (m_nResultCode == Err_None) return true;
    }
    // Deepest folders first; a folder that still holds a kept file stays.
    std::sort(folders.begin(), folders.end(), [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
    // A folder's path is longer than its parent's, so the order by size reaches /a/b before /a,
    // and a parent emptied by this can go as well.
    for (const auto& folder : folders) FileHelper::removeFolderUnder(taken, folder, false);
    if (PutBackTakenOut(ChangeFilter(), root, aside, full_path).empty()) m_nResultCode = Err_File_Conflict;
    // When files were kept and put back, the code is still Err_None from the taking out, so this
    // returns true and _Run drops the rows as it does for a changed single file. A failed removal
    // or a failed putting back returns false.
    return m_nResultCode == Err_None;
}

bool CDelTaskRunner::DeleteLocalItem() {
    if (!m_task) return true;
    ChangeFilter().pushBack_filter(m_localFullPath);
    // Cleared before the checks, because a zero code after a false from DeleteLocalFile is read
    // below as kept, not failed.
    m_nResultCode = 0;
    if (IsFolderKind(m_task->EnumTaskType)) {
        // The files in a folder are checked against their rows, which takes a context.
        if (!m_context) return false;
        return DeleteLocalFolder(m_localFullPath);
    }
    CItemLocator at{m_task->data_xid, m_task->path, 0};
    xfile_ptr row = m_context ? m_context->QueryDBItem(&at) : nullptr;
    if (DeleteLocalFile(m_localFullPath, row)) return true;
    // Saved after the check: kept like an edit, and the task is reported as a conflict.
    if (m_nResultCode == Err_File_Conflict) DelDBItemContext();
    // A conflict leaves here with false, so _Run does not get to its own DelDBItemContext; that is
    // why the row was dropped just before.
    if (m_nResultCode != 0) return false;
    // Kept because it changed: forgetting its row lets the next round upload it.
    return true;
}

// The server keeps the item when the right to delete it is lacking. Its records are dropped all
// the same, so they no longer pair it with the missing local item.
void CDelTaskRunner::ProcessNoPowerCase() {
    if (m_task) DelItemContext(m_task->xid);
}

// ---- CBatchDelTaskRunner ----

std::wstring CBatchDelTaskRunner::GetTaskName() const {
    if (!m_task) return CSyncTaskBaseRunner::GetTaskName();
    std::string json;
    m_task->ToJson(json);
    return L"任务类型：" + GetTaskTypeName() + L", 任务方向：" + (m_task->bSyncUp ? L"上行" : L"下行") +
           L" , 操作路径：" + Utf8ToUnicode(json);
}

int CBatchDelTaskRunner::_Run() {
    // Taken before the task is looked at and held for the whole batch, so batches run one after
    // another with the pause between them.
    SemaphoreHold hold(BatchDeleteRunnerSemaphore(), *this);
    // The dynamic_cast here is what allows DeleteBatch to use a static_cast.
    if (!HasTaskOfKind({TASK_DEL_BATCH}, L"Batch Del", "CBatchDelTaskRunner::_Run") ||
        !dynamic_cast<CDelBatch*>(m_task.get())) {
        return 1;
    }
    if (!m_task->bSyncUp) return 1;
    return DeleteBatch() ? 1 : 0;
}

// Members are split by space type because one request serves one kind of space. Type 1 is not
// started when type 0 reports a failure.
bool CBatchDelTaskRunner::DeleteBatch() {
    auto* batch = static_cast<CDelBatch*>(m_task.get());
    if (!BatchDeleteServNodes(batch->GetTasksBySpaceType(0), 0)) return false;
    return BatchDeleteServNodes(batch->GetTasksBySpaceType(1), 1);
}

bool CBatchDelTaskRunner::BatchDeleteServNodes(const TaskDataList& members, int space) {
    if (members.empty()) return true;
    if (members.size() == 1) {
        DeleteServNode(members.front());
        return true;
    }
    bool last_ok = false;
    std::size_t next = 0;
    while (next < members.size()) {
        const std::size_t left = members.size() - next;
        // Avoids a last chunk of one member. Were kChunk 100, then 101 members would go as 99 and
        // 2 instead of 100 and 1, while 250 would go as 100, 100 and 50.
        const std::size_t size = left == kChunk + 1 ? kChunk - 1 : std::min(left, kChunk);
        std::vector<std::uint64_t> xids;
        std::vector<std::int64_t> versions;
        TaskDataList sent;
        for (std::size_t i = next; i < next + size; ++i) {
            const CTaskDataPtr& member = members[i];
            // The null test has to come first, as HeldByUnsyncedEntry reads the member.
            if (!member || member->xid == 0 || HeldByUnsyncedEntry(member)) continue;
            if (IsServerPathChanged(member->xid, member->path)) {
                TaskLog(L"云端该节点路径发生变化，可能已被移动或被重命名，从批量删除任务中剔除该节点。",
                        "CBatchDelTaskRunner::BatchDeleteServNodes", __LINE__);
                continue;
            }
            // The three lists grow together: the same index means the same member in each, and
            // sent holds just those that are part of the request.
            xids.push_back(member->xid);
            versions.push_back(DeleteOpVersion(*member));
            sent.push_back(member);
        }
        // Advances by the members looked at, not by those sent, so skipped ones are not tried
        // again.
        next += size;
        if (xids.empty()) continue;
        CBatchDeleteNetDiskItem del(CUserContext::GetInstance().getToken(), xids, versions);
        m_nResultCode = del.Excute(space == 1);
        // A refusal for lack of rights drops the records too, as in the single delete.
        if (m_nResultCode == Err_None || sync_result::NoRight(m_nResultCode)) ForgetDeletedNodes(sent);
        last_ok = m_nResultCode == 0;
    }
    return last_ok;
}

// Tells whether a link or special file sits at the member's local place. The member then must not
// be deleted on the server, since its local absence is no deletion by the user; the code is set
// for the caller.
bool CBatchDelTaskRunner::HeldByUnsyncedEntry(const CTaskDataPtr& member) {
    if (!m_context) return false;
    const std::wstring root = m_context->GetRootLocalPath(member->data_xid);
    const std::wstring full = CombinePath(root, member->path);
    if (FileHelper::entryUnder(root, full) != FileHelper::LocalEntry_Unsynced) return false;
    m_nResultCode = Err_Name_Conflict;
    TaskLog(L"a link or special file holds the place, the server item is kept: " + full,
            "CBatchDelTaskRunner::HeldByUnsyncedEntry", __LINE__);
    return true;
}

bool CBatchDelTaskRunner::DeleteServNode(const CTaskDataPtr& member) {
    if (!member || HeldByUnsyncedEntry(member)) return false;
    std::uint64_t xid = member->xid;
    if (xid == 0 && m_context) xid = m_context->GetCacheItemXid(member->data_xid, member->path);
    if (xid == 0) {
        TaskLog(L"参数错误xid==0", "CBatchDelTaskRunner::DeleteServNode", __LINE__);
        return false;
    }
    // The member's own op version, so that the service can refuse a delete of a newer item.
    CDeleteNetDiskItem del(xid, CUserContext::GetInstance().getToken(), DeleteOpVersion(*member));
    m_nResultCode = del.Excute(member->space_type == 1);
    if (sync_result::Archived(m_nResultCode)) {
        // Stored before the forgetting, because ForgetDeletedNode builds its record from the
        // member.
        member->xid = xid;
        ForgetDeletedNode(member);
        TaskLog(L"删除远端文件【" + member->path + L"】成功", "CBatchDelTaskRunner::DeleteServNode", __LINE__);
        return true;
    }
    TaskLog(FormatStringW(L"删除远端文件【%ls】失败，错误码【%d】", member->path.c_str(), m_nResultCode),
            "CBatchDelTaskRunner::DeleteServNode", __LINE__);
    if (sync_result::NoRight(m_nResultCode)) ForgetDeletedNode(member);
    return false;
}

void CBatchDelTaskRunner::ForgetDeletedNodes(const TaskDataList& members) {
    for (const auto& member : members) ForgetDeletedNode(member);
}

// Removes the item from the cache and, with its subtree, from the database, both by one record
// made from the task. Without a context there are no records to remove.
void CBatchDelTaskRunner::ForgetDeletedNode(const CTaskDataPtr& member) {
    if (!member || !m_context) return;
    xfile_ptr record = TaskDataToXFile(*member);
    m_context->DelCacheItem(member->data_xid, record);
    m_context->DelDBFolderTree(member->data_xid, record);
}
