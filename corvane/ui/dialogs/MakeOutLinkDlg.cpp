/*
 * Runs a two-step dialog that asks the service for a download link to one record and then lets the
 * user copy it. Edits to the password or validity field go through CheckInput, which decides
 * whether the make button is enabled; pressing it runs MakeLink, whose task ends in ShowLink. Once
 * step two is visible the same button copies instead of making. The service call and the clipboard
 * writer can each be replaced through a process-wide hook. SetRecord has to come before InitWindow
 * for the title to show the name, and MakeLink does nothing without a record.
 */
#include "corvane/ui/dialogs/MakeOutLinkDlg.h"

#include <gtk/gtk.h>

#include <mutex>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/ui/MessageBox.h"
#include "corvane/ui/dialogs/DialogTask.h"
#include "corvane/ui/helpers/FileTypeIcon.h"
#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/PublishFileLink.h"
#include "vaultlink/UserContext.h"

namespace {

constexpr wchar_t kNoWebSiteMessage[] = L"未配置网站地址，无法生成外链，请联系管理员。";

// Guards both hooks below. Callers copy a hook under the lock and call the copy after releasing
// it, so a slow service call does not hold up a setter.
std::mutex g_hooks_mutex;
MakeOutLinkDlg::LinkMaker g_link_maker;
MakeOutLinkDlg::ClipboardWriter g_clipboard;

bool IsPasswordChar(wchar_t c) {
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) return true;
    return std::wstring_view(L"!@#$%`^&*()~-_+=:',.?[]").find(c) != std::wstring_view::npos;
}

// On failure the code is left untouched, which is why MakeLink tests the error number and also for
// an empty code.
int DefaultLinkMaker(std::uint64_t xid, const std::string& password, std::uint64_t days, std::string& code) {
    CPublishFileLink link;
    const ErrorNo err = link.MakeFileOutLink(CUserContext::GetInstance().getToken(), xid, password, days);
    if (err == Err_None) code = link.GetLink();
    return static_cast<int>(err);
}

bool DefaultClipboard(const std::string& text) {
    if (!skin::HasDisplay()) return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    // GTK takes the length in bytes, which is what size() gives for UTF-8 text. The store call
    // after it asks for the text to outlive this process.
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return true;
}

// Shows a container that started hidden: the skin passes visibility on to direct children
// only, so nested rows are shown again one level at a time.
void ShowNested(skin::CControlUI* control) {
    // Turning the flag off first makes the second call a real change, whatever state the control
    // was in.
    control->SetVisible(false);
    control->SetVisible(true);
    if (auto* box = static_cast<skin::CContainerUI*>(control->GetInterface(L"Container")))
        for (int i = 0; i < box->GetCount(); ++i) ShowNested(box->GetItemAt(i));
}

}  // namespace

void MakeOutLinkDlg::SetLinkMaker(LinkMaker maker) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_link_maker = std::move(maker);
}

void MakeOutLinkDlg::SetClipboardWriter(ClipboardWriter writer) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_clipboard = std::move(writer);
}

bool MakeOutLinkDlg::IsPasswordValid(const std::wstring& text) {
    const std::wstring password = TrimBlanksW(text);
    if (password.empty()) return true;
    // The limits apply to the trimmed text: "  ab1  " counts as 3 characters and is refused,
    // "ab12" passes. A blank inside the text fails the character test below.
    if (password.size() < kMinPassword || password.size() > kMaxPassword) return false;
    for (wchar_t c : password)
        if (!IsPasswordChar(c)) return false;
    return true;
}

bool MakeOutLinkDlg::IsExpiryValid(const std::wstring& text) {
    const std::wstring days = TrimBlanksW(text);
    if (days.empty()) return true;
    unsigned long value = 0;
    for (wchar_t c : days) {
        // Reading stops at the first character that is not a digit, as in ExpiryDays, so both see
        // the same number.
        if (c < L'0' || c > L'9') break;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
        // Leaving inside the loop keeps a long run of digits from overflowing: "99999" goes 9, 99,
        // 999 and is refused there.
        if (value > kMaxDays) return false;
    }
    // "0", or text that does not start with a digit, leaves the value at 0 and is refused.
    return value >= 1;
}

