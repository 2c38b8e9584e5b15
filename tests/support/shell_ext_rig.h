/*
 * Sets up a complete environment for the service in its constructor and takes it down in its
 * destructor. The order is settings, sync directory, database rows and files, look-up hosts,
 * controller window, lock callbacks and, last, the service, so that whatever a request may need is
 * there before one can arrive. Much of this is process-wide state, so two rigs must not be alive
 * at once. Construction does not throw on a failed step; tests check ready() first. Requests reach
 * the rig through callbacks on other threads, and tests read what was recorded through locked
 * accessors.
 */
#pragma once
// Corvane's shell-extension service running in the test process over a private pipe folder:
// settings and a sync directory in a temporary folder, account-database rows for a few items,
// the process-wide overlay state manager, a lock manager stand-in, and a controller window on
// a thread of its own that records and answers the dialog requests. Header-only: users link
// corvane_rpcservice themselves.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/OverLayIconMgr/OverLayIconMgr.h"
#include "corvane/RPCService/ShellExtService.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "platform/local_pipe.h"
#include "platform/message_loop.h"
#include "src/user_db/db_functions.h"
#include "tests/corvane/OverLayIconMgr/overlay_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"
#include "vaultlink/UserContext.h"

namespace corvane_test {

class ShellExtRig {
public:
    // Each xid also serves, as text, as the name of the table holding its rows: "5005" for the
    // private space and "9001" for the shared one.
    static constexpr std::uint64_t kPrivateXid = 5005;
    static constexpr std::uint64_t kSharedXid = 9001;

    struct Posted {
        std::uint32_t message;
        std::wstring path;
    };

