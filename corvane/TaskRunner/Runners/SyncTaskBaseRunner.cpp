/*
 * Carries one planned sync task from its start notice to its end notice and supplies the path,
 * record and rename helpers that concrete runners build on. The factory picks a runner by task
 * kind and direction and gives it a task-list item. Run then announces the start, stops early on a
 * failed dependency or a cancel, calls _Run, and reports the result code through that item. The
 * record methods work on the fields of the shared task data, so those must be up to date before a
 * row is built from them.
 */
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"

#include <sys/stat.h>

#include <cwctype>

#include <json/value.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "common/xfile.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/planning/TaskHandler.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {
const char kSource[] = "SyncTaskRunner";
const wchar_t kDependencyFailed[] = L"依赖任务失败，不再执行。";

// The cut counts wchar_t units, not bytes: a text of 1500 units keeps its first 1024, and one of
// exactly 1024 is unchanged.
std::wstring Limit1024(std::wstring text) {
    if (text.size() > 1024) text.resize(1024);
    return text;
}

}  // namespace

// The local path and table name are filled only when both the task and the context are given.
// Otherwise they stay empty and construction still succeeds, which is why the methods below test
// both pointers again.
CSyncTaskBaseRunner::CSyncTaskBaseRunner(const CTaskDataPtr& task, const std::shared_ptr<CTaskRunnerContext>& context)
    : m_task(task), m_context(context) {
    if (m_task && m_context) {
        if (m_localFullPath.empty()) m_localFullPath = FullPathOf(m_task->path);
        m_tableName = m_context->GetTableName(m_task->data_xid);
    }
    if (!m_task) TaskLog(GetLogPrefix() + L"Task Data is NULL!", "CSyncTaskBaseRunner::CSyncTaskBaseRunner", __LINE__);
}

CSyncTaskBaseRunner::~CSyncTaskBaseRunner() = default;

// A missing task and a task of an unlisted kind both end in the log line and false. After a true
// result the caller may dereference m_task and rely on its EnumTaskType being one of kinds.
bool CSyncTaskBaseRunner::HasTaskOfKind(std::initializer_list<int> kinds, const wchar_t* what,
                                        const char* function) const {
    if (m_task) {
        for (int kind : kinds) {
            if (m_task->EnumTaskType == kind) return true;
        }
    }
    TaskLog(GetLogPrefix() + what + L" Task Data is NULL or invalid!", function, __LINE__);
    return false;
}

// The message is passed as an argument of the format, not as the format itself, so a percent sign
// in a path is printed as it stands.
void CSyncTaskBaseRunner::TaskLog(const std::wstring& message, const char* function, int line) const {
    LogTools::WriteTypeLogA(LOG_TYPE_TASK, "%s\n代码文件:%s,方法名称:%s,代码行%d", UnicodeToUtf8(message).c_str(), kSource,
                            function, line);
}

std::wstring CSyncTaskBaseRunner::FullPathOf(const std::wstring& item_path) const {
    if (!m_task || !m_context) return std::wstring();
    return CombinePath(m_context->GetRootLocalPath(m_task->data_xid), item_path);
}

IChangeFilterTempList& CSyncTaskBaseRunner::ChangeFilter() const {
    return m_context ? m_context->ChangeFilter() : NoChangeFilter();
}

void CSyncTaskBaseRunner::RunnerSleep(std::uint32_t ms) const {
    if (m_context) {
        m_context->RunnerSleep(ms);
    } else {
        platform::SleepMs(ms);
    }
}

void CSyncTaskBaseRunner::BeforeLocalRemoval(const std::wstring& path) const {
    if (m_context) m_context->BeforeLocalRemoval(path);
}

std::wstring CSyncTaskBaseRunner::GetRootLocalPath() const {
    if (!m_task || !m_context) return std::wstring();
    return m_context->GetRootLocalPath(m_task->data_xid);
}

std::wstring CSyncTaskBaseRunner::GetLogPrefix() const {
    return FormatStringW(L"[TID=%u,TaskAddr=%p]", static_cast<unsigned>(platform::CurrentThreadId()),
                         static_cast<const void*>(this));
}

