/*
 * Brings one server file to its local path and then records it in the local table. _Run turns away
 * folders, links, busy files and local edits, tries a peer copy for large files, falls back to the
 * server, and ends by setting the file attribute and adding the row. m_localStamp is handed to
 * both transfer routes, so that a save made meanwhile is noticed at replacement. SearchPeerhopUrl
 * has to run before DownloadByPeerhop, because it fills m_lanFile with the url and hash used
 * there.
 */
#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/FileLock.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"

using tessary::filesystem::xfile_ptr;

std::wstring RunnerCacheFolder() {
    std::wstring folder = CombinePath(ClientContext::GetInstance().sync_dir_cache(), L"cache/");
    if (!FileHelper::exists(folder)) FileHelper::createFolders(folder);
    return folder;
}

void RemoveStaleDownloads() {
    // With an empty cache root, RunnerCacheFolder would build and create a folder from an empty
    // base path, so the cleanup is skipped until the root is set.
    if (ClientContext::GetInstance().sync_dir_cache().empty()) return;
    ZQFILE_UPDOWN::RemoveStaleMergeFiles(RunnerCacheFolder());
}

int CDownloadFileTask::_Run() {
    if (!m_task) {
        TaskLog(L"错误：No task data", "CDownloadFileTask::_Run", __LINE__);
        return 0;
    }
    if (!m_item) {
        TaskLog(L"错误：BuildupTransItem为空", "CDownloadFileTask::_Run", __LINE__);
        return 0;
    }
    // The delegates capture this copy by value, so they keep the item alive and do not depend on
    // m_item staying set.
    SyncTaskItemPtr item = m_item;
    setCancelDelegate([item] { return item->IsCancelled(); });
    setProgressDelegate([item](ProgressType t, double a, double b, double c) { return item->OnProgress(t, a, b, c); });
    const std::wstring local_path = GetLocalFullPath();
    const std::wstring root = GetRootLocalPath();
    // Without a root there is nothing to look under, so entry stays None and the folder test below
    // falls back to PathIsDirectoryW.
    const FileHelper::LocalEntry entry =
        root.empty() ? FileHelper::LocalEntry_None : FileHelper::entryUnder(root, local_path);
    if (entry == FileHelper::LocalEntry_Folder || (root.empty() && Tools::PathIsDirectoryW(local_path))) {
        LogTools::WriteErrorReportW(L"目标" + local_path + L"存在，且为目录，无法下载同名文件到相同位置",
                                    "TaskRunner\\DownloadFileTask", "CDownloadFileTask::_Run", __LINE__);
        m_nResultCode = Err_Name_Conflict;
        return 0;
    }
    if (entry == FileHelper::LocalEntry_Unsynced) {
        // Nothing is written through a link or over a special file.
        TaskLog(L"a link or special file holds the place, left alone: " + local_path, "CDownloadFileTask::_Run",
                __LINE__);
        m_nResultCode = Err_Name_Conflict;
        return 0;
    }
    ChangeFilter().pushBack_filter(local_path);
    // Comes before the exists checks: after a successful case rename they find the file under
    // local_path and treat it as the item's present copy.
    TakeServerCase(local_path);
    if (FileHelper::exists(local_path) && FileHelper::IsFileTakenUp(local_path)) {
        RunnerSleep(kTakenUpWaitMs);
        if (FileHelper::exists(local_path) && FileHelper::IsFileTakenUp(local_path)) {
            TaskLog(L"Download File is taken up by other programs. File path={" + local_path + L"}",
                    "CDownloadFileTask::_Run", __LINE__);
            m_nResultCode = Err_File_In_Use;
            return 0;
        }
    }
    // Taken before the local file is compared with its row: a save from here on is seen when
    // the download replaces the file.
    m_localStamp = FileHelper::stampOf(local_path, root);
    if (FileHelper::exists(local_path) && m_context) {
        // A local file that is not what was last synchronised is the user's edit: it is not
        // overwritten and not recorded as synchronised.
        CItemLocator at{m_task->data_xid, m_task->path, 0};
        xfile_ptr row = m_context->QueryDBItem(&at);
        // A missing row counts as changed, since nothing then shows that the file came from a
        // sync.
        const bool unchanged = row && LocalFileMatchesRow(local_path, *row);
        if (!unchanged) {
            std::string local_sha1;
            std::string text;
            // A changed or unrecorded file may already hold the server's content. Equal hashes
            // reduce the task to recording it; a hash that cannot be computed counts as different
            // and ends in the conflict below.
            if (CalcFileSha1(local_path, local_sha1, text) && SameSha1Hex(local_sha1, m_task->GetSha1())) {
                SetLocalFileAttribute(local_path);
                TaskLog(L"【" + local_path + L"】本地已经存在且内容一致，不需要下载。", "CDownloadFileTask::_Run", __LINE__);
                return RecordedResult(AddLocalItemContext(), "CDownloadFileTask::_Run");
            }
            TaskLog(L"local file changed since the last sync, not overwritten: " + local_path, "CDownloadFileTask::_Run",
                    __LINE__);
            m_nResultCode = Err_File_Conflict;
            return 0;
        }
    }
    // An existing file that gets here with a context matches its row, so comparing the row's hash
    // with the task's is enough.
    if (!IsNeedDownload(local_path)) {
        SetLocalFileAttribute(local_path);
        TaskLog(L"【" + local_path + L"】本地已经存在且内容一致，不需要下载。", "CDownloadFileTask::_Run", __LINE__);
        return RecordedResult(AddLocalItemContext(), "CDownloadFileTask::_Run");
    }
    const std::wstring cache_folder = RunnerCacheFolder();
    const std::int64_t size = m_task->GetSize();
    bool done = false;
    if (size >= kPeerhopMinSize && SearchPeerhopUrl(local_path)) {
        m_nResultCode = DownloadByPeerhop(local_path, cache_folder);
        // A conflict ends the attempts just as success does, because the server route would be
        // held to the same outdated stamp. Other peer errors leave done false, and the server's
        // result then replaces the code.
        done = m_nResultCode == 0 || m_nResultCode == Err_File_Conflict;
    }
    if (!done) {
        // The size is clamped before the cast because a negative value would wrap: -1 would become
        // 18446744073709551615.
        ZQFILE_UPDOWN::CZQFileDownload download(CUserContext::GetInstance().getToken(), std::string(), m_task->xid,
                                                static_cast<std::uint64_t>(m_task->GetVersion()),
                                                static_cast<std::uint64_t>(size > 0 ? size : 0), local_path,
                                                cache_folder);
        download.setExpectedTarget(m_localStamp);
        download.setRootFolder(root);
        download.setCancelDelegate([this] { return IsCancel(); });
        download.setProgressDelegate(
            [this](ProgressType t, double a, double b, double c) { return OnProgress(t, a, b, c); });
        m_nResultCode = download.perform();
    }
    if (m_nResultCode == Err_File_Conflict) {
        // The user's save stays; the next round takes it for a local change against the server's.
        TaskLog(L"local file changed during the download, not overwritten: " + local_path, "CDownloadFileTask::_Run",
                __LINE__);
        m_nResultCode = Err_File_Conflict;
        return 0;
    }
    if (m_nResultCode != 0) {
        TaskLog(FormatStringW(L"【%ls】下载失败，返回错误码=【%d】", local_path.c_str(), m_nResultCode),
                "CDownloadFileTask::_Run", __LINE__);
        return 0;
    }
    SetLocalFileAttribute(local_path);
    TaskLog(L"【" + local_path + L"】下载成功", "CDownloadFileTask::_Run", __LINE__);
    return RecordedResult(AddLocalItemContext(), "CDownloadFileTask::_Run");
}

