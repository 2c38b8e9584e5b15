/*
 * Lets the user enter a server address, tries it on a worker thread and closes with 1 once the
 * address is stored. StartFetch starts the worker, which fetches the platform data, writes the
 * settings and posts the outcome back to OnFetched in the window. The dialog and the worker share
 * a small locked reference, through which the worker learns whether the dialog still exists.
 * Controls and the busy flag are touched only by the window's side, never by the worker.
 */
#include "corvane/app/SettingServerAddressDlg.h"

#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/NetTaskBase.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/skin/controls.h"
#include "vaultlink/PlatformFetch.h"

// Owned jointly by dialog and worker, so it outlasts whichever ends first. A null dlg means the
// dialog is being destroyed and nothing may be posted to it.
struct ServerAddressDialogRef {
    std::mutex lock;
    SettingServerAddressDlg* dlg = nullptr;
};

SettingServerAddressDlg::SettingServerAddressDlg(int error_code) : error_code_(error_code) {}

SettingServerAddressDlg::~SettingServerAddressDlg() {
    if (ref_) {
        // The lock is confined to this block: the worker takes it at its end, so holding it across
        // the join below would deadlock.
        std::lock_guard<std::mutex> lock(ref_->lock);
        ref_->dlg = nullptr;
    }
    // Destroying a joinable std::thread terminates the program. The join waits for a fetch still
    // in progress, so closing the window can take that long.
    if (worker_.joinable()) worker_.join();
}

void SettingServerAddressDlg::InitWindow() {
    SetWindowText(L"Brellis_Dunmere_Mainwnd");
    std::wstring address = CAppSettings::GetInstance().GetServerAddress();
    // The setting is stored with a leading "//" that the field does not show: "//host:80" appears
    // as "host:80". Two characters or fewer leave the field empty.
    if (address.size() > 2) address = address.substr(2);
    else address.clear();
    if (auto* c = pm_.FindControl(L"address")) c->SetText(address);
    if (error_code_ != 0) {
        if (auto* tip = pm_.FindControl(L"errortip")) {
            tip->SetText(skin::EscapeMarkup(CNetTaskBase::GetErrorDesc(error_code_)));
            tip->SetVisible(true);
        }
    }
    if (auto* combo = static_cast<skin::CComboUI*>(pm_.FindControl(L"comblanguage")); combo && combo->GetCount() > 0) {
        combo->SelectItem(0, false, false);
    }
    CenterWindow();
}

void SettingServerAddressDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType != L"click" || !msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (name == L"btnok") {
        StartFetch();
    } else if (name == L"btncancel" || name == L"btnclose") {
        EndModal(2);
    }
}

void SettingServerAddressDlg::StartFetch() {
    // One attempt at a time; its end decides.
    if (busy_) return;
    auto* edit = pm_.FindControl(L"address");
    const std::wstring address = edit ? edit->GetText() : std::wstring();
    if (address.empty()) {
        ShowMessageBox(skin::CPaintManagerUI::GetSkinString(L"STR_ADDRESS_OR_PORT_EMPTY"), this,
                       skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OK);
        return;
    }
    // Set before the thread starts and cleared in OnFetched, so a further click in between returns
    // at the top.
    busy_ = true;
    if (auto* ok = pm_.FindControl(L"btnok")) ok->SetEnabled(false);
    if (auto* tip = pm_.FindControl(L"errortip")) {
        tip->SetText(L"尝试连接服务器中...");
        tip->SetVisible(true);
    }
    // A previous attempt's thread has already posted its result but is still joinable, and
    // assigning over a joinable std::thread would terminate the program.
    if (worker_.joinable()) worker_.join();
    ref_ = std::make_shared<ServerAddressDialogRef>();
    ref_->dlg = this;
    std::shared_ptr<ServerAddressDialogRef> held = ref_;
    // Puts back the "//" that InitWindow removed, so the tested and the stored address have the
    // same form.
    const std::string server = "//" + ToUtf8(address);
    worker_ = std::thread([held, server] {
        PlatformFetch fetch;
        const ErrorNo code = fetch.ExcuteGetInfo(server);
        bool stored = false;
        std::wstring error;
        if (code != Err_None) {
            error = CNetTaskBase::GetErrorDesc(code) + L"can't get platform config";
            LogTools::WriteLogW(L"%ls\n代码文件:%ls,方法名称:%ls,代码行%d", error.c_str(), L"setting_server_address_dlg",
                                L"SettingServerAddressDlg::initialize_resource_thread", 100);
        } else {
            CAppSettings::GetInstance().SetItem(AppSettingKeys::kRoot, AppSettingKeys::kServerAddress, FromUtf8(server));
            std::string logo_error;
            if (!StorePlatformConfig(fetch, &logo_error)) error = FromUtf8(logo_error) + L"获取logo";
            // A failed StorePlatformConfig only fills the error text. The address is already saved
            // by then, so the attempt still counts as stored.
            stored = true;
        }
        // The lock is held from the check through the post, so the destructor cannot get past
        // clearing dlg in between.
        std::lock_guard<std::mutex> lock(held->lock);
        if (SettingServerAddressDlg* dlg = held->dlg) {
            CFormUI::PostInvoke(dlg, [dlg, stored, error] { dlg->OnFetched(stored, error); });
        }
    });
}

void SettingServerAddressDlg::OnFetched(bool stored, const std::wstring& error) {
    busy_ = false;
    if (auto* ok = pm_.FindControl(L"btnok")) ok->SetEnabled(true);
    if (auto* tip = pm_.FindControl(L"errortip")) {
        tip->SetText(skin::EscapeMarkup(error));
        // An empty error hides the tip, which also removes the "connecting" text shown during the
        // attempt.
        tip->SetVisible(!error.empty());
    }
    if (stored) EndModal(1);
}