std::wstring CSyncTaskBaseRunner::GetTaskTypeName() const {
    return m_task ? ::GetTaskTypeName(m_task->EnumTaskType) : std::wstring();
}

// The path comes last, so the 1024 limit cuts the end of a very long path and keeps the kind and
// the direction readable.
std::wstring CSyncTaskBaseRunner::GetTaskName() const {
    if (!m_task) return CNetTaskBase::GetTaskName();
    return Limit1024(L"任务类型：" + GetTaskTypeName() + L", 任务方向：" + (m_task->bSyncUp ? L"上行" : L"下行") +
                     L" , 操作路径：" + m_task->path);
}

void CSyncTaskBaseRunner::LogTaskBegin() {
    if (!m_task) {
        TaskLog(GetLogPrefix() + L"Begin==>Task Data is NULL!", "CSyncTaskBaseRunner::LogTaskBegin", __LINE__);
        return;
    }
    LogTools::WriteZOzadaLogW(GetLogPrefix() + L"开始同步任务：" + GetTaskName(), LogTools::LEVEL_DEBUG, LOG_TYPE_TASK);
}

void CSyncTaskBaseRunner::LogTaskEnd() {
    if (!m_task) {
        TaskLog(GetLogPrefix() + L"End==>Task Data is NULL!", "CSyncTaskBaseRunner::LogTaskEnd", __LINE__);
        return;
    }
    LogTools::WriteZOzadaLogW(GetLogPrefix() + L"同步任务结束。执行结果：【" + m_strResult + L"】返回状态码:【" +
                                  std::to_wstring(m_nResultCode) + L": " + CNetTaskBase::GetErrorDesc(m_nResultCode) +
                                  L"】" + GetTaskName(),
                              LogTools::LEVEL_DEBUG, LOG_TYPE_TASK);
}

// m_item is empty when none was set or when the task list had already stopped at creation. The
// task then runs without start or end notices to the list.
void CSyncTaskBaseRunner::OnTaskBegin() {
    LogTaskBegin();
    if (m_item) m_item->OnStarted();
}

// m_strResult and m_nResultCode must be final before this call: the log line prints both, and the
// item takes the code to decide between done and failed.
void CSyncTaskBaseRunner::OnTaskEnd() {
    LogTaskEnd();
    if (m_item) m_item->OnCompleted(this);
}

// The item's flag is how CancelAllTasks and OnThreadCountChanged reach a runner, since they know
// only the items and not the runners.
bool CSyncTaskBaseRunner::IsTaskCancelled() { return m_nStop != 0 || (m_item && m_item->IsCancelled()); }

// Each way out passes through OnTaskEnd once, which is what takes the item off the running list.
// The return value is 0 for a failure and for a cancel alike; only the result code tells them
// apart.
int CSyncTaskBaseRunner::Run() {
    // Set before anything can fail, so an exit that writes no text of its own, such as the cancel
    // below, still reports this one.
    m_strResult = L"Failed";
    OnTaskBegin();
    // A dependent task without a shared result is treated like one whose dependency failed, and so
    // is any value but 1. The value is read once, here, so the task it relies on must have stored
    // its result before this one starts.
    if (m_bDepends && (!m_spReliedResult || *m_spReliedResult != 1)) {
        m_strResult = kDependencyFailed;
        m_nResultCode = Err_Depend_Failed;
        OnTaskEnd();
        return 0;
    }
    // A task cancelled before it ran did nothing: it ends as cancelled, never as a success,
    // so that its dependants do not run either.
    if (IsTaskCancelled()) {
        m_nResultCode = Err_UserCancel;
        OnTaskEnd();
        return 0;
    }
    int result = _Run();
    // Success overwrites whatever code _Run left behind, so a runner cannot succeed and report a
    // code other than 0.
    if (result) {
        m_strResult = L"Succeed";
        m_nResultCode = 0;
    } else if (m_nResultCode == 0) {
        // A failure must not leave with 0, because the task list describes code 0 as a success.
        // The replacement is the value m_nResultCode starts with, so a runner that sets no code
        // ends the same way.
        m_nResultCode = 5;
    }
    OnTaskEnd();
    return result;
}

