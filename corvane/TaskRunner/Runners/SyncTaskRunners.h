#pragma once
// The seven runners of the planned task kinds.
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/TaskRunner/Runners/RunnerSeams.h"
#include "corvane/TaskRunner/Runners/SyncTaskBaseRunner.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/FindItem.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

class semaphore;

// Add folder: created locally (down) or on the server, one folder or a batch of siblings (up).
class CAddDirTaskRunner : public CSyncTaskBaseRunner {
public:
    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    int _Run() override;
    int _CreateRemoteDir();
    int _BatchCreateRemoteDirs();
    // The parent folder's xid when it is cached and still where the task expects it; else 0
    // with Err_Parent_Not_Exist set (logged under the caller's name).
    std::uint64_t ParentForRemoteCreate(const CAddFolder& task, const char* caller);
    void ProcessNoPowerCase() override;

private:
    int CreateLocalDir();
    // Copies a never-synchronised folder to the backup area, checks the copy and only then
    // removes the folder; nothing is removed on any failure.
    void BackupFolder(const std::wstring& local_path, const std::wstring& item_path, const std::wstring& backup_folder);
};

// Delete of one file or folder: archived on the server (up) or removed locally (down).
class CDelTaskRunner : public CSyncTaskBaseRunner {
public:
    // Pause after each server delete before the next one may start.
    static constexpr std::uint32_t kServerPauseMs = 500;

    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    int _Run() override;
    bool DeleteRemoteItem();
    bool DeleteLocalItem();
    void ProcessNoPowerCase() override;

private:
    bool DeleteLocalFile(const std::wstring& full_path, const tessary::filesystem::xfile_ptr& row);
    bool DeleteLocalFolder(const std::wstring& full_path);
    // Before a local delete: 1 when nothing is at the place, -1 (9109, logged) when a link or
    // special file holds it or lies on the way, 0 when there is an item to delete.
    int CheckLocalPlace(const std::wstring& full_path, const char* caller);
};

// Batch delete: local deletions archived on the server in chunks of at most 1000 per space.
class CBatchDelTaskRunner : public CSyncTaskBaseRunner {
public:
    static constexpr std::size_t kChunk = 1000;

    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    int _Run() override;
    std::wstring GetTaskName() const override;
    bool DeleteBatch();
    bool BatchDeleteServNodes(const TaskDataList& members, int space);
    bool DeleteServNode(const CTaskDataPtr& member);
    // true (with 9109, logged) when a link or special file holds the member's local place: the
    // server item is not deleted because of it.
    bool HeldByUnsyncedEntry(const CTaskDataPtr& member);
    void ForgetDeletedNodes(const TaskDataList& members);
    void ForgetDeletedNode(const CTaskDataPtr& member);
};

// Download of one server file to its local path.
class CDownloadFileTask : public CSyncTaskBaseRunner {
public:
    static constexpr std::int64_t kPeerhopMinSize = 0xA00000;
    static constexpr std::uint32_t kTakenUpWaitMs = 5000;

    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    int _Run() override;
    bool IsNeedDownload(const std::wstring& local_path);
    // Gives a local file whose name differs only in letter case the server's name.
    void TakeServerCase(const std::wstring& local_path);
    void SetLocalFileAttribute(const std::wstring& local_path);
    bool SearchPeerhopUrl(const std::wstring& local_path);
    ErrorNo DownloadByPeerhop(const std::wstring& local_path, const std::wstring& cache_folder);
    bool OnPeerhopProgress(ProgressType kind, double a, double b, double c);

private:
    lan_file m_lanFile;
    // What was at the local path when the runner decided to download: the file is replaced
    // only while it is still that.
    FileHelper::FileStamp m_localStamp;
};

// The runners' cache folder (made when missing).
std::wstring RunnerCacheFolder();
// Removes what downloads cut off by the end of the process left in the runners' cache folder;
// nothing without a sync folder.
void RemoveStaleDownloads();

// What the renames of a file and of a folder share: the task's paths, the rename on the
// server with its fall-backs, and the look-up of the renamed item on the server.
class CRenameTaskRunner : public CSyncTaskBaseRunner {
public:
    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    std::wstring GetTaskName() const override;
    void GetRenamePaths(std::wstring& new_path, std::wstring& old_path) const;