// Meant for text that IsExpiryValid has accepted: "30" gives 30, and blank text leaves 0, which
// becomes kMaxDays.
std::uint64_t MakeOutLinkDlg::ExpiryDays(const std::wstring& text) {
    std::uint64_t value = 0;
    for (wchar_t c : TrimBlanksW(text)) {
        if (c < L'0' || c > L'9' || value > kMaxDays) break;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value == 0 ? kMaxDays : value;
}

std::string MakeOutLinkDlg::BuildLinkAddress(const std::string& web_site, bool https, const std::string& code) {
    std::string site = web_site;
    const std::size_t scheme_end = site.find("://");
    // The scheme goes before the slashes are trimmed, so a site that is only a scheme shrinks to
    // nothing and yields the empty result that MakeLink tests for.
    if (scheme_end != std::string::npos) site.erase(0, scheme_end + 3);
    while (!site.empty() && site.front() == '/') site.erase(0, 1);
    while (!site.empty() && site.back() == '/') site.pop_back();
    if (site.empty()) return std::string();
    return std::string(https ? "https://" : "http://") + site + "/l/s/" + code;
}

MakeOutLinkDlg::MakeOutLinkDlg() = default;
// Tasks share this flag and may outlive the dialog; clearing it tells them that the captured this
// pointer is gone.
MakeOutLinkDlg::~MakeOutLinkDlg() { *alive_ = false; }

void MakeOutLinkDlg::InitWindow() {
    SetWindowText(L"外链生成");
    step1_ = pm_.FindControl(L"step1_container");
    step2_ = pm_.FindControl(L"step2_container");
    make_ = pm_.FindControl(L"btn_make");
    password_ = pm_.FindControl(L"edit_passWord");
    expiry_ = pm_.FindControl(L"edit_expiryDate");
    result_ = pm_.FindControl(L"edit_outlink_result");
    link_msg_ = pm_.FindControl(L"link_msg");
    if (record_) {
        auto lookup = [](const std::wstring& id) { return skin::CPaintManagerUI::GetSkinString(id); };
        std::wstring icon;
        if (record_->type == 1) {
            icon = GetFileTypeIcon(kIconSmallNew, GetPathExtension(record_->name), lookup);
        } else {
            icon = lookup(L"ICON_SMALL_NEW") +
                   lookup(record_->space_type == 1 ? L"ICON_SHARE_SPACE_FOLDER" : L"ICON_ORDINARY");
        }
        if (auto* c = pm_.FindControl(L"TitlefileIcon"); c && !icon.empty()) c->SetBkImage(icon);
        if (auto* c = pm_.FindControl(L"TitleFileName")) c->SetText(record_->name);
    }
    // Needs the control pointers found above. Two empty fields are valid, so the button can start
    // enabled.
    CheckInput();
    CenterWindow();
}

bool MakeOutLinkDlg::OnPreKeyDown(std::uint32_t key, std::uint32_t state) {
    if (key == skin::kVkReturn || key == skin::kVkEscape) return true;
    return CFormUI::OnPreKeyDown(key, state);
}

void MakeOutLinkDlg::CheckInput() {
    if (!make_ || !password_ || !expiry_) return;
    // In step two the button copies the link, so late field changes must not disable it.
    if (step2_ && step2_->IsVisible()) return;
    make_->SetEnabled(!busy_ && IsPasswordValid(password_->GetText()) && IsExpiryValid(expiry_->GetText()));
}

void MakeOutLinkDlg::Notify(skin::TNotifyUI& msg) {
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"click") {
        if (name == L"btnclose" || name == L"btn_close") {
            EndModal(2);
        } else if (name == L"btn_make") {
            if (step2_ && step2_->IsVisible())
                CopyLink();
            else
                MakeLink();
        }
    } else if (msg.sType == L"textchanged" && (name == L"edit_passWord" || name == L"edit_expiryDate")) {
        CheckInput();
    }
}

void MakeOutLinkDlg::MakeLink() {
    if (!record_ || busy_ || !IsPasswordValid(password_->GetText()) || !IsExpiryValid(expiry_->GetText())) return;
    // The text checked is the text sent.
    const std::string password = platform::WideToUtf8(TrimBlanksW(password_->GetText()));
    const std::uint64_t days = ExpiryDays(expiry_->GetText());
    const std::uint64_t xid = record_->xid;
    const std::string site = platform::WideToUtf8(CAppSettings::GetInstance().GetStringValue(AppSettingKeys::kWebSite));
    const bool https = GLobalData::GetInstance().IsUseHttps();
    // The "-" stands in for the code that does not exist yet; only whether the site gives an
    // address matters here.
    if (BuildLinkAddress(site, https, "-").empty()) {
        // No link is made that could not be shown.
        LogTools::WriteLogA("外链生成失败：未配置网站地址(web_site)");
        ShowMessageBox(kNoWebSiteMessage, this, skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OK);
        return;
    }
    LinkMaker maker;
    {
        std::lock_guard<std::mutex> hold(g_hooks_mutex);
        maker = g_link_maker ? g_link_maker : DefaultLinkMaker;
    }
    // Set before CheckInput so that the button is disabled while the request runs; the test at the
    // top also stops a second request.
    busy_ = true;
    CheckInput();
    // The work uses copies of the input, so later edits do not affect it. Dialog members are
    // touched only in the function it returns.
    dialog_tasks::Run(L"make outward link", alive_, [this, maker, xid, password, days, site, https] {
        std::string code;
        const int err = maker(xid, password, days, code);
        return std::function<void()>([this, err, code, site, https] {
            // Cleared first, because CheckInput would otherwise keep the button disabled and the
            // user could not try again.
            busy_ = false;
            if (err != 0 || code.empty()) {
                CheckInput();
                ShowMessageBox(skin::CPaintManagerUI::GetSkinString(L"STR_FAILD_TO_MAKE_OUTLINK"), this,
                               skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OK);
                return;
            }
            ShowLink(BuildLinkAddress(site, https, code));
        });
    });
}

void MakeOutLinkDlg::ShowLink(const std::string& address) {
    if (step1_) step1_->SetVisible(false);
    if (step2_) ShowNested(step2_);
    if (make_) {
        make_->SetText(skin::CPaintManagerUI::GetSkinString(L"STR_COPY_LINK_BTN"));
        make_->SetEnabled(true);
    }
    if (result_) {
        result_->SetText(platform::Utf8ToWide(address));
        if (auto* edit = static_cast<skin::CEditUI*>(result_->GetInterface(L"Edit"))) edit->SetReadOnly(true);
    }
}

void MakeOutLinkDlg::CopyLink() {
    if (!result_) return;
    ClipboardWriter writer;
    {
        std::lock_guard<std::mutex> hold(g_hooks_mutex);
        writer = g_clipboard ? g_clipboard : DefaultClipboard;
    }
    // When the writer reports failure the finish message is not set.
    if (!writer(platform::WideToUtf8(result_->GetText()))) return;
    if (link_msg_) link_msg_->SetText(skin::CPaintManagerUI::GetSkinString(L"STR_LINK_COPY_FINISH_MSG"));
}
