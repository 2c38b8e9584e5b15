/*
 * Resolves a path to its database record, then uses the record's xid to ask the service about the
 * file's lock or to change it. The outcome of a change goes back as a posted notice, a shell
 * notification and a rewritten record. Outside calls go through a Backend of callbacks, which
 * together with the notice window is the state guarded by mutex_. Methods copy what they need
 * under that mutex and call out after releasing it, so a slow service call does not hold it.
 */
#include "corvane/ui/dialogs/FileLockManager.h"

#include <ctime>

#include <json/json.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/SysHelp.h"
#include "corvane/RPCService/ShellExtService.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/Info/FileLock.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::xfile;

namespace {

void LogAt(const std::string& text, const char* function, int line) {
    LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", text.c_str(), "FileLockManager", function, line);
}

// Each "%s" of a skin text replaced by value (the texts are data, never a printf format).
std::wstring Fill(std::wstring text, const std::wstring& value) {
    // One replacement per call, and the inserted value is not scanned again: "Name: %s" with
    // "a%sb" gives "Name: a%sb". Text without a placeholder comes back unchanged.
    const std::size_t at = text.find(L"%s");
    if (at != std::wstring::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

FileLockManager::Backend FileLockManager::DefaultBackend() {
    Backend b;
    b.find_record = [](const std::wstring& path) { return RizoDaduCommonFunc::GetDbItemByPath(path); };
    b.query_lock = [](std::uint64_t xid) {
        LockQuery q;
        // The token is read on each call rather than captured, so a later login is picked up
        // without rebuilding the backend.
        CFileLock lock(xid, CUserContext::GetInstance().getToken());
        q.ok = lock.IsFileLocked();
        if (q.ok) {
            // Whether the file is locked comes from GetLockInfo; the IsFileLocked result above
            // only decides ok. With ok false the owner fields keep their zero and empty defaults.
            q.locked = lock.GetLockInfo(q.owner_xid, q.lock_time);
            q.owner_name = lock.GetLockUsrName();
        }
        return q;
    };
    b.execute_lock = [](std::uint64_t xid, bool lock, std::string& reply) {
        CFileLock call(xid, CUserContext::GetInstance().getToken());
        const bool ok = call.ExcuteLock(lock ? CFileLock::LOCK_TYPE_LOCK : CFileLock::LOCK_TYPE_UNLOCK);
        reply = call.GetStdResult();
        return ok;
    };
    b.current_user_xid = [] { return CUserContext::GetInstance().getUserInfo().xid; };
    b.write_record = [](const std::wstring& path, const xfile& record) {
        auto context = CTaskRunnerContext::GetInstance();
        if (!context) {
            LogAt("pContext==NULL,更新锁定状态及版本号失败", "FileLockManager::UpdateFileRecord", 201);
            return;
        }
        const std::string table = RizoDaduCommonFunc::FindDbItemByPath(path);
        // A separate copy is stored, so the caller's record is not shared with the database or the
        // cache.
        auto item = std::make_shared<xfile>(record);
        // The short-circuit keeps the order: the cache entry is dropped only after the database
        // took the item, and the new one is added only after the old one is gone. The first
        // failing step ends the sequence and is logged.
        if (!context->AddDBItem(table, item) || !context->DelCacheItem(table, item) ||
            !context->AddCacheItem(table, item))
            LogAt("更新锁定状态及版本号失败", "FileLockManager::UpdateFileRecord", 198);
    };
    b.notify_shell = [](const std::wstring& path) { SysHelp::NotifyShellPathChanged(path); };
    b.ui_string = [](const char* key) {
        return skin::CPaintManagerUI::GetSkinString(platform::Utf8ToWide(key));
    };
    return b;
}

FileLockManager& FileLockManager::Instance() {
    static FileLockManager manager;
    return manager;
}

void FileLockManager::SetBackend(Backend backend) {
    // Passing an empty Backend brings the defaults back, because Current fills them in when
    // find_record is unset.
    std::lock_guard<std::mutex> hold(mutex_);
    backend_ = std::move(backend);
}

void FileLockManager::SetNoticeWindow(platform::WindowHandle window) {
    std::lock_guard<std::mutex> hold(mutex_);
    window_ = window;
}

FileLockManager::Backend FileLockManager::Current() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only find_record is tested, so a replacement backend must set it or the whole set is
    // replaced by the defaults. The return is a copy: callbacks run without mutex_, which is not
    // recursive and is taken again by nested calls such as GetLockInfo.
    if (!backend_.find_record) backend_ = DefaultBackend();
    return backend_;
}

bool FileLockManager::GetLockInfo(std::uint64_t xid, std::uint64_t& lock_time, std::wstring& locker,
                                  std::uint64_t& locker_xid) {
    // The outputs are reset before any early return, so a caller never sees stale values after
    // false. An unreadable status and an unlocked file both give false.
    lock_time = 0;
    locker_xid = 0;
    locker.clear();
    if (xid == 0) return false;
    const LockQuery q = Current().query_lock(xid);
    if (!q.ok || !q.locked) return false;
    lock_time = q.lock_time;
    locker_xid = q.owner_xid;
    locker = q.owner_name;
    return true;
}

std::uint32_t FileLockManager::QueryLockState(const std::wstring& path) {
    const Backend b = Current();
    const auto record = b.find_record(path);
    // Type 0 is a folder and ends here without a call to the service.
    if (!record || record->type == 0) return kLockNoRecord;
    const LockQuery q = b.query_lock(record->xid);
    if (!q.ok) return kLockUnknown;
    if (q.locked) return q.owner_xid == b.current_user_xid() ? kLockedByMe : kLockedByOther;
    // Role matters only once nobody holds the lock: role 1 gives kLockFreeReadOnly, role 2 gives
    // kLockFreeWritable.
    return record->role < 2 ? kLockFreeReadOnly : kLockFreeWritable;
}

bool FileLockManager::ParseGetNewInfo(const std::string& reply, xfile& record) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The object check must come before the member lookup, since jsoncpp does not allow a string
    // key on an array or a scalar.
    if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) || !root.isObject()) {
        LogAt("解析加解锁返回json失败:" + LogTools::LogInput(reply), "FileLockManager::ParseGetNewInfo", 211);
        return false;
    }
    const Json::Value& data = root["data"];
    // A valid reply without a data object still counts as success and leaves the record as it was.
    if (!data.isObject()) return true;
    // The reference to data is const, so a missing member reads as null, fails isIntegral and
    // keeps the record's old value. The same holds for the fields below.
    if (data["mtime"].isIntegral()) record.mtime = data["mtime"].asUInt64();
    if (data["file_version"].isIntegral()) record.version = static_cast<std::int64_t>(data["file_version"].asUInt64());
    if (data["op_version"].isIntegral()) record.opver = data["op_version"].asUInt64();
    if (data["status"].isIntegral()) record.status = data["status"].asInt();
    if (data["locked"].isIntegral()) record.locked = data["locked"].asInt();
    return true;
}