// Downward tasks pass without a look at the disk. A missing task passes too, so true does not mean
// that m_task can be used.
bool CSyncTaskBaseRunner::CanTaskRun() {
    if (!m_task || !m_task->bSyncUp) return true;
    // A link or special file in the item's place is not the item: nothing goes up through it.
    const FileHelper::LocalEntry entry = FileHelper::entryUnder(GetRootLocalPath(), m_localFullPath);
    if (entry == FileHelper::LocalEntry_File || entry == FileHelper::LocalEntry_Folder) return true;
    TaskLog(L"This Task Can't Run. Task Path=" + m_localFullPath, "CSyncTaskBaseRunner::CanTaskRun", __LINE__);
    return false;
}

// Asks the server for the node's current data, copies it into m_task and builds the record from
// there. The task therefore keeps the new values even when writing the row fails. Kinds numbered
// up to TASK_DEL_BATCH are refused, as are downward tasks and an xid of 0.
bool CSyncTaskBaseRunner::AddUploadItemContext(std::uint64_t xid, const UploadedVersion* uploaded) {
    if (!m_task || xid == 0 || !m_context || !m_task->bSyncUp || m_task->EnumTaskType <= TASK_DEL_BATCH) return false;
    ErrorNo err = Err_Failded;
    CFileInfoFetch fetch(xid, CUserContext::GetInstance().getToken());
    const std::string reply = fetch.GetInfo(err);
    if (err != Err_None) {
        TaskLog(L"get node info call failed. can't update the DB item info.", "CSyncTaskBaseRunner::AddUploadItemContext",
                __LINE__);
        return false;
    }
    Json::Value root;
    if (reply.empty() || !JsonHlp::ParseStrict(reply, root) || !root.isObject()) {
        TaskLog(L"get node info empty or bad data. can't update the DB item info.",
                "CSyncTaskBaseRunner::AddUploadItemContext", __LINE__);
        return false;
    }
    const Json::Value& data = root["data"];
    // A field that is missing or not an integer reads as 0 instead of failing the whole record.
    auto u64 = [&data](const char* key) { return data[key].isIntegral() ? data[key].asUInt64() : 0; };
    auto i64 = [&data](const char* key) { return data[key].isIntegral() ? data[key].asInt64() : 0; };
    m_task->xid = xid;
    m_task->p_xid = u64("parent_xid");
    m_task->opVer = i64("op_version");
    m_task->space_type = static_cast<std::int32_t>(i64("is_share"));
    // Only items with a space_type other than 0 take their role from the server's reply; the
    // others get 5, the same value AddLocalItemContext gives them.
    m_task->role = m_task->space_type != 0 ? tessary::filesystem::role_level(u64("role")) : 5;
    // The cast gives null for task data that is not a CAddFile, and size, version and SHA-1 are
    // then skipped.
    if (auto* file = dynamic_cast<CAddFile*>(m_task.get())) {
        file->size = i64("xsize");
        file->version = i64("file_version");
        file->sha1 = data["sha1"].isString() ? data["sha1"].asString() : std::string();
        // Suppose this upload made version 7 and version 8 arrived before the info call. The row
        // gets 7 with the uploaded SHA-1 and size; recording 8 would mark content as synchronised
        // that the local file does not have. The test is for any difference, not just a higher
        // number.
        if (uploaded && file->version != uploaded->version) {
            TaskLog(FormatStringW(L"the server holds version %lld already, version %lld is recorded: ",
                                  static_cast<long long>(file->version), static_cast<long long>(uploaded->version)) +
                        m_localFullPath,
                    "CSyncTaskBaseRunner::AddUploadItemContext", __LINE__);
            file->version = uploaded->version;
            file->sha1 = uploaded->sha1;
            file->size = uploaded->size;
            m_task->opVer = 0;  // the op version of the uploaded version is not known
        }
    }
    xfile_ptr record = TaskDataToXFile(*m_task);
    // The row is written before the cached tree. If it fails, the cache does not get the node
    // either, so the tree does not claim an item the table lacks.
    if (!m_context->AddDBItem(m_task->data_xid, record)) return false;
    m_context->AddCacheItem(m_task->data_xid, record);
    return true;
}

