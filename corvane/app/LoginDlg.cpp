/*
 * Runs the sign-in dialog: it is filled from the stored settings, starts a login task from a
 * stored token or the typed fields, and ends with a result code. The task runs on another thread
 * and reaches the dialog through a LoginDialogRef, whose pointer DetachTask clears; the outcome is
 * posted back with PostInvoke. StartTask detaches the former task and disables the inputs.
 * OnTaskResult enables them again on failure, or OnLoginOk saves the names and closes the dialog.
 */
#include "corvane/app/LoginDlg.h"

#include <mutex>

#include "common/StrHelper.h"
#include "common/LogTools.h"
#include "corvane/AppSettings.h"
#include "corvane/OpenWebPageTask.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/TessryRizoDaduModule.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/skin/controls.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

// The dialog as the pool thread may reach it: null once the dialog let go of its task.
struct LoginDialogRef {
    // Held while dlg is cleared and while it is tested and used for posting, so the dialog's
    // destructor waits for a callback that is just posting.
    std::mutex lock;
    CLoginDlg* dlg = nullptr;
};

namespace {

std::wstring Setting(const wchar_t* key) {
    return CAppSettings::GetInstance().GetStringItem(AppSettingKeys::kRoot, key, L"");
}

void SetSetting(const wchar_t* key, const std::wstring& value) {
    CAppSettings::GetInstance().SetItem(AppSettingKeys::kRoot, key, value);
}

}  // namespace

// FillUserList and DeleteUserOf ask for "UserItem" to get from a general control to this class; a
// control of another kind does not answer with a row.
void* CUserItem::GetInterface(const CDuiString& name) {
    if (name == L"UserItem") return this;
    return CListContainerElementUI::GetInterface(name);
}

CDuiString CUserItem::GetText() const {
    // The account name lives in the item_user control once DoInit has found it; before that, text
    // is read from and written to the row itself.
    return user_ ? user_->GetText() : CListContainerElementUI::GetText();
}

void CUserItem::SetText(const CDuiString& text) {
    if (user_) user_->SetText(text);
    else CListContainerElementUI::SetText(text);
}

void CUserItem::DoInit() {
    del_ = FindSubControl(L"item_del");
    tip_ = FindSubControl(L"item_tip");
    user_ = FindSubControl(L"item_user");
    // The lookups above are repeated on a further DoInit, but the handlers are attached once;
    // otherwise one hover event would be forwarded several times.
    if (hooked_) return;
    hooked_ = true;
    // The row's controls cover it: their hover is the row's.
    FindControl(
        [this](skin::CControlUI* c) {
            // The row is skipped because its own events already arrive in DoEvent. Returning false
            // for the others too keeps the search going, so it visits the whole row and finds
            // nothing.
            if (c == this) return false;
            c->OnEvent += skin::CDelegate([this](void* param) {
                auto* event = static_cast<skin::TEventUI*>(param);
                if (event->Type == skin::UIEVENT_MOUSEENTER || event->Type == skin::UIEVENT_MOUSELEAVE) DoEvent(*event);
                return true;
            });
            return false;
        },
        UIFIND_ALL);
}

// Keeps the flag, the delete button and the text colour in step, then repaints.
void CUserItem::SetHot(bool hot) {
    hot_ = hot;
    if (del_) del_->SetVisible(hot);
    if (user_) user_->SetTextColor(hot ? 0xFFFFFFFF : 0xFF6F645A);
    Invalidate();
}

void CUserItem::DoEvent(skin::TEventUI& event) {
    switch (event.Type) {
    case skin::UIEVENT_MOUSEMOVE:
    case skin::UIEVENT_MOUSEENTER:
        // The hot_ test spares a repaint on each further mouse move, and a disabled row does not
        // become hot.
        if (IsEnabled() && !hot_) SetHot(true);
        return;
    case skin::UIEVENT_MOUSELEAVE: {
        // Moving between the row's own controls (onto its delete button) keeps it hot.
        skin::CControlUI* under = GetManager() ? GetManager()->FindControl(event.ptMouse) : nullptr;
        // Climbs from the control under the pointer to its parents. With nothing under the pointer
        // the loop does not run and the row cools down.
        for (skin::CControlUI* c = under; c; c = c->GetParent())
            if (c == this) return;
        if (hot_ || (del_ && del_->IsVisible())) SetHot(false);
        return;
    }
    default:
        CListContainerElementUI::DoEvent(event);
    }
}

