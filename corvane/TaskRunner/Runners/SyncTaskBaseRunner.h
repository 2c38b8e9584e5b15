#pragma once
// Base of the runners that execute the planned tasks of a round, the runner factory, and the
// helpers that several runners share.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "corvane/NetTaskBase.h"
#include "corvane/SyncResult.h"
#include "corvane/TaskRunner/Runners/SyncTaskManager.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/planning/TaskData.h"
#include "corvane/scan/directory_tree.h"

class CSyncTaskBaseRunner : public CNetTaskBase, public std::enable_shared_from_this<CSyncTaskBaseRunner> {
public:
    CSyncTaskBaseRunner(const CTaskDataPtr& task, const std::shared_ptr<CTaskRunnerContext>& context);
    ~CSyncTaskBaseRunner() override;

    // The run sequence: begin, dependency check, cancel check, _Run, end. 1 on success.
    int Run() override;
    std::wstring GetTaskName() const override;
    void LogTaskBegin() override;
    void LogTaskEnd() override;

    // The action: 1 success, 0 failure (the reason in the result code).
    virtual int _Run() = 0;
    virtual void OnTaskBegin();
    virtual void OnTaskEnd();
    virtual void ProcessNoPowerCase() {}
    // What an upload made of a file: its version, SHA-1 and size.
    struct UploadedVersion {
        std::int64_t version = 0;
        std::string sha1;
        std::int64_t size = 0;
    };
    // Records a node that now exists on the server (row and cached tree); false when the row
    // was not written. When the server holds a later version of an uploaded file already, the
    // row keeps the uploaded one, so that the next round takes the later one for a server change.
    virtual bool AddUploadItemContext(std::uint64_t xid, const UploadedVersion* uploaded = nullptr);
    // Records an item that now exists locally (row only); false when the row was not written.
    virtual bool AddLocalItemContext();
    // The result of a task whose action was done: 1 when recorded, else 0 with
    // RUNNER_NOT_RECORDED, so that the task and what depends on it do not count as synchronised.
    int RecordedResult(bool recorded, const char* caller);
    // Forgets an item in the cached tree and then in the table.
    virtual bool DelItemContext(std::uint64_t xid);
    // Forgets an item in the table only.
    virtual bool DelDBItemContext();

    std::wstring GetLocalFullPath() const { return m_localFullPath; }
    std::string GetTableName() const { return m_tableName; }
    CTaskDataPtr GetTaskData() const { return m_task; }
    std::shared_ptr<CTaskRunnerContext> GetContext() const { return m_context; }
    void SetSyncTaskItem(const SyncTaskItemPtr& item) { m_item = item; }
    SyncTaskItemPtr GetSyncTaskItem() const { return m_item; }
    std::wstring GetRootLocalPath() const;
    std::wstring GetLogPrefix() const;
    std::wstring GetTaskTypeName() const;
    int GetResultCode() const { return m_nResultCode; }
    void SetResultCode(int code) { m_nResultCode = code; }
    const std::wstring& GetResultText() const { return m_strResult; }

    // false (logged) for an upward task whose local item is gone.
    bool CanTaskRun();
    // true when the server moved (parent changed) or renamed the node since planning.
    bool IsServerPathChanged(std::uint64_t xid, const std::wstring& expected_path, bool* parent_moved = nullptr,
                             bool* name_changed = nullptr);
    // The item path joined to the root's local folder.
    std::wstring FullPathOf(const std::wstring& item_path) const;
    // true when the task was cancelled (the stop flag or its item's cancel flag).
    bool IsTaskCancelled();

    // The context's seams, or their defaults for a runner without a context.
    IChangeFilterTempList& ChangeFilter() const;
    void RunnerSleep(std::uint32_t ms) const;
    void BeforeLocalRemoval(const std::wstring& path) const;

protected:
    // A message in the error-report form to the task log.
    void TaskLog(const std::wstring& message, const char* function, int line) const;
    // The check that opens each _Run: false (logged as "<what> Task Data is NULL or invalid!")
    // when the runner has no task or one of another kind.
    bool HasTaskOfKind(std::initializer_list<int> kinds, const wchar_t* what, const char* function) const;

    int m_nResultCode = 5;
    CTaskDataPtr m_task;
    std::shared_ptr<CTaskRunnerContext> m_context;
    std::wstring m_strResult;
    std::wstring m_localFullPath;
    std::string m_tableName;
    SyncTaskItemPtr m_item;
};

typedef std::shared_ptr<CSyncTaskBaseRunner> SyncTaskRunnerPtr;

// The runner of a task's kind and direction, with its task-list item; empty for no task or an
// unknown kind.
SyncTaskRunnerPtr CreateSyncTaskRunner(const CTaskDataPtr& task, const std::shared_ptr<CTaskRunnerContext>& context);

// The signed-in user's name made safe for a file name: no separators, control or reserved
// characters, no leading dots, at most 32 characters; "user" when nothing is left.
std::wstring ConflictUserName();
// parent + stem + "_" + suffix (+ "_1", "_1_2", ... while taken) + extension.
std::wstring MakeConflictPath(const std::wstring& suffix, const std::wstring& local_path);
// Renames a refused item aside with "_nopermission" in its name. The file-system calls below
// take the folder that holds the sync roots: no link below it is followed. filter: the change
// filter's temporary list that holds the paths the helpers write.
void RenameAsNoPermission(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& local_path);
// Renames between change-filter entries of both paths, released at once after the rename.
// Nothing at the target is replaced: a taken target fails the rename.
ErrorNo FilteredRename(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& from,
                       const std::wstring& to);
// Moves from (FilteredRename) to the name next_name gives, a name free when it is made; when
// another item takes that name in between, to the next one. The name used, or empty.
std::wstring MoveToFreeName(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& from,
                           const std::function<std::wstring()>& next_name);
// Moves with move(to) to the name next_name gives, as above.
std::wstring MoveToFreeName(const std::function<ErrorNo(const std::wstring& to)>& move,
                           const std::function<std::wstring()>& next_name);
// A free path in the runners' cache folder for the entry at place to be taken out to
// (FileHelper::takeOutUnchanged) before it is removed or backed up; without a cache folder, a
// hidden name beside it.
std::wstring TakenOutPath(const std::wstring& place);
// Puts an entry taken out to aside back to its place below root; when a new entry took the
// place meanwhile, beside it under a conflict name (MakeConflictPath with the user's name). The
// path used (place when nothing is at aside), or empty (logged) when it stays at aside.
std::wstring PutBackTakenOut(IChangeFilterTempList& filter, const std::wstring& root, const std::wstring& aside,
                             const std::wstring& place);
// Lists the server items a pass left out of sync because a link or special file holds their
// local place (change_xfiles::left_alone) in the task list, as failed downloads with
// Err_Name_Conflict. root_path is the local folder that holds the root's folder.
std::vector<SyncTaskItemPtr> ReportItemsLeftAlone(const std::vector<tessary::filesystem::xfile_ptr>& items,
                                                  const std::wstring& root_path);
// true when the local file still matches its last synchronised row (size and mtime, or, when
// they differ and the row has one, the SHA-1); a link or special file there never matches.
bool LocalFileMatchesRow(const std::wstring& local_path, const tessary::filesystem::xfile& row);
