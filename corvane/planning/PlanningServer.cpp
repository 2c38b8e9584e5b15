/*
 * Answers what task planning asks about server items and local files, with blocking requests that
 * carry the session token on one side and lstat or hashing on the other. A snapshot is gathered
 * page by page and folder by folder into one flat list; FetchServerPaths then sets the paths of
 * such records with one ancestor request each. Failures come back as false, an error code or
 * LOCK_UNKNOWN, and a list may then be partly filled.
 */
#include "corvane/planning/PlanningServer.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <json/value.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/Info/FileLock.h"
#include "vaultlink/Info/SnapshotPage.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

CPlanningServer::LockState CPlanningServer::QueryLock(std::uint64_t xid) {
    CUserContext& session = CUserContext::GetInstance();
    CFileLock lock(xid, session.getToken());
    Pause(1);
    // A false here is reported as unknown, not free. A lock counts as free only if GetLockInfo
    // then fails or names the signed-in user's xid as owner.
    if (!lock.IsFileLocked()) return LOCK_UNKNOWN;
    std::uint64_t owner = 0, since = 0;
    if (!lock.GetLockInfo(owner, since)) return LOCK_FREE;
    return owner != session.getUserInfo().xid ? LOCK_OTHER_USER : LOCK_FREE;
}

namespace {

const int kSnapshotPageMax = 1024;

// One folder's pages; folders found are listed the same way (op version 0) before the next
// item. false when a request or a reply fails.
bool ListChanged(std::uint64_t xid, std::uint64_t opver, std::vector<xfile_ptr>& answer, int depth) {
    // Bounds the recursion: the first folder has depth 0, and a folder at depth 129 fails the
    // whole listing, so a folder cycle cannot recurse without end.
    if (depth > 128) return false;
    remote_api::snapshot_page page;
    page.set_token(CUserContext::GetInstance().getToken());
    char url[1024] = {0};
    server_api::make_url(url, sizeof(url), GLobalData::GetInstance().GetApiHost().c_str(),
                         server_api::snapshot_page_list, GLobalData::GetInstance().IsUseHttps());
    page.set_url(url);
    page.xid = xid;
    page.opVer = opver;
    page.pageMax = kSnapshotPageMax;
    for (page.pageIdx = 0;; ++page.pageIdx) {
        remote_api::snapshot_page_request request(page);
        if (request.perform() != Err_None) return false;
        Json::Value reply;
        if (!JsonHlp::ParseStrict(request.result(), reply) || !reply.isObject()) return false;
        const Json::Value& data = reply["data"];
        if (!data.isNull() && !data.isArray()) return false;
        for (const Json::Value& item : data) {
            if (!item.isObject()) return false;
            const Json::Value& status = item["status"];
            // Skipped items still count in data.size(), so they do not disturb the last-page test
            // below. An item whose status is missing or not a number is kept.
            if (status.isNumeric() && status.asDouble() != 0) continue;
            auto record = std::make_shared<xfile>();
            xfile::from_server_json(*record, item);
            answer.push_back(record);
            if (record->type == 0 && !ListChanged(record->xid, 0, answer, depth + 1)) return false;
        }
        // A page of fewer than 1024 items is the last: 2500 items come as 1024, 1024 and 452,
        // while exactly 1024 need a second, empty page. Null or absent data has size 0 and ends
        // the listing as a success.
        if (data.size() < static_cast<Json::ArrayIndex>(kSnapshotPageMax)) return true;
    }
}

}  // namespace

bool CPlanningServer::QuerySnapshot(std::uint64_t xid, std::uint64_t opver, std::vector<xfile_ptr>& answer) {
    return ListChanged(xid, opver, answer, 0);
}

int CPlanningServer::FetchServerPaths(std::vector<xfile_ptr>& records) {
    for (const xfile_ptr& record : records) {
        if (!record) continue;
        ErrorNo err = Err_None;
        const std::string text = FetchAncestorReply(record->xid, err);
        if (err != Err_None) return err;
        if (text.empty()) return Err_DataInvalid;
        std::vector<std::wstring> names;
        int is_share = record->space_type;
        if (!ReadAncestorReply(text, names, is_share)) return Err_DataInvalid;
        record->space_type = is_share;
        // For names a and b, space type 1 gives /public_box/a/b and 0 gives /private_box/a/b;
        // other values get no prefix, so /a/b.
        std::wstring path = record->space_type == 1 ? L"/public_box" : record->space_type == 0 ? L"/private_box" : L"";
        for (const std::wstring& name : names) path += L"/" + name;
        record->path = path;
        if (record->space_type == 0) record->role = 5;
        Pause(10);
    }
    return 0;
}

std::string CPlanningServer::FetchAncestorReply(std::uint64_t xid, ErrorNo& err) {
    CFileAncestorInfoFetch fetch(xid, CUserContext::GetInstance().getToken());
    return fetch.GetInfo(err);
}

bool CPlanningServer::LocalFileStat(const std::wstring& path, std::uint64_t& size, std::uint64_t& mtime) {
    // A link or special file in the file's place is no file: nothing is read through it.
    struct stat info;
    if (::lstat(ToUtf8(GetGenericPath(path)).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    // Times before 1970 become 0, since the unsigned cast would turn them into huge values.
    mtime = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    return true;
}

bool CPlanningServer::LocalFileSha1(const std::wstring& path, std::string& sha1) {
    std::string text;
    return CalcFileSha1(path, sha1, text);
}

bool CPlanningServer::LocalEntryExists(const std::wstring& path) {
    struct stat info;
    return ::lstat(ToUtf8(GetGenericPath(path)).c_str(), &info) == 0;
}

void CPlanningServer::Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