    ShellExtRig() : dir_("shellext"), pipes_(platform::kLocalPipeFolderEnv, dir_.sub("pipes").c_str()) {
        UseSettingsIn(dir_, L"corp");
        UserInfo& user = CUserContext::GetInstance().getUserInfo();
        user.user_name = "shellext";
        user.cage_home = kPrivateXid;
        // An empty host replaces whatever an earlier user left behind while the directory is set;
        // the real look-ups are installed further down, once the rows exist.
        RizoDaduCommonFunc::SetSyncDirHost(RizoDaduCommonFunc::SyncDirHost());
        ok_ = RizoDaduCommonFunc::SetSyncDir(FromUtf8(dir_.sub("Data")));
        root_ = RizoDaduCommonFunc::GetSyncDirs().root;

        TessaryError err;
        sync_path shared;
        shared.xid = std::to_string(kSharedXid);
        shared.local_path = RizoDaduCommonFunc::GetSyncDirs().public_dir;
        shared.name = L"Team";
        shared.space_type = 1;
        // From here ok_ gathers results with &&, so the first failure skips the remaining database
        // steps. Row runs inside the skipped operand, so rows_ is not filled for them either.
        ok_ = ok_ && add_sync_path(shared, err);
        const std::string priv = std::to_string(kPrivateXid);
        ok_ = ok_ && insert_rows_in_transaction(priv, err,
                                                {Row(priv, L"/private_box/Docs", 0, 11, 5),
                                                 Row(priv, L"/private_box/Docs/Report.txt", 1, 12, 5)});
        ok_ = ok_ && insert_rows_in_transaction(shared.xid, err,
                                                {Row(shared.xid, L"/Team/plan.docx", 1, 21, 2),
                                                 Row(shared.xid, L"/Team/Sub", 0, 22, 2)});
        // new.txt, desktop.ini and Team/Sub/x.txt exist on disk without a row, which gives tests
        // items that cache_item cannot find.
        for (const char* f : {"private_box/Docs/Report.txt", "private_box/Docs/new.txt", "private_box/Docs/desktop.ini",
                              "public_box/Team/plan.docx", "public_box/Team/Sub/x.txt"})
            WriteFile(Real(f), "x");

        std::vector<std::wstring> roots;
        const OverlayHost overlay = overlay_rig::RootsFromDatabase(&roots);
        OverLayIconMgr::GetInstance()->SetHost(overlay);
        // The runner context's look-ups, over the rows above.
        RizoDaduCommonFunc::SyncDirHost host;
        // The look-ups hold their own copy of overlay, since they are called long after this
        // constructor's locals are gone.
        host.root_relative_path = [overlay](const std::wstring& p) {
            return overlay.root_relative_path(OverLayIconMgr::ToOverlayForm(p));
        };
        host.table_name_by_local_path = [overlay](const std::wstring& p) {
            return overlay.table_name_by_local_path(OverLayIconMgr::ToOverlayForm(p));
        };
        // Builds the same key as Row: the table name followed by the overlay form of the path. It
        // reads rows_ without a lock, which holds as long as rows_ is filled before the service
        // starts and not changed afterwards.
        host.cache_item = [this](const std::string& table, const std::wstring& relative) {
            auto it = rows_.find(table + ToUtf8(OverLayIconMgr::ToOverlayForm(relative)));
            return it == rows_.end() ? nullptr : it->second;
        };
        RizoDaduCommonFunc::SetSyncDirHost(host);
        OverLayIconMgr::GetInstance()->set_power_sync_lists(roots);

        // The controller window runs on a thread of its own, as the program's UI thread does
        // beside the service's threads: it records each dialog request and answers it.
        std::promise<platform::WindowHandle> made;
        // The thread that creates the window must also run its message loop. A failed creation
        // passes a null handle on, skips the loop and lets ready() report it.
        controller_ = std::thread([this, &made] {
            platform::WindowHandle window = platform::CreateMessageWindow(
                [this](platform::WindowHandle h, std::uint32_t msg, platform::WParam w,
                       platform::LParam l) -> platform::LResult {
                    // The range test relies on the dialog message numbers lying together between
                    // these two constants.
                    if (msg >= CShellExtService::WM_SHOW_HISTORY_DLG && msg <= CShellExtService::WM_SHOW_SHARE_MEMBER_DLG) {
                        // The message hands over ownership of the request, so it is freed here
                        // after it has been answered.
                        std::unique_ptr<CShellExtService::DialogRequest> request(
                            reinterpret_cast<CShellExtService::DialogRequest*>(l));
                        {
                            // The inner block releases mutex_ before Answer runs, so a test woken
                            // by the answer can call posted() without waiting for this handler.
                            std::lock_guard<std::mutex> lock(mutex_);
                            posted_.push_back({msg, request->path});
                        }
                        request->Answer(dialogs_open_.load());
                        return 0;
                    }
                    // Ends RunMessageLoop, which in turn lets the join in CloseWindow return.
                    if (msg == platform::kWmDestroy) platform::PostQuitMessage(0);
                    return platform::DefWindowProc(h, msg, w, l);
                });
            made.set_value(window);
            if (window) platform::RunMessageLoop();
        });
        // Blocks until the thread has reported its window, which also keeps the promise captured
        // by reference alive for that long.
        window_ = made.get_future().get();
        CShellExtService::SetControllerWindow(window_);
        ShellLockService locks;
        locks.query_lock_state = [this](const std::wstring& p) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = lock_states_.find(p);
            // A path that no test has set reports state 0.
            return it == lock_states_.end() ? 0u : it->second;
        };
        // Makes one callback per verb. Each call is recorded as verb, space and path, such as
        // "unlock " followed by the path, and returns the result set by SetLockResult. Holding a
        // bare pointer in what is fine because the verbs are string literals.
        auto command = [this](const char* what) {
            return [this, what](const std::wstring& p) {
                std::lock_guard<std::mutex> lock(mutex_);
                lock_calls_.push_back(what + std::string(" ") + ToUtf8(p));
                return lock_result_;
            };
        };
        locks.lock_file = command("lock");
        locks.unlock_file = command("unlock");
        locks.show_lock_info = command("info");
        CShellExtService::SetLockService(locks);
        start_ = CShellExtService::StartService(&server_);
    }