CLoginDlg::CLoginDlg() = default;

CLoginDlg::~CLoginDlg() {
    DetachTask();
}

std::string CLoginDlg::ReadStoredToken(const std::wstring& account) {
    return ToUtf8(CAppSettings::GetInstance().GetUserToken(account));
}

// Builds the page address, or returns an empty string when none can be used. With https set,
// "portal" gets "https:" and "//" in front, "//portal" gets just "https:", and a site with an
// "ftp" scheme gives the empty string.
std::string CLoginDlg::ForgetPasswordAddress(const std::string& web_site, bool https) {
    std::string site = web_site;
    const bool web_scheme = site.compare(0, 5, "http:") == 0 || site.compare(0, 5, "https") == 0;
    if (!web_scheme && site.find("://") != std::string::npos) return std::string();  // another scheme
    if (!web_scheme)
        site = (https ? "https:" : "http:") + std::string(site.compare(0, 2, "//") == 0 ? "" : "//") + site;
    const std::string address = site + std::string(server_api::forget_password_api);
    return COpenWebPageTask::IsWebAddress(address) ? address : std::string();
}

// Clearing dlg stops a callback that is already under way from posting; removing the callback
// covers a task that has not reported yet. The task is not cancelled here.
void CLoginDlg::DetachTask() {
    if (ref_) {
        std::lock_guard<std::mutex> lock(ref_->lock);
        ref_->dlg = nullptr;
    }
    if (task_) task_->SetResultCallback(nullptr);
}