void CDownloadFileTask::TakeServerCase(const std::wstring& local_path) {
    // The service compares names without case: a local file whose name differs from the
    // server's only in letter case is this item and takes the server's name first.
    if (FileHelper::exists(local_path)) return;
    const std::wstring root = GetRootLocalPath();
    const std::wstring found = FileHelper::existingCasePath(root, local_path);
    if (root.empty() || found == local_path || ParentPathOf(found) != ParentPathOf(local_path) ||
        FileHelper::entryUnder(root, found) != FileHelper::LocalEntry_File)
        return;
    ErrorNo code = Err_None;
    {
        // Covers the old spelling during the rename; _Run has already registered the new one. A
        // failure is logged and the download goes on under the server's name.
        CScopedChangeFilter hold(found, &ChangeFilter());
        code = FileHelper::renameNoReplaceUnder(root, found, local_path);
    }
    if (code != Err_None)
        TaskLog(L"case-only rename failed: " + found + L" -> " + local_path, "CDownloadFileTask::TakeServerCase", __LINE__);
}

// Judges by the recorded hash and not by the file's bytes, so it relies on _Run having checked the
// file against its row first. A missing task, context, file or row means that a download is
// needed.
bool CDownloadFileTask::IsNeedDownload(const std::wstring& local_path) {
    if (!m_task || !m_context || !FileHelper::exists(local_path)) return true;
    CItemLocator at{m_task->data_xid, m_task->path, 0};
    xfile_ptr row = m_context->QueryDBItem(&at);
    return !row || !SameSha1Hex(row->sha1, m_task->GetSha1());
}