// Returning 0 matters as much as the code: on a 1, Run would reset the code to 0 and the missing
// record would go unnoticed. The file action itself is not undone.
int CSyncTaskBaseRunner::RecordedResult(bool recorded, const char* caller) {
    if (recorded) return 1;
    m_nResultCode = RUNNER_NOT_RECORDED;
    TaskLog(GetLogPrefix() + L"the item was synchronised but its record was not written: " + m_localFullPath, caller,
            __LINE__);
    return 0;
}

// A failed stat is not an error here: the task keeps the modification time it already had and the
// row is still written.
bool CSyncTaskBaseRunner::AddLocalItemContext() {
    if (!m_task || !m_context) return false;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    if (FileHelper::statUnder(GetRootLocalPath(), m_localFullPath, size, mtime) == Err_None) {
        m_task->lastmodifytime = static_cast<std::uint64_t>(mtime);
    }
    if (m_task->space_type == 0) m_task->role = 5;
    return m_context->AddDBItem(m_task->data_xid, TaskDataToXFile(*m_task));
}

// The xid goes into the task first because the record that names the node is built from the task.
// If the cached tree refuses the removal, the table is left alone and still holds the row.
bool CSyncTaskBaseRunner::DelItemContext(std::uint64_t xid) {
    if (!m_task || !m_context) return false;
    m_task->xid = xid;
    xfile_ptr record = TaskDataToXFile(*m_task);
    if (!m_context->DelCacheItem(m_task->data_xid, record)) return false;
    return m_context->DelDBFolderTree(m_task->data_xid, record);
}

bool CSyncTaskBaseRunner::DelDBItemContext() {
    if (!m_task || !m_context) return false;
    return m_context->DelDBFolderTree(m_task->data_xid, TaskDataToXFile(*m_task));
}

// Asks for the node's present server path, maps it to a local path and compares that with the
// expected one in lower case. A lookup that fails or finds nothing counts as unchanged, so false
// can also mean unknown. At most one of the two flags becomes true, and a move wins over a rename.
// Without a task or context the out parameters are not written, so callers should initialise them.
bool CSyncTaskBaseRunner::IsServerPathChanged(std::uint64_t xid, const std::wstring& expected_path, bool* parent_moved,
                                              bool* name_changed) {
    if (!m_task || !m_context) return false;
    bool moved = false;
    bool renamed = false;
    auto finish = [&]() {
        if (parent_moved) *parent_moved = moved;
        if (name_changed) *name_changed = renamed;
        return moved || renamed;
    };
    // These two paths are reported as unchanged without asking the server.
    if (PathKey::Equals(expected_path, L"/public_box") || PathKey::Equals(expected_path, L"/private_box")) return finish();
    if (xid == 0 || expected_path.empty()) return finish();
    std::wstring server_path;
    if (m_context->GetNodeFullPath(xid, m_task->space_type, server_path) != Err_None || server_path.empty()) {
        return finish();
    }
    std::wstring found = m_context->GetLocalPathByServerPath(m_task->data_xid, server_path);
    if (found.empty()) return finish();
    const std::wstring found_lower = ToLowerW(found);
    const std::wstring expected_lower = ToLowerW(expected_path);
    const std::wstring found_parent = GetParentCloudPathW(found_lower);
    const std::wstring expected_parent = GetParentCloudPathW(expected_lower);
    // The substring test lets the found path carry a longer prefix: "/home/docs" contains "/docs".
    // The comparison of the last names then rejects a match that ends inside a name: "/docs2"
    // contains "/docs" too, but "docs2" is not "docs", so the parent counts as moved.
    if (found_parent.find(expected_parent) == std::wstring::npos ||
        GetGenericFileName(found_parent) != GetGenericFileName(expected_parent)) {
        moved = true;
    } else if (found_lower.find(expected_lower) == std::wstring::npos) {
        renamed = true;
    } else {
        // The found path contains the expected one here, which is not yet equality: "/a/x.txt2"
        // contains "/a/x.txt". Comparing the whole last names settles it.
        renamed = !PathKey::Equals(GetGenericFileName(server_path), GetGenericFileName(expected_path));
    }
    return finish();
}

// ---- factory and shared helpers ----

