/*
 * Uploads one local file into its server folder and settles what stands in the way. _Run finds the
 * parent folder, then ResolveUploadConflict looks the name up on the server: either the upload may
 * go on, or the local file moves to a conflict name, the server's version is downloaded and the
 * moved file is uploaded as a new one. UploadFile does the transfer and records the result; when
 * the server refuses for lack of rights or a lock, it calls ProcessNoPowerCase, which backs the
 * local file up and fetches the server's file. The look-up must come before the transfer, because
 * m_replacedXid carries its answer there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include <optional>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/PathKey.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "common/xfile.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "corvane/planning/TaskHandler.h"
#include "corvane/planning/TaskHandlers.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

using tessary::filesystem::xfile_ptr;

std::wstring RunnerCacheFolder();

namespace {

// Role level of "data"."role" in an info reply; fallback when the call or the reply fails.
std::int32_t FetchRoleLevel(std::uint64_t xid, std::int32_t fallback) {
    // Starts as a failure, so the reply is used only when GetInfo reports success. A missing or
    // non-integer role also gives the fallback.
    ErrorNo err = Err_Failded;
    CFileInfoFetch fetch(xid, CUserContext::GetInstance().getToken());
    const std::string reply = fetch.GetInfo(err);
    Json::Value root;
    if (err != Err_None || reply.empty() || !JsonHlp::ParseStrict(reply, root) || !root.isObject()) return fallback;
    const Json::Value& role = root["data"]["role"];
    if (!role.isIntegral()) return fallback;
    return tessary::filesystem::role_level(role.asUInt64());
}

// A copy of a held file under a name of its own in the cache folder, removed when the object
// goes. The copy is made with an exclusive create and fails on a short read or write.
class HeldFileCopy {
public:
    HeldFileCopy(const std::wstring& root, const std::wstring& source, const std::wstring& folder) {
        // The GUID in front keeps copies of files with the same name apart in the shared cache
        // folder.
        const std::wstring target =
            CombinePath(folder, Utf8ToUnicode(Tools::CreateGuidA()) + L"_" + GetGenericFileName(source));
        ErrorNo refused = Err_None;
        int in = FileHelper::openFileUnder(root, source, O_RDONLY, 0, refused);
        if (in < 0) return;
        int out = ::open(UnicodeToUtf8(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            ::close(in);
            return;
        }
        // Set as soon as the target exists, so that the destructor also removes a copy that broke
        // off halfway. Before this point the path stays empty and nothing is removed.
        path_ = target;
        bool ok = true;
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(in, buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                ok = false;
                break;
            }
            // write may take fewer bytes than it was given: if it takes 4096 of 65536, the loop
            // goes on at offset 4096.
            for (ssize_t done = 0; done < got;) {
                ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
                if (put <= 0) {
                    ok = false;
                    break;
                }
                done += put;
            }
            if (!ok) break;
        }
        struct stat a {}, b {};
        // Different sizes mean that the source grew or shrank during the copy, or that not
        // everything arrived.
        if (ok && (::fstat(in, &a) != 0 || ::fstat(out, &b) != 0 || a.st_size != b.st_size)) ok = false;
        // close can be the first call to report a failed write, so its result counts too.
        if (::close(out) != 0) ok = false;
        ::close(in);
        ok_ = ok;
    }
    ~HeldFileCopy() {
        if (!path_.empty()) FileHelper::remove(path_);
    }
    // Two objects with the same path would both remove the file, the first one while the other
    // still needs it.
    HeldFileCopy(const HeldFileCopy&) = delete;
    HeldFileCopy& operator=(const HeldFileCopy&) = delete;

    bool ok() const { return ok_; }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
    bool ok_ = false;
};

}  // namespace

// The two number sets run opposite ways: kFindFile (0) is sent as 1 and kFindFolder (1) as 0, so
// xtype must never be passed on unchanged. A failed call and an unknown name both give false.
bool FindServerItemByName(const std::string& name, int xtype, CFindItem::ItemInfo_st& info, std::uint64_t parent_xid,
                          bool is_share) {
    const int match_xtype = xtype == kFindFolder ? kMatchXtypeFolder : kMatchXtypeFile;
    CFindItem find(CUserContext::GetInstance().getToken(), parent_xid, name, match_xtype, is_share);
    return find.Excute(info) == Err_None && info.xid != 0;
}

// Returns 1 when the task is finished and 0 when it failed. The guards at the top need the task,
// the item and the context, as all later steps use them without asking again.
int CUploadFileTask::_Run() {
    if (!m_task) {
        TaskLog(L"错误：No task data", "CUploadFileTask::_Run", __LINE__);
        return 0;
    }
    if (!m_item) {
        TaskLog(L"错误：BuildupTransItem为空", "CUploadFileTask::_Run", __LINE__);
        return 0;
    }
    if (!m_context) {
        TaskLog(L"错误：Lack run context", "CUploadFileTask::_Run", __LINE__);
        return 0;
    }
    SyncTaskItemPtr item = m_item;
    // The delegates capture their own shared pointer to the item, which keeps it alive as long as
    // they are held.
    setCancelDelegate([item] { return item->IsCancelled(); });
    setProgressDelegate([item](ProgressType t, double a, double b, double c) { return item->OnProgress(t, a, b, c); });
    const std::wstring parent_path = GetParentCloudPathW(m_task->path);
    const std::uint64_t parent_xid = m_context->GetCacheItemXid(m_task->data_xid, parent_path);
    const bool changed = parent_xid != 0 && IsServerPathChanged(parent_xid, parent_path);
    if (changed) {
        TaskLog(L"云端父节点路径发生变化，可能已被移动或重命名，忽略本次文件上传任务。", "CUploadFileTask::_Run", __LINE__);
    }
    // An unknown parent (xid 0) and one that has moved on the server end alike, so nothing is
    // uploaded into a folder that is no longer where the task expects it.
    if (changed || parent_xid == 0) {
        TaskLog(L"param error：lack of parent node", "CUploadFileTask::_Run", __LINE__);
        m_nResultCode = Err_Parent_Not_Exist;
        return 0;
    }
    m_item->parent_xid = parent_xid;
    // A task that may not run ends with 1 and without an upload, so it is not counted as a failure
    // here.
    if (!CanTaskRun()) return 1;
    bool conflict = false;
    bool resolved = ResolveUploadConflict(parent_xid, conflict);
    // The returned value only matters when conflict is set. The whole conflict has then been dealt
    // with, including the upload of the copy, so the normal upload below must not follow.
    if (conflict) {
        if (!resolved) {
            m_nResultCode = Err_File_Conflict;
            TaskLog(L"File conflict detected. upload local file failed.", "CUploadFileTask::_Run", __LINE__);
        }
        return resolved ? 1 : 0;
    }
    const std::wstring path = m_item->full_path;
    TakeLocalTime(path);
    // Declared outside the block so that the cache copy lasts until _Run returns; its destructor
    // removes the file after the upload.
    std::unique_ptr<HeldFileCopy> copy;
    if (FileHelper::entryUnder(GetRootLocalPath(), path) == FileHelper::LocalEntry_File &&
        FileHelper::IsFileTakenUp(path)) {
        TaskLog(L"【" + path + L"】文件被占用.", "CUploadFileTask::_Run", __LINE__);
        copy.reset(new HeldFileCopy(GetRootLocalPath(), path, RunnerCacheFolder()));
        if (copy->ok()) {
            TaskLog(L"将上传副本文件【" + copy->path() + L"】......", "CUploadFileTask::_Run", __LINE__);
        } else {
            // Without a complete copy the upload falls back to the original path; the reset also
            // removes the partial file.
            copy.reset();
        }
    }
    const bool ok = UploadFile(parent_xid, copy ? copy->path() : path);
    return ok ? 1 : 0;
}

// Sends the file at local_path, which may be the original, a cache copy or a conflict copy, and
// stores the outcome in the item, the records and m_nResultCode. True only when both the transfer
// and the recording succeeded.
bool CUploadFileTask::UploadFile(std::uint64_t parent_xid, const std::wstring& local_path) {
    // The task's name goes first because local_path can be a cache copy: its file name starts with
    // a GUID that must not show up on the server.
    const std::wstring name = m_task->name.empty() ? GetGenericFileName(local_path) : m_task->name;
    ZQFILE_UPDOWN::CZQFileUpload upload(CUserContext::GetInstance().getToken(), std::string(), parent_xid, local_path,
                                        ClientContext::GetInstance().sync_dir_cache(), name);
    // Passes on what the look-up found: the xid of the file to replace, 0 when no file had the
    // name, or kAnyFile when no look-up was made.
    upload.setReplacedXid(m_replacedXid);
    // Inside the sync folder the file is read without following any link on the way.
    if (PathKey::AtOrBelow(GetRootLocalPath(), local_path)) upload.setLocalRoot(GetRootLocalPath());
    upload.setCancelDelegate([this] { return IsCancel(); });
    upload.setProgressDelegate([this](ProgressType t, double a, double b, double c) { return OnProgress(t, a, b, c); });
    const ErrorNo code = upload.perform();
    bool ok = false;
    if (code == Err_None) {
        std::uint64_t xid = 0, version = 0;
        std::string sha1, mtime;
        upload.getResult(xid, version, sha1, mtime);
        if (m_item) {
            m_item->xid = xid;
            m_item->version = version;
        }
        TaskLog(FormatStringW(L"【%ls】上传成功，返回xid=%llu,ver=%llu", local_path.c_str(),
                              static_cast<unsigned long long>(xid), static_cast<unsigned long long>(version)),
                "CUploadFileTask::UploadFile", __LINE__);
        UploadedVersion uploaded;
        uploaded.version = static_cast<std::int64_t>(version);
        uploaded.sha1 = sha1;
        std::uint64_t size = 0;
        std::int64_t seconds = 0;
        // A cache copy lies outside the sync folder, so its size is read directly instead of
        // relative to the root.
        if (PathKey::AtOrBelow(GetRootLocalPath(), local_path)) {
            FileHelper::statUnder(GetRootLocalPath(), local_path, size, seconds);
        } else {
            FileHelper::getFileSize(local_path, size);
        }
        uploaded.size = static_cast<std::int64_t>(size);
        ok = RecordedResult(AddUploadItemContext(xid, &uploaded), "CUploadFileTask::UploadFile") != 0;
        // Leaves before the assignment below, which would store Err_None for a run that failed.
        if (!ok) return false;
    } else if (code == STORAGE_ENGINE_ERROR && m_replacedXid != ZQFILE_UPDOWN::CZQFileUpload::kAnyFile) {
        // Another file took the name after the look-up: the next round sees both sides.
        TaskLog(L"another file took the name meanwhile, not overwritten: " + local_path, "CUploadFileTask::UploadFile",
                __LINE__);
        m_nResultCode = Err_File_Conflict;
        return false;
    } else {
        TaskLog(FormatStringW(L"【%ls】上传失败，返回错误码=【%d】", local_path.c_str(), static_cast<int>(code)),
                "CUploadFileTask::UploadFile", __LINE__);
    }
    // Must be set before ProcessNoPowerCase, which chooses the backup reason and folder by this
    // code.
    m_nResultCode = code;
    if (sync_result::NoRight(code) || sync_result::Locked(code)) {
        // ProcessNoPowerCase searches this folder for the server's file.
        m_task->p_xid = parent_xid;
        if (sync_result::Locked(code)) m_task->locked = 1;
        ProcessNoPowerCase();
    }
    return ok;
}

// With conflict left false, the caller goes on with the normal upload whatever is returned. With
// conflict true, the result is true only when the server's file was downloaded and the local one
// uploaded under its conflict name.
bool CUploadFileTask::ResolveUploadConflict(std::uint64_t parent_xid, bool& conflict) {
    conflict = false;
    // The server is asked only when the planned role is below 2, as it may have changed since. A
    // planned 1 with a fetched 3 goes on to the look-up; a failed fetch falls back to 1 and
    // returns. The upload is then tried without a look-up, and a refusal is handled in UploadFile.
    if (m_task->role < 2 && FetchRoleLevel(parent_xid, m_task->role) < 2) return true;
    const std::string name = UnicodeToUtf8(GetGenericFileName(m_task->path));
    const bool share = m_task->space_type == 1;
    CFindItem::ItemInfo_st file_info;
    CFindItem::ItemInfo_st folder_info;
    const bool file_found = FindServerItemByName(name, kFindFile, file_info, parent_xid, share);
    const bool folder_found = FindServerItemByName(name, kFindFolder, folder_info, parent_xid, share);
    // Stays 0 when only a folder holds the name, as there is no file to add a version to.
    m_replacedXid = file_found ? file_info.xid : 0;
    if (file_found) {
        CItemLocator at{m_task->data_xid, m_task->path, 0};
        conflict = IsConflictWithServer(file_info, m_context->QueryDBItem(&at));
        // The server's file is one that this upload may replace; the result is not read in this
        // case.
        if (!conflict) return false;
    } else if (folder_found) {
        // A file cannot become a version of a folder, so no versions or hashes are compared.
        conflict = true;
    } else {
        return true;
    }
    const std::wstring local = m_localFullPath;
    // A file in use gets one more chance after 5000 ms. If it is still held, it stays where it is
    // and _Run reports Err_File_Conflict.
    if (FileHelper::IsFileTakenUp(local)) {
        RunnerSleep(kTakenUpWaitMs);
        if (FileHelper::IsFileTakenUp(local)) {
            TaskLog(L"File Conflict and file is taken up by other programs. File path={" + local + L"}",
                    "CUploadFileTask::ResolveUploadConflict", __LINE__);
            return false;
        }
    }
    // Stays in force until the return, so it covers the move away from this path as well as the
    // download into it.
    CScopedChangeFilter hold_local(local, &ChangeFilter());
    const std::wstring conflict_path =
        MoveToFreeName(ChangeFilter(), GetRootLocalPath(), local, [&] { return MakeConflictLocalPath(parent_xid); });
    // Optional because the conflict path is known only after the move; declared out here so that
    // the filter lasts through the upload.
    std::optional<CScopedChangeFilter> hold_conflict;
    if (!conflict_path.empty()) hold_conflict.emplace(conflict_path, &ChangeFilter());
    bool result = false;
    if (conflict_path.empty()) {
        TaskLog(L"File Conflict, rename local file to coflict name failed. File path={" + local + L"}",
                "CUploadFileTask::ResolveUploadConflict", __LINE__);
    } else {
        TaskLog(L"File Conflict, rename local file to coflict name. {" + local + L" -> " + conflict_path + L"} succeed.",
                "CUploadFileTask::ResolveUploadConflict", __LINE__);
        // When a folder holds the name, the local file is only renamed. The result stays false,
        // and this task ends as a conflict.
        if (file_found) {
            const bool downloaded = DownloadServerItem(file_info);
            TaskLog(L"File Conflict, download file {" + local + (downloaded ? L"} succeed." : L"} failed."),
                    "CUploadFileTask::ResolveUploadConflict", __LINE__);
            if (!downloaded) {
                // The path is empty now: without its row the next round downloads the server
                // version again instead of taking the missing file for a local delete.
                DelItemContext(file_info.xid);
            }
            // Only after the download, which takes the target from the task's path: renamed
            // earlier, the server's version would land under the conflict name.
            SetTaskItemName(GetGenericFileName(conflict_path));
            // Taken again for the moved file, since _Run does not reach its own call after a
            // conflict.
            TakeLocalTime(conflict_path);
            m_replacedXid = 0;  // the conflict copy is a new file
            const bool uploaded = UploadFile(parent_xid, conflict_path);
            TaskLog(uploaded ? L"File Conflict, upload conflict file {" + conflict_path + L"} succeed."
                             : L"File Conflict, upload conflict  file {" + conflict_path + L"} failed.",
                    "CUploadFileTask::ResolveUploadConflict", __LINE__);
            // The copy is uploaded even if the download failed, so the local edits still reach the
            // server, but the task counts as failed.
            result = downloaded && uploaded;
        }
    }
    return result;
}

// A conflict needs both a newer server version and different content. Values of the task go before
// those of the row: with 7 in the row and 9 in the task, a server version of 9 is no conflict,
// while 10 leads to the hash comparison. With neither, the local version is -1, so a server
// version of 0 already counts as newer.
bool CUploadFileTask::IsConflictWithServer(const CFindItem::ItemInfo_st& server, const xfile_ptr& record) {
    if (!m_context || !m_task) return false;
    std::int64_t local_opver = -1;
    std::string local_sha1;
    if (record) {
        local_opver = static_cast<std::int64_t>(record->opver);
        local_sha1 = record->sha1;
    }
    if (!m_task->GetSha1().empty()) local_sha1 = m_task->GetSha1();
    if (m_task->opVer > 0) local_opver = m_task->opVer;
    if (server.op_version <= local_opver) return false;
    // The file is read and hashed only when the server is newer and neither task nor row knows a
    // hash.
    if (local_sha1.empty()) {
        std::string text;
        CalcFileSha1(m_localFullPath, local_sha1, text);
    }
    // Equal content under a newer version loses nothing, so it passes as no conflict.
    if (SameSha1Hex(server.sha1, local_sha1)) return false;
    TaskLog(FormatStringW(L"File Conflict Detected. path={%ls}, local opVer= %lld, server opVer= %lld, local sha1=%s, "
                          L"server sha1=%s",
                          m_localFullPath.c_str(), static_cast<long long>(local_opver),
                          static_cast<long long>(server.op_version), Utf8ToUnicode(local_sha1).c_str(),
                          Utf8ToUnicode(server.sha1).c_str()),
            "CUploadFileTask::IsConflictWithServer", __LINE__);
    return true;
}

std::wstring CUploadFileTask::MakeConflictLocalPath(std::uint64_t parent_xid) {
    const std::wstring user = ConflictUserName();
    const std::wstring root = m_context->GetRootLocalPath(m_task->data_xid);
    const bool share = m_task->space_type == 1;
    // The copy goes up under its name: a name that a server item of the folder holds would
    // give that item the copy's content.
    auto held_on_server = [&](const std::wstring& item) {
        const std::string name = UnicodeToUtf8(GetGenericFileName(item));
        CFindItem::ItemInfo_st info;
        // Both kinds are asked for, as a folder with this name blocks the copy just as a file
        // does.
        return FindServerItemByName(name, kFindFile, info, parent_xid, share) ||
               FindServerItemByName(name, kFindFolder, info, parent_xid, share);
    };
    // There is no upper limit: n grows until a name is free on both sides.
    for (int n = 0;; ++n) {
        std::wstring item;
        CMergeSameUpDownTaskHandler::MakeConflictItemPath(n, item, m_task->path, user);
        const std::wstring candidate = CombinePath(root, item);
        // The disk is checked first, so the server is asked only about names that are free
        // locally.
        if (!PathExists(candidate) && !held_on_server(item)) return candidate;
    }
}

void CUploadFileTask::TakeLocalTime(const std::wstring& path) {
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    // On a failed stat or a time before 1970 the task keeps its earlier time; cast to unsigned, -1
    // would become 18446744073709551615.
    if (FileHelper::statUnder(GetRootLocalPath(), path, size, mtime) == Err_None && mtime >= 0)
        m_task->lastmodifytime = static_cast<std::uint64_t>(mtime);
}

// Changes only the last part of the path; the parent folder and data_xid stay. UploadFile later
// takes the server name from the task.
void CUploadFileTask::SetTaskItemName(const std::wstring& name) {
    if (name == m_task->name) return;
    m_task->SetPath(CombinePath(GetParentCloudPathW(m_task->path), name), m_task->data_xid);
}

// Fetches the server's file to the task's path by running a download runner within this call, so
// the file is in place, or has failed, on return.
bool CUploadFileTask::DownloadServerItem(const CFindItem::ItemInfo_st& server) {
    if (!m_task || server.xid == 0) return false;
    std::int32_t role = FetchRoleLevel(server.xid, 5);
    // Items that are not shared get level 5 whatever the reply says; shared ones get it only when
    // the role cannot be read.
    if (server.is_share == 0) role = 5;
    // A separate task, so that m_task keeps its upload direction and hash for the steps that
    // follow.
    auto task = std::make_shared<CAddFile>();
    task->CopyFrom(m_task.get());
    task->SetFromXFile(m_task->path, server.parent_xid, server.xid, server.op_version, false, server.sha1,
                       static_cast<std::int64_t>(server.xsize), server.mtime, server.file_version, m_task->data_xid);
    task->role = role;
    task->bSyncUp = false;
    SyncTaskRunnerPtr runner = CreateSyncTaskRunner(task, m_context);
    if (!runner) return false;
    return runner->Run() != 0;
}

// Gives the local place back to the server's version after a refused upload. The file is taken
// aside, copied to the backup folder and removed only once the copy is complete; otherwise it is
// put back. UploadFile must have set m_nResultCode and p_xid before.
void CUploadFileTask::ProcessNoPowerCase() {
    std::wstring key = kStrBackupReasonUnknown;
    int kind = 3;
    if (sync_result::NoRight(m_nResultCode)) {
        key = kStrBackupReasonNoPower;
        kind = 0;
    } else if (sync_result::Locked(m_nResultCode)) {
        key = kStrBackupReasonLocked;
        kind = 1;
    }
    const std::wstring reason = GetSkinString(key);
    const std::wstring backup_folder = m_context->GetBackupFolder(m_task->space_type, kind);
    const std::wstring root = GetRootLocalPath();
    // Without a backup folder, or when its subfolders cannot be made, the local file is neither
    // taken aside nor removed here.
    if (!backup_folder.empty()) {
        const std::wstring folder = CombinePath(backup_folder, GetParentCloudPathW(m_task->path));
        const std::wstring sync_dir = CTaskRunnerContext::GetSyncDirectory();
        if (FileHelper::createFoldersUnder(sync_dir, folder) == Err_None) {
            const std::wstring backup = CombinePath(backup_folder, m_task->path);
            // The file leaves its place first and is copied from where no save can reach it;
            // only the file itself, never what a link in its place leads to.
            BeforeLocalRemoval(m_localFullPath);
            const std::wstring aside = TakenOutPath(m_localFullPath);
            // The stamp ties the move to the file as it is now. If something other than an
            // ordinary file is at the path, nothing is taken and nothing needs to be put back.
            const ErrorNo taken = FileHelper::entryUnder(root, m_localFullPath) == FileHelper::LocalEntry_File
                                      ? FileHelper::takeOutUnchanged(root, m_localFullPath, aside,
                                                                     FileHelper::stampOf(m_localFullPath, root))
                                      : Err_Local_FileSystem;
            // Both sizes start at 0, but the comparison is reached only after both reads
            // succeeded. An original of 100 bytes with 80 in the backup is incomplete, so the file
            // goes back.
            std::uint64_t original = 0, kept = 0;
            // The local file goes only when its backup copy is complete.
            const bool complete = taken == Err_None && FileHelper::copy_file(aside, backup, sync_dir) == Err_None &&
                                  FileHelper::getFileSize(aside, original) == Err_None &&
                                  FileHelper::getFileSize(backup, kept) == Err_None && original == kept;
            bool removed = false;
            xfile_ptr record = TaskDataToXFile(*m_task);
            // The record goes before the file: if it cannot be deleted, removed stays false and
            // the file returns to its place even though a backup exists.
            if (m_context->DelDBFolderTree(m_task->data_xid, record)) {
                m_context->DelCacheItem(m_task->data_xid, record);
                removed = complete && FileHelper::removeUnder(ParentPathOf(aside), aside) == Err_None;
            }
            // Covers each way in which the file may still be aside: a bad copy, a record that
            // stayed, a failed removal, or a file that changed while it was being taken out.
            if ((taken == Err_None && !removed) || taken == Err_File_Conflict) {
                PutBackTakenOut(ChangeFilter(), root, aside, m_localFullPath);
            }
            // Reported only for a complete copy, so the details never name a backup that is
            // missing or cut short.
            if (m_item && complete) m_item->SetTransferMode(0, Backup_Detail_Data(m_localFullPath, backup, reason));
        }
    }
    // Runs in every case, also after a put-back, and before the download that needs the path.
    RenameAsNoPermission(ChangeFilter(), root, m_localFullPath);
    CFindItem::ItemInfo_st info;
    // Only a file is looked for, in the parent folder that refused the upload. If there is none,
    // nothing is fetched.
    if (FindServerItemByName(UnicodeToUtf8(m_task->name), kFindFile, info, m_task->p_xid, m_task->space_type == 1)) {
        DownloadServerItem(info);
    }
}
