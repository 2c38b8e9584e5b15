#pragma once
// The file-lock requests of the file-manager side and the side panel: lock state of a file,
// locking and unlocking it on the service, and who holds a lock. The outcome reaches the user
// as notices posted to the controller window.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/xfile.h"
#include "platform/message_loop.h"

// Answer of FileLockManager::QueryLockState.
enum FileLockState : std::uint32_t {
    kLockNoRecord = 0,       // no record, or a folder
    kLockFreeWritable = 1,   // nobody holds it; role 2 or higher
    kLockFreeReadOnly = 2,   // nobody holds it; role below 2
    kLockedByMe = 3,
    kLockedByOther = 4,
    kLockUnknown = 0xFFFFFFFFu,  // the lock status could not be read
};

// Message 2052's lParam: a message box for the controller window, which frees it.
struct NoticeText {
    std::wstring title;
    std::wstring caption;
    std::wstring text;
};

// Message 2064's lParam: a record whose lock changed; freed by the receiver.
struct LockChange {
    std::shared_ptr<tessary::filesystem::xfile> record;
    bool changed = true;
};

// What the service says about a file's lock.
struct LockQuery {
    bool ok = false;  // the status could be read
    bool locked = false;
    std::uint64_t owner_xid = 0;
    std::uint64_t lock_time = 0;  // seconds since 1970
    std::wstring owner_name;
};

class FileLockManager {
public:
    static constexpr std::uint32_t WM_SHOW_NOTICE = 2052;
    static constexpr std::uint32_t WM_LOCK_CHANGED = 2064;

    // Everything outside the manager, replaceable by tests. The defaults use the library's
    // file-lock calls with the session's token, the account database and the sync-round
    // context.
    struct Backend {
        std::function<std::shared_ptr<tessary::filesystem::xfile>(const std::wstring& path)> find_record;
        std::function<LockQuery(std::uint64_t xid)> query_lock;
        // True when the service answered code 0; reply gets the reply text.
        std::function<bool(std::uint64_t xid, bool lock, std::string& reply)> execute_lock;
        std::function<std::uint64_t()> current_user_xid;
        std::function<void(const std::wstring& path, const tessary::filesystem::xfile& record)> write_record;
        std::function<void(const std::wstring& path)> notify_shell;
        std::function<std::wstring(const char* key)> ui_string;
    };
    static Backend DefaultBackend();

    static FileLockManager& Instance();
    void SetBackend(Backend backend);
    // Where notices go; null: none are shown.
    void SetNoticeWindow(platform::WindowHandle window);

    std::uint32_t QueryLockState(const std::wstring& path);
    // True when the file is locked (by anybody); outputs are 0 and empty otherwise.
    bool GetLockInfo(std::uint64_t xid, std::uint64_t& lock_time, std::wstring& locker, std::uint64_t& locker_xid);
    // True when the step succeeded.
    bool Lock(const std::wstring& path);
    bool Unlock(const std::wstring& path);
    void ShowLockInfo(const std::wstring& path);
    void UpdateFileRecord(const std::wstring& path, const tessary::filesystem::xfile& record);
    static bool ParseGetNewInfo(const std::string& reply, tessary::filesystem::xfile& record);

private:
    bool LockOrUnlock(const std::wstring& path, bool lock);
    void PostNotice(const std::wstring& title, const std::wstring& text);
    Backend Current();

    std::mutex mutex_;
    Backend backend_;
    platform::WindowHandle window_ = nullptr;
};

struct ShellLockService;
// The manager's operations as the shell-extension service calls them; an unreadable lock
// status fails the query.
ShellLockService MakeShellLockService();