SyncTaskRunnerPtr CreateSyncTaskRunner(const CTaskDataPtr& task, const std::shared_ptr<CTaskRunnerContext>& context) {
    if (!task) return nullptr;
    SyncTaskRunnerPtr runner;
    switch (task->EnumTaskType) {
        case TASK_DEL_FOLDER:
        case TASK_DEL_FILE: runner = std::make_shared<CDelTaskRunner>(task, context); break;
        case TASK_DEL_BATCH: runner = std::make_shared<CBatchDelTaskRunner>(task, context); break;
        case TASK_ADD_FOLDER: runner = std::make_shared<CAddDirTaskRunner>(task, context); break;
        // Only adding a file is split by direction into two classes; the other kinds use one class
        // for both directions.
        case TASK_ADD_FILE:
            if (task->bSyncUp) {
                runner = std::make_shared<CUploadFileTask>(task, context);
            } else {
                runner = std::make_shared<CDownloadFileTask>(task, context);
            }
            break;
        case TASK_RENAME_FOLDER: runner = std::make_shared<CRenameDirTaskRunner>(task, context); break;
        case TASK_RENAME_FILE: runner = std::make_shared<CRenameFileTaskRunner>(task, context); break;
        default: return nullptr;
    }
    // This has to follow construction, because the item copies the runner's path and table name.
    // It also puts the item on the running list at once, before the runner starts, so a runner
    // that is created but not run stays listed until CancelAllTasks. The item may be null, and the
    // runner is returned all the same.
    runner->SetSyncTaskItem(SyncTaskManager::GetInstance().BuilderSyncTaskDelegeteItem(runner));
    return runner;
}

// For example " .bob:smith. " loses its leading space and dot, then the colon, giving "bobsmith.
// ", and the final trim leaves "bobsmith". The trim runs after the 32-character cut, because the
// cut itself can leave a space or dot at the end.
std::wstring ConflictUserName() {
    const std::wstring raw = Utf8ToUnicode(CUserContext::GetInstance().getUsrName());
    std::wstring name;
    for (wchar_t c : raw) {
        if (c < 0x20 || c == 0x7f || std::wstring(L"/\\<>:\"|?*").find(c) != std::wstring::npos) continue;
        if (name.empty() && (c == L'.' || c == L' ')) continue;
        name += c;
        if (name.size() >= 32) break;
    }
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.pop_back();
    return name.empty() ? L"user" : name;
}

// With suffix "bob", "/d/a.txt" becomes "/d/a_bob.txt", then "/d/a_bob_1.txt", then
// "/d/a_bob_1_2.txt", since each number is added to the previous stem. The name is free only at
// the moment of the check, so the move that follows must cope with a taken target.
std::wstring MakeConflictPath(const std::wstring& suffix, const std::wstring& local_path) {
    const std::wstring extension = GetPathExtension(local_path);
    std::wstring stem = CombinePath(ParentPathOf(local_path), GetPathStem(local_path)) + L"_" + suffix;
    std::wstring candidate = stem + extension;
    for (int n = 1; PathExists(candidate); ++n) {
        stem += L"_" + std::to_wstring(n);
        candidate = stem + extension;
    }
    return candidate;
}

// The return value is computed before the two scoped entries are destroyed, so both paths stay
// held for the whole rename.
ErrorNo FilteredRename(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& from,
                       const std::wstring& to) {
    CScopedChangeFilter hold_from(from, &filter);
    CScopedChangeFilter hold_to(to, &filter);
    return FileHelper::renameNoReplaceUnder(root, from, to);
}

// Makes at most 8 attempts. Another name is tried only if the target exists after the failed move,
// since otherwise a new name would not help. next_name has to look at the disk afresh on each
// call, or the loop would repeat the same taken name.
std::wstring MoveToFreeName(const std::function<ErrorNo(const std::wstring& to)>& move,
                           const std::function<std::wstring()>& next_name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring target = next_name();
        if (target.empty()) break;
        if (move(target) == Err_None) return target;
        if (!PathExists(target)) break;  // failed for another reason than the name
    }
    return std::wstring();
}

std::wstring MoveToFreeName(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& from,
                           const std::function<std::wstring()>& next_name) {
    return MoveToFreeName([&](const std::wstring& to) { return FilteredRename(filter, root, from, to); }, next_name);
}