void CLoginDlg::InitWindow() {
    // The configured logo, when it was fetched; the skin's own otherwise.
    const std::wstring logo = Setting(AppSettingKeys::kOemLoginLogo);
    std::string bytes;
    // The bytes are read just to learn that the logo is there; SetBkImage takes the name.
    if (!logo.empty() && GetSkinResource() && GetSkinResource()->Read(logo, &bytes)) {
        if (auto* c = pm_.FindControl(L"logo")) c->SetBkImage(logo);
    }
    FillUserList();
    // Domain and user are filled in before a task may start, because OnLoginOk saves what these
    // two fields hold, also after an automatic sign-in.
    if (auto* c = pm_.FindControl(L"editdomain")) c->SetText(Setting(AppSettingKeys::kLastUsedDns));
    const std::wstring last = Setting(AppSettingKeys::kLastUser);
    if (auto* c = pm_.FindControl(L"edituser")) c->SetText(last);
    const std::string token = last.empty() ? std::string() : ReadStoredToken(last);
    if (!token.empty() && auto_login_allowed_) {
        const std::wstring expiry = CAppSettings::GetInstance().GetUserTokenExpireTime(last);
        std::uint64_t expires = 0;
        try {
            // An empty, non-numeric or too large value ends up as 0. Parsing stops at the first
            // character that is no digit, so "120x" gives 120.
            expires = expiry.empty() ? 0 : std::stoull(ToUtf8(expiry));
        } catch (const std::exception&) {
            expires = 0;
        }
        // The account goes along a second time so that the callback can erase this stored token if
        // it fails, which keeps the next opening from trying it again.
        StartTask(std::make_shared<CLoginTask>(ToUtf8(last), token, expires, CLoginTask::LoginTypeOf(last)), last);
    } else if (auto* c = pm_.FindControl(L"editpwd")) {
        c->SetText(L"");
    }
    auto* combo = static_cast<skin::CComboUI*>(pm_.FindControl(L"combouser"));
    if (combo && combo->GetCount() == 0) combo->SetEnabled(false);
    SetWindowText(skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"));
    domain_hidden_ = Setting(AppSettingKeys::kDefaultDomain) == L"true";
    if (domain_hidden_) {
        // Hiding editdomain also makes OnLoginOk take the domain from the settings instead of the
        // field.
        for (const wchar_t* n : {L"editdomain", L"domain_part", L"space_6"}) {
            if (auto* c = pm_.FindControl(n)) c->SetVisible(false);
        }
        for (const wchar_t* n : {L"space_1", L"space_2", L"space_3", L"space_4"}) {
            if (auto* c = pm_.FindControl(n)) c->SetVisible(true);
        }
        // Resized before CenterWindow, which needs the final size.
        ResizeClient(250, 370);
    }
    CenterWindow();
}

// FillUserList hands this dialog to the builder, which asks here for the row element; null means
// the name is not one of the dialog's own.
skin::CControlUI* CLoginDlg::CreateControl(const CDuiString& name) {
    if (platform::AsciiLower(name) == L"useritem") return new CUserItem;
    return nullptr;
}

void CLoginDlg::FillUserList() {
    auto* combo = static_cast<skin::CComboUI*>(pm_.FindControl(L"combouser"));
    if (!combo) return;
    combo->RemoveAll();
    std::vector<std::wstring> users;
    // The list was already emptied, so a failed read leaves no rows and InitWindow then disables
    // the combo.
    if (CAppSettings::GetInstance().GetUserList(users) != 0) return;
    if (users.empty()) return;
    // Read once, built for every row.
    std::string markup;
    if (!GetSkinResource() || !GetSkinResource()->Read(std::string("userlistitem.xml"), &markup)) {
        LogTools::WriteLogA("%s", "CLoginDlg::FillUserList: userlistitem.xml missing");
        return;
    }
    for (const std::wstring& user : users) {
        skin::CDialogBuilder builder;
        skin::CControlUI* built = builder.CreateFromXml(markup, this, &pm_);
        auto* row = built ? static_cast<CUserItem*>(built->GetInterface(L"UserItem")) : nullptr;
        // The markup's root is no user row. The same markup would fail for the remaining users
        // too, so filling ends here.
        if (!row) {
            delete built;
            return;
        }
        combo->Add(row);
        if (skin::CControlUI* del = row->GetDeleteButton()) {
            del->OnNotify += skin::CDelegate([this](void* param) {
                auto* msg = static_cast<skin::TNotifyUI*>(param);
                if (msg->sType == L"click") {
                    skin::CControlUI* button = msg->pSender;
                    // Posted rather than called, because DeleteUserOf removes the row that holds
                    // the button whose click is still being handled.
                    CFormUI::PostInvoke(this, [this, button] { DeleteUserOf(button); });
                }
                return true;
            });
        }
        row->SetText(user);
    }
}

// The button pointer serves as a key: it is compared with the delete buttons of the present rows
// and not dereferenced, so a click whose row is gone finds nothing.
void CLoginDlg::DeleteUserOf(skin::CControlUI* button) {
    auto* combo = static_cast<skin::CComboUI*>(pm_.FindControl(L"combouser"));
    if (!combo) return;
    combo->Drop(false);
    auto row_of = [combo, button]() -> CUserItem* {
        for (int i = 0; i < combo->GetCount(); ++i) {
            auto* row = static_cast<CUserItem*>(combo->GetItemAt(i)->GetInterface(L"UserItem"));
            if (row && row->GetDeleteButton() == button) return row;
        }
        return nullptr;
    };
    if (CUserItem* row = row_of()) {
        // Copied before the question opens, as the row may no longer exist when it is answered.
        const std::wstring user = row->GetText();
        const int answer = ShowMessageBox(skin::CPaintManagerUI::GetSkinString(L"STR_DELETE_ACCOUNT_MSG"), this,
                                          skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OKCANCEL);
        // The list may have changed while the question was open.
        row = row_of();
        // The row goes only after the settings have dropped the account (0 is success), so the
        // list keeps matching what is stored.
        if (answer == IDOK && row && CAppSettings::GetInstance().DeleteUser(user) == 0) {
            combo->Remove(row);
            auto* user_edit = pm_.FindControl(L"edituser");
            if (user_edit && user_edit->GetText() == user) {
                user_edit->SetText(L"");
                if (auto* pwd = pm_.FindControl(L"editpwd")) pwd->SetText(L"");
            }
        }
    }
    if (combo->GetCount() == 0) combo->SetEnabled(false);
}

void CLoginDlg::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"click") {
        if (name == L"btnclose") {
            // Detached first, so that a result arriving now is not posted to a closing dialog. The
            // dialog ends with 2 when closed, -1 when the server address is to be set, and 1 after
            // a sign-in.
            DetachTask();
            EndModal(2);
        } else if (name == L"btnlogin") {
            LoginByInput();
        } else if (name == L"forgetPwd") {
            const std::string address = ForgetPasswordAddress(ToUtf8(Setting(AppSettingKeys::kWebSite)),
                                                              GLobalData::GetInstance().IsUseHttps());
            if (address.empty())
                LogTools::WriteLogA("忘记密码页面未打开：web_site不是http或https地址");
            else
                platform::shell::CurrentProvider().OpenUrl(address);
        } else if (name == L"RESET_IP") {
            DetachTask();
            PostCommandToMainDlg(CMD_SET_SERVER_ADDRESS, 0);
            EndModal(-1);
        }
    } else if (msg.sType == L"itemselect" && name == L"combouser") {
        auto* combo = static_cast<skin::CComboUI*>(msg.pSender);
        // The index is read before the selection is dropped; the choice merely copies the account
        // name into edituser.
        const int index = combo->GetCurSel();
        combo->SelectItem(-1, false, false);
        if (index >= 0 && index < combo->GetCount()) {
            if (auto* c = pm_.FindControl(L"edituser")) c->SetText(combo->GetItemAt(index)->GetText());
        }
    } else if (msg.sType == L"return") {
        LoginByInput();
    }
}