void CDownloadFileTask::SetLocalFileAttribute(const std::wstring& local_path) {
    bool read_only = false;
    if (m_task->locked == 1) {
        CFileLock lock(m_task->xid, CUserContext::GetInstance().getToken());
        if (!lock.IsFileLocked()) {
            // A lock state that cannot be read counts as locked by another user.
            read_only = true;
        } else {
            std::uint64_t owner = 0;
            std::uint64_t when = 0;
            read_only = lock.GetLockInfo(owner, when) && owner != CUserContext::GetInstance().getUserInfo().xid;
        }
    }
    // The role can add the read-only state but cannot lift one set by the lock: role 1 ends
    // read-only even when unlocked, while with role 2 the lock alone decides.
    if (!read_only) read_only = m_task->role < 2;
    FileHelper::setAttribute(local_path, read_only ? FileHelper::FileAttribute_ReadOnly : FileHelper::FileAttribute_Normal);
}

bool CDownloadFileTask::SearchPeerhopUrl(const std::wstring& local_path) {
    m_lanFile.root_xid = m_context ? m_context->GetTableName(m_task->data_xid) : std::string();
    m_lanFile.xid = m_task->xid;
    m_lanFile.domain_id = std::to_string(CUserContext::GetInstance().getUserInfo().domain_id);
    m_lanFile.sha1 = m_task->GetSha1();
    m_lanFile.opver = static_cast<std::uint64_t>(m_task->opVer);
    // Drops the url of an earlier search, so that an empty url afterwards means that this search
    // gave none.
    m_lanFile.url.clear();
    lan_error error;
    const bool found =
        m_context ? m_context->SearchPeerhopFile(m_lanFile, error) : NoPeerhopSearch(m_lanFile, error);
    // An answer without a url counts as a failed search and sends _Run to the server.
    if (found && !m_lanFile.url.empty()) return true;
    if (found) {
        TaskLog(L"peerhop_mgr::instance()->search_file【" + local_path + L"】 异常,返回URL为空",
                "CDownloadFileTask::SearchPeerhopUrl", __LINE__);
    } else {
        TaskLog(L"peerhop_mgr::instance()->search_file【" + local_path + L"】失败：" + Utf8ToUnicode(error.message),
                "CDownloadFileTask::SearchPeerhopUrl", __LINE__);
    }
    return false;
}