// Shared path of Lock and Unlock. Without a record, or for a folder, it returns false silently;
// past that point the notice, the shell notification and the record write happen on failure too,
// and only the change message depends on success.
bool FileLockManager::LockOrUnlock(const std::wstring& path, bool lock) {
    const Backend b = Current();
    auto record = b.find_record(path);
    if (!record || record->type == 0) return false;
    const std::wstring name = GetPathFileName(path);

    bool ok = false;
    if (lock) {
        // Held already: by us it is done; by someone else the lock is theirs, not ours. An
        // unreadable status leaves the decision to the service.
        const LockQuery q = b.query_lock(record->xid);
        if (q.ok && q.locked) {
            // A lock we already hold succeeds without another request, so the record keeps its
            // current version fields.
            ok = q.owner_xid == b.current_user_xid();
        } else {
            std::string reply;
            // Success needs both an accepted request and a readable reply; the reply is not parsed
            // when the request failed.
            ok = b.execute_lock(record->xid, true, reply) && ParseGetNewInfo(reply, *record);
        }
    } else {
        std::string reply;
        ok = b.execute_lock(record->xid, false, reply) && ParseGetNewInfo(reply, *record);
    }

    const std::wstring outcome = ok ? L"成功" : L"失败";
    const std::wstring text = lock ? L"文件【" + name + L" 】锁定" + outcome : L"文件【" + name + L"】解锁" + outcome;
    PostNotice(b.ui_string("VYR_FILE_LOCK"), text);
    b.notify_shell(path);
    // Set after ParseGetNewInfo on purpose, so the outcome of the request overrides the reply's
    // locked field: a successful lock stores 1, a successful unlock 0.
    record->locked = lock ? (ok ? 1 : 0) : (ok ? 0 : 1);
    b.write_record(path, *record);
    if (ok) {
        platform::WindowHandle window;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            window = window_;
        }
        if (window && platform::IsWindow(window)) {
            // Ownership passes to the window only if the post succeeds; otherwise the object is
            // freed here. The record inside is shared, so it outlives this call.
            auto* change = new LockChange{record, true};
            if (!platform::PostMessage(window, WM_LOCK_CHANGED, 0, reinterpret_cast<platform::LParam>(change)))
                delete change;
        }
    }
    return ok;
}