std::wstring TakenOutPath(const std::wstring& place) {
    if (!ClientContext::GetInstance().sync_dir_cache().empty())
        return FileHelper::uniquePathAt(RunnerCacheFolder());
    return FileHelper::uniquePathAt(CombinePath(ParentPathOf(place), L".corvtaken"));
}

std::wstring PutBackTakenOut(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& aside,
                             const std::wstring& place) {
    if (!FileHelper::stampOf(aside).present) return place;  // never taken out
    bool first = true;
    const std::wstring put = MoveToFreeName(
        [&](const std::wstring& to) {
            CScopedChangeFilter hold(to, &filter);
            return FileHelper::putBackUnder(aside, root, to);
        },
        [&] {
            // The original place is tried once, and each later call builds a conflict name: for
            // "/d/a.txt" and user "bob" the second try is "/d/a_bob.txt". If the first try fails
            // although the place is free, MoveToFreeName stops and no conflict name is tried.
            if (!first) return MakeConflictPath(ConflictUserName(), place);
            first = false;
            return place;
        });
    if (put.empty()) {
        LOG_ERROR_REPORT_W(L"taken out, could not be put back, kept at " + aside);
    }
    return put;
}

// The result of the rename is dropped, so on failure the item simply keeps its old name.
void RenameAsNoPermission(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& local_path) {
    static const std::wstring kMark = L"_nopermission";
    // An item that already carries the mark is left as it is, so repeated refusals do not lengthen
    // its name each time.
    if (local_path.empty() || IsStemEndWith(kMark, local_path)) return;
    const FileHelper::LocalEntry entry = FileHelper::entryUnder(root, local_path);
    if (entry != FileHelper::LocalEntry_File && entry != FileHelper::LocalEntry_Folder) return;
    const std::wstring extension = GetPathExtension(local_path);
    // If "a_nopermission.txt" is taken, "a.txt" becomes "a_nopermission_nopermission.txt", and so
    // on until a name is free.
    std::wstring stem = CombinePath(ParentPathOf(local_path), GetPathStem(local_path)) + kMark;
    while (PathExists(stem + extension)) stem += kMark;
    FilteredRename(filter, root, local_path, stem + extension);
}

std::vector<SyncTaskItemPtr> ReportItemsLeftAlone(const std::vector<tessary::filesystem::xfile_ptr>& items,
                                                  const std::wstring& root_path) {
    std::vector<SyncTaskItemPtr> listed;
    SyncTaskManager& list = SyncTaskManager::GetInstance();
    for (const tessary::filesystem::xfile_ptr& record : items) {
        if (!record) continue;
        // These items have no runner and so do not enter the running list; they go straight to the
        // failed ones.
        auto item = std::make_shared<SyncTaskItem>(&list);
        item->kind = record->type == 0 ? TASK_ADD_FOLDER : TASK_ADD_FILE;
        item->xid = record->xid;
        item->parent_xid = record->pxid;
        item->name = record->name;
        // This is plain concatenation, so record->path has to bring its own leading separator.
        item->full_path = root_path + record->path;
        item->space_type = record->space_type;
        item->size = record->size;
        // The code must be set before the item is handed over, because the observers are called
        // with it inside AddFailedWithoutTask.
        item->result_code = Err_Name_Conflict;
        list.AddFailedWithoutTask(item);
        listed.push_back(item);
    }
    return listed;
}

bool LocalFileMatchesRow(const std::wstring& local_path, const xfile& row) {
    // A link or special file in the file's place never matches, whatever it leads to.
    struct stat st;
    if (::lstat(UnicodeToUtf8(local_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Only whole seconds are compared; the nanosecond part of the file's time is dropped.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (size == row.size && static_cast<std::uint64_t>(mtime) == row.mtime) return true;
    // A different size already rules out equal content, so the file is not read. The hash is
    // computed only for a file of the same size with another time, such as one that was saved
    // again unchanged.
    if (row.sha1.empty() || size != row.size) return false;
    std::string hex;
    std::string text;
    // A file that cannot be read counts as changed, because its content could not be confirmed.
    if (!CalcFileSha1(local_path, hex, text)) return false;
    return SameSha1Hex(hex, row.sha1);
}