bool CLoginDlg::OnPreKeyDown(std::uint32_t key, std::uint32_t state) {
    // Return moves from the user field to the password field and starts the sign-in from anywhere
    // else. True reports the key as handled.
    if (key != skin::kVkReturn) return CFormUI::OnPreKeyDown(key, state);
    skin::CControlUI* user = pm_.FindControl(L"edituser");
    if (user && pm_.GetFocus() == user) {
        if (auto* pwd = pm_.FindControl(L"editpwd")) pwd->SetFocus();
    } else {
        LoginByInput();
    }
    return true;
}

// Messages from the login task are shown here too, so characters that mean something in skin
// markup are escaped first.
void CLoginDlg::ShowError(const std::wstring& text) {
    if (auto* tip = pm_.FindControl(L"errortip")) tip->SetText(skin::EscapeMarkup(text));
}

// The enabled state of btnlogin doubles as the "no sign-in running" mark that LoginByInput tests.
void CLoginDlg::EnableInputs(bool enable) {
    for (const wchar_t* n : {L"btnlogin", L"edituser", L"editpwd", L"editdomain"}) {
        if (auto* c = pm_.FindControl(n)) c->SetEnabled(enable);
    }
}

void CLoginDlg::ResetInputs() { EnableInputs(true); }

void CLoginDlg::LoginByInput() {
    // A sign-in that runs keeps the inputs disabled; a second start is refused.
    if (auto* button = pm_.FindControl(L"btnlogin"); button && !button->IsEnabled()) return;
    ShowError(L"");
    auto* domain_edit = pm_.FindControl(L"editdomain");
    std::wstring domain = domain_edit ? domain_edit->GetText() : std::wstring();
    // The checks come before anything is changed, so refused input leaves the stored token and the
    // inputs as they were.
    if (!domain_hidden_ && domain.empty()) {
        ShowError(skin::CPaintManagerUI::GetSkinString(L"STR_LOGIN_DOMAIN_EMPTY"));
        return;
    }
    if (auto* v = static_cast<skin::CValidatorUI*>(pm_.FindControl(L"validpwd")); v && !v->Validate(true)) {
        ShowError(skin::CPaintManagerUI::GetSkinString(L"STR_LOGIN_PW_ILLEGAL"));
        v->Expaire();
        return;
    }
    auto* user_edit = pm_.FindControl(L"edituser");
    auto* pwd_edit = pm_.FindControl(L"editpwd");
    const std::wstring account = user_edit ? user_edit->GetText() : std::wstring();
    const std::wstring password = pwd_edit ? pwd_edit->GetText() : std::wstring();
    if (domain_hidden_) domain = Setting(AppSettingKeys::kDomainName);
    // The old token is dropped before the password attempt, so a failed attempt leaves no token
    // for an automatic sign-in with this account.
    if (!account.empty()) CAppSettings::GetInstance().SetUserToken(account, L"");
    StartTask(std::make_shared<CLoginTask>(ToUtf8(domain), ToUtf8(account), ToUtf8(password),
                                           CLoginTask::LoginTypeOf(account)));
}