// Downloads into a temp file in the cache, checks its hash and then puts it in place, so a partial
// or wrong transfer does not touch local_path. The transfer mode is 1 meanwhile and becomes 2
// before returning, as the server route may follow.
ErrorNo CDownloadFileTask::DownloadByPeerhop(const std::wstring& local_path, const std::wstring& cache_folder) {
    if (m_item) m_item->SetTransferMode(1, boost::any(0));
    std::wstring target = local_path;
    std::wstring cache = cache_folder;
    // Two passes shrink a run of four backslashes to two and then to one, which becomes a slash.
    // The cleaned target serves the temp name and the log; the final replacement uses local_path
    // as passed in.
    for (std::wstring* p : {&target, &cache}) {
        ReplaceAllW(*p, L"\\\\", L"\\");
        ReplaceAllW(*p, L"\\\\", L"\\");
        ReplaceAllW(*p, L"\\", L"/");
    }
    LogTools::WriteTypeLogA(LOG_TYPE_TASK, "Begin download [%s] by Peerhop,from url %s", UnicodeToUtf8(target).c_str(),
                            RedactToken(m_lanFile.url).c_str());
    // The fresh GUID keeps downloads of files with the same name apart in the shared cache folder.
    const std::wstring temp = CombinePath(cache, Utf8ToUnicode(Tools::CreateGuidA()) + L"_" + GetGenericFileName(target));
    CHttpGetDownload http;
    http.setCancelDelegate([this] { return IsCancel(); });
    http.setProgressDelegate(
        [this](ProgressType, double a, double b, double c) { return OnPeerhopProgress(Progress_Download, a, b, c); });
    int lanes = SyncTaskManager::GetInstance().GetPeerhopItemCount();
    // Avoids a division by zero below. The total of 15 * 1024 = 15360 is shared out by integer
    // division: 4 lanes get 3840 each, 7 lanes get 2194.
    if (lanes <= 0) lanes = 1;
    const int limit = 15 * 1024 / lanes;
    http.setDownLoadBandWidth(limit);
    http.setTimeout(static_cast<int>(1800000 + m_task->GetSize() / (static_cast<std::int64_t>(limit) * 1024)));
    ErrorNo code = http.downloadFile(m_lanFile.url.c_str(), temp, 300);
    if (code == Err_None) {
        std::string sha1;
        // The hash is checked while the data is still in the temp file. A failed or different hash
        // gives Err_Failded, which _Run answers with a server download.
        if (!Tools::GetFileSha1(sha1, temp, [this] { return IsCancel(); },
                                [this](ProgressType, double a, double b, double c) {
                                    return OnPeerhopProgress(Progress_Hash, a, b, c);
                                })) {
            LogTools::WriteErrorReportA("Failed to get sha1", "TaskRunner\\DownloadFileTask",
                                        "CDownloadFileTask::DownloadByPeerhop", __LINE__);
            code = Err_Failded;
        } else if (!SameSha1Hex(sha1, m_lanFile.sha1)) {
            LogTools::WriteErrorReportA("sha1 mismatch, expected " + m_lanFile.sha1 + " got " + sha1,
                                        "TaskRunner\\DownloadFileTask", "CDownloadFileTask::DownloadByPeerhop", __LINE__);
            code = Err_Failded;
        } else {
            code = FileHelper::replaceUnchanged(temp, local_path, m_localStamp, GetRootLocalPath());
            if (code != Err_None) FileHelper::remove(temp);
        }
    }
    if (m_item) m_item->SetTransferMode(2, boost::any(0));
    LogTools::WriteTypeLogA(LOG_TYPE_TASK, "End download [%s] by Peerhop,from url %s,返回值【%d】",
                            UnicodeToUtf8(target).c_str(), RedactToken(m_lanFile.url).c_str(), static_cast<int>(code));
    return code;
}

// The HTTP transfer and the hash calculation get the opposite of what OnProgress returns, whereas
// CZQFileDownload is handed that value unchanged. Passing OnProgress straight to them would
// reverse the meaning of the answer.
bool CDownloadFileTask::OnPeerhopProgress(ProgressType kind, double a, double b, double c) {
    return !OnProgress(kind, a, b, c);
}