    // The service stops first so that no request is running while its helpers are removed. The
    // lock callbacks and look-up hosts capture this, so they are replaced with empty ones before
    // the members go.
    ~ShellExtRig() {
        CShellExtService::StopService(&server_);
        CShellExtService::SetControllerWindow(nullptr);
        CShellExtService::SetLockService(ShellLockService());
        CloseWindow();
        OverLayIconMgr::GetInstance()->DelAllOverlapIconPathes();
        OverLayIconMgr::GetInstance()->set_power_sync_lists({});
        OverLayIconMgr::GetInstance()->SetHost(OverlayHost());
        RizoDaduCommonFunc::SetSyncDirHost(RizoDaduCommonFunc::SyncDirHost());
        RizoDaduCommonFunc::ClearSyncDirs();
        // The database and the settings are let go while dir_ still exists, as both keep their
        // data under it.
        user_db_holder::instance().reset();
        CAppSettings::GetInstance().Uninit();
        unsetenv("CORVANE_REGISTRY_DIR");
        unsetenv("CORVANE_KEY_DIR");
    }

    // Turns false again after CloseWindow, because that clears window_.
    bool ready() const { return ok_ && start_ == S_OK && window_; }
    const std::wstring& root() const { return root_; }
    // Joins without a separator: rel has no leading slash, and root_ is expected to end in one.
    std::string Real(const std::string& rel) const { return ToUtf8(root_) + rel; }
    std::wstring Path(const std::string& rel) const { return FromUtf8(Real(rel)); }
    std::string socket_path() const { return dir_.sub("pipes") + "/_rpcfrm_pipname_Corvane"; }
    const TempDir& dir() const { return dir_; }

    void SetLockState(const std::wstring& path, std::uint32_t state) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The look-up compares the exact string, so path must be spelled as the service passes it;
        // Path() builds that native form from a relative one.
        lock_states_[path] = state;
    }
    void SetLockResult(HRESULT hr) {
        std::lock_guard<std::mutex> lock(mutex_);
        lock_result_ = hr;
    }
    std::vector<std::string> lock_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lock_calls_;
    }
    // Dialog requests that reached the window (each is recorded before it is answered).
    std::vector<Posted> posted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    // Whether the window reports the dialogs it is asked for as opened.
    void SetDialogsOpen(bool open) { dialogs_open_ = open; }
    // May be called early by a test and again by the destructor; the second call finds nothing to
    // do. It must not run on the controller thread, which would then wait for itself. The
    // service's own copy of the handle is not cleared here.
    void CloseWindow() {
        if (window_) platform::PostMessage(window_, platform::kWmClose, 0, 0);
        if (controller_.joinable()) controller_.join();
        window_ = nullptr;
    }

private:
    snapshot_row_ptr Row(const std::string& table, const std::wstring& path, int type, std::uint64_t xid, int role) {
        auto r = std::make_shared<tessary::filesystem::xfile>();
        r->path = path;
        // Takes the part after the last slash, so "/private_box/Docs/Report.txt" gives
        // "Report.txt". Without a slash, npos + 1 wraps to 0 and the whole path is the name.
        r->name = path.substr(path.rfind(L'/') + 1);
        r->type = type;
        r->xid = xid;
        r->pxid = 1;
        r->role = role;
        // The same object goes to the database insert and to rows_, so both describe the item
        // alike.
        rows_[table + ToUtf8(OverLayIconMgr::ToOverlayForm(path))] = r;
        return r;
    }

    // Must stay ahead of pipes_, whose initialiser uses a path inside this folder.
    TempDir dir_;
    ScopedEnv pipes_;
    bool ok_ = false;
    HRESULT start_ = E_FAIL;
    std::wstring root_;
    IRPCFrm* server_ = nullptr;
    platform::WindowHandle window_ = nullptr;
    // Has to be joined before destruction, as destroying a joinable std::thread ends the program.
    // The members below it are destroyed earlier, and the window handler uses them.
    std::thread controller_;
    std::atomic<bool> dialogs_open_{true};
    std::vector<Posted> posted_;
    // Guards posted_, lock_states_, lock_calls_ and lock_result_, which the callbacks share with
    // the test thread.
    std::mutex mutex_;
    std::map<std::wstring, std::uint32_t> lock_states_;
    std::map<std::string, snapshot_row_ptr> rows_;
    std::vector<std::string> lock_calls_;
    HRESULT lock_result_ = S_OK;
};

}  // namespace corvane_test