void CLoginDlg::StartTask(std::shared_ptr<CLoginTask> task, const std::wstring& token_account) {
    DetachTask();
    EnableInputs(false);
    task_ = std::move(task);
    // A new ref for each task: a late callback of the former task still holds its own ref, whose
    // dlg is null, and cannot report into this attempt.
    ref_ = std::make_shared<LoginDialogRef>();
    ref_->dlg = this;
    // A local copy is captured, since naming ref_ in the lambda would capture the dialog itself.
    // The ref thus lives as long as the callback does.
    std::shared_ptr<LoginDialogRef> held = ref_;
    task_->SetResultCallback([held, token_account](ErrorNo& code, std::string message) {
        // Copied because code is a reference and the posted lambda runs after this call may have
        // returned.
        const ErrorNo result = code;
        {
            std::lock_guard<std::mutex> lock(held->lock);
            if (held->dlg) {
                CLoginDlg* dlg = held->dlg;
                CFormUI::PostInvoke(dlg, [dlg, result, message] { dlg->OnTaskResult(result, message); });
            }
        }
        // Done outside the dlg test, so a failure clears the session and tokens even if the dialog
        // was detached while the callback ran.
        if (result != Err_None) {
            // Signed out on this thread; the token tried is not tried again.
            CUserContext& session = CUserContext::GetInstance();
            // Taken before Clear empties the session. This name may differ from token_account,
            // hence the two separate token resets.
            const std::string name = session.getUsrName();
            session.Clear();
            if (!name.empty()) CAppSettings::GetInstance().SetUserToken(FromUtf8(name), L"");
            // The stored token that failed, under the name it was stored for.
            if (!token_account.empty()) CAppSettings::GetInstance().SetUserToken(token_account, L"");
        }
    });
    // Handed over last: the task may finish at once, and its callback and ref must be in place by
    // then.
    CTessryRizoDaduModule::GetInstance().AsyncRunTask(task_);
}

void CLoginDlg::OnTaskResult(ErrorNo code, const std::string& message) {
    if (code != Err_None) {
        ResetInputs();
        ShowError(FromUtf8(message));
        return;
    }
    OnLoginOk();
}

void CLoginDlg::OnLoginOk() {
    auto* user_edit = pm_.FindControl(L"edituser");
    auto* domain_edit = pm_.FindControl(L"editdomain");
    const std::wstring account = user_edit ? user_edit->GetText() : std::wstring();
    std::wstring domain = domain_edit ? domain_edit->GetText() : std::wstring();
    // A missing or hidden field cannot hold the user's choice, so the configured domain is used
    // and written back unchanged.
    if (!domain_edit || !domain_edit->IsVisible()) domain = Setting(AppSettingKeys::kDomainName);
    SetSetting(AppSettingKeys::kLastUsedDns, domain);
    SetSetting(AppSettingKeys::kLastUser, account);
    SetSetting(AppSettingKeys::kDomainName, domain);
    SetSetting(AppSettingKeys::kServerApiAddress, FromUtf8(GLobalData::GetInstance().GetApiHost()));
    // Ends the dialog after the settings are written, so whoever waits for result 1 finds them up
    // to date.
    EndModal(1);
}