bool FileLockManager::Lock(const std::wstring& path) { return LockOrUnlock(path, true); }
bool FileLockManager::Unlock(const std::wstring& path) { return LockOrUnlock(path, false); }

void FileLockManager::UpdateFileRecord(const std::wstring& path, const xfile& record) {
    Current().write_record(path, record);
}

// Without a record nothing is shown. If the lock cannot be read or nobody holds it, the notice
// still appears with the locker and time left blank.
void FileLockManager::ShowLockInfo(const std::wstring& path) {
    const Backend b = Current();
    const std::wstring name = GetPathFileName(path);
    const auto record = b.find_record(path);
    if (!record) return;
    std::uint64_t when = 0, locker_xid = 0;
    std::wstring locker, time_text;
    if (GetLockInfo(record->xid, when, locker, locker_xid)) {
        const std::time_t t = static_cast<std::time_t>(when);
        std::tm local{};
        char buf[32] = {};
        // The time is shown in the machine's local zone; in UTC, 0 would read "1970/01/01 00:00".
        // A failed conversion leaves the text empty.
        if (localtime_r(&t, &local) && std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &local))
            time_text = platform::Utf8ToWide(buf);
    }
    const std::wstring text = Fill(b.ui_string("VYR_FILE_NAME"), name) + L"\n" +
                              Fill(b.ui_string("VYR_FILE_LOCKER"), locker) + L"\n" +
                              Fill(b.ui_string("VYR_FILE_LOCKTIME"), time_text);
    PostNotice(b.ui_string("VYR_FILE_LOCK_DETAILS"), text);
}

void FileLockManager::PostNotice(const std::wstring& title, const std::wstring& text) {
    platform::WindowHandle window;
    {
        // Copied in its own scope so the mutex is free before the window is checked and posted to.
        std::lock_guard<std::mutex> hold(mutex_);
        window = window_;
    }
    if (!window || !platform::IsWindow(window)) return;
    // The title doubles as the caption. The receiver frees the notice, and a failed post frees it
    // here.
    auto* notice = new NoticeText{title, title, text};
    if (!platform::PostMessage(window, WM_SHOW_NOTICE, 0, reinterpret_cast<platform::LParam>(notice))) delete notice;
}

// The lambdas capture nothing and look up the singleton on each call, so the returned struct can
// be copied freely. Lock and unlock turn a bool into S_OK or E_FAIL, while showing the lock info
// reports S_OK even when there was no record to show.
ShellLockService MakeShellLockService() {
    ShellLockService s;
    s.query_lock_state = [](const std::wstring& path) { return FileLockManager::Instance().QueryLockState(path); };
    s.lock_file = [](const std::wstring& path) -> HRESULT {
        return FileLockManager::Instance().Lock(path) ? S_OK : E_FAIL;
    };
    s.unlock_file = [](const std::wstring& path) -> HRESULT {
        return FileLockManager::Instance().Unlock(path) ? S_OK : E_FAIL;
    };
    s.show_lock_info = [](const std::wstring& path) -> HRESULT {
        FileLockManager::Instance().ShowLockInfo(path);
        return S_OK;
    };
    return s;
}