    // The log texts and look-up kind of one rename kind.
    struct RemoteRename {
        const char* caller;            // the logging function's name
        const wchar_t* moved_text;     // the server moved or renamed the node since planning
        const wchar_t* refused_text;   // no right (and, for a file, locked)
        const wchar_t* retry_text;     // the rename call failed: look for the item by name
        const wchar_t* conflict_text;  // the new name is held by another item
        const char* conflict_caller;
        const char* find_caller;
        int find_kind;
        bool locked_is_refusal;
    };

protected:
    // The rename on the server; on a refusal ProcessNoPowerCase gives the local name back.
    bool RenameOnServer(const RemoteRename& kind, const std::wstring& new_path, const std::wstring& old_path);
    // true when the server holds the node at the new name already; otherwise the local item at
    // full_new goes to its conflict name (logged) when another item holds that name.
    bool ResolveRefusedRename(const RemoteRename& kind, bool is_share, const std::wstring& full_new);
    bool FindRenamedItem(const RemoteRename& kind, CFindItem::ItemInfo_st& info, const std::wstring& name,
                         bool is_share);
};

// Rename of one file: on the server (up) or locally (down).
class CRenameFileTaskRunner : public CRenameTaskRunner {
public:
    using CRenameTaskRunner::CRenameTaskRunner;
    int _Run() override;
    bool RenameRemoteFileItem();
    bool RenameLocalFileItem();
    void ProcessNoPowerCase() override;
    bool DownloadRenamedFile(const std::wstring& new_path);
};

// Rename of one folder: on the server (up) or locally (down).
class CRenameDirTaskRunner : public CRenameTaskRunner {
public:
    using CRenameTaskRunner::CRenameTaskRunner;
    int _Run() override;
    bool RenameRemoteItem();
    bool ApplyLocalRename();
    bool RenameLocalDir(const std::wstring& old_path, const std::wstring& new_path, const std::wstring& full_old,
                        const std::wstring& full_new);
    bool CreateRenamedFolder(const std::wstring& new_path);
    void ProcessNoPowerCase() override;
};

// Upload of one local file into its server folder.
class CUploadFileTask : public CSyncTaskBaseRunner {
public:
    static constexpr std::uint32_t kTakenUpWaitMs = 5000;

    using CSyncTaskBaseRunner::CSyncTaskBaseRunner;
    int _Run() override;
    bool UploadFile(std::uint64_t parent_xid, const std::wstring& local_path);
    bool ResolveUploadConflict(std::uint64_t parent_xid, bool& conflict);
    bool IsConflictWithServer(const CFindItem::ItemInfo_st& server, const tessary::filesystem::xfile_ptr& record);
    // The conflict copy's path: the first name (user name, then counters) that is free on
    // disk and that no server item of the parent folder holds.
    std::wstring MakeConflictLocalPath(std::uint64_t parent_xid);
    // The row of an uploaded file takes the local file's time as it was before the upload, so
    // that the next scan sees exactly the edits made after it.
    void TakeLocalTime(const std::wstring& path);
    void SetTaskItemName(const std::wstring& name);
    bool DownloadServerItem(const CFindItem::ItemInfo_st& server);
    void ProcessNoPowerCase() override;

private:
    // The server file found under the name before the upload (0 none; unset when not looked
    // up): the upload adds a version to no other file.
    std::uint64_t m_replacedXid = ZQFILE_UPDOWN::CZQFileUpload::kAnyFile;
};

// The item kinds of FindServerItemByName, and those that the match call sends (its "xtype":
// 0 a folder, 1 a file).
constexpr int kFindFile = 0;
constexpr int kFindFolder = 1;
constexpr int kMatchXtypeFolder = 0;
constexpr int kMatchXtypeFile = 1;

// true when CFindItem answers 0 with a non-zero xid; xtype is kFindFile or kFindFolder.
bool FindServerItemByName(const std::string& name, int xtype, CFindItem::ItemInfo_st& info, std::uint64_t parent_xid,
                          bool is_share);

// Shared by the two rename runners: moves the old record (subtree for folders) to the new path
// in the table and, with cache, in the cached tree.
bool UpdateRenamedItem(CSyncTaskBaseRunner* runner, const std::wstring& new_path, const std::wstring& old_path,
                       bool with_cache);
void DeleteOldPathRecord(CSyncTaskBaseRunner* runner, const std::wstring& old_path);

// The process-wide semaphores of the delete and the batch-delete runners (count 1).
semaphore& DeleteRunnerSemaphore();
semaphore& BatchDeleteRunnerSemaphore();
