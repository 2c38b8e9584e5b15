/*
 * Shows the about form with version and introduction texts filled in from skin strings. Show
 * either raises a form already in the registry or runs a new one; InitWindow fills the controls
 * once they exist, and Notify ends the modal loop.
 */
#include "corvane/ui/dialogs/AboutDlg.h"

#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/ClientContext.h"

CAboutDlg::~CAboutDlg() = default;

// Works in a single pass over `text`, so a "#" or "$" inside an inserted name is not replaced
// again.
std::wstring CAboutDlg::FillIntroduction(const std::wstring& text, const std::wstring& product,
                                         const std::wstring& app) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'#')
            out += product;
        else if (c == L'$')
            out += app;
        else
            out += c;
    }
    return out;
}

void CAboutDlg::InitWindow() {
    using skin::CPaintManagerUI;
    SetWindowText(CPaintManagerUI::GetSkinString(L"STR_ABOUT"));
    if (skin::CControlUI* version = pm_.FindControl(L"version")) {
        std::wstring text = CPaintManagerUI::GetSkinString(L"STR_VERSION_FMT");
        const std::wstring number = platform::Utf8ToWide(ClientContext::GetInstance().clientVersion());
        // Plain text replacement, not formatting: only the first "%s" is filled, and a string
        // without one is shown as it is.
        const std::size_t at = text.find(L"%s");
        if (at != std::wstring::npos) text.replace(at, 2, number);
        version->SetText(text);
    }
    if (skin::CControlUI* intro = pm_.FindControl(L"introduction"))
        intro->SetText(FillIntroduction(intro->GetText(), CPaintManagerUI::GetSkinString(L"STR_PRODUCTNAME"),
                                        CPaintManagerUI::GetSkinString(L"STR_APPNAME")));
    CenterWindow();
}

void CAboutDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType != L"click" || !msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (name == L"btnclose" || name == L"btnok") EndModal(1);
}

int CAboutDlg::Show(skin::CWindowWnd* parent) {
    if (CFormUI* open = FindFormByClassName(L"AboutDlg")) {
        open->BringToFront();
        return 0;
    }
    auto* dlg = new CAboutDlg;
    const int result = dlg->DoModal(parent, L"关于");
    // A form that had a window deletes itself in OnFinalMessage, so it must be deleted here only
    // when no window was made, and `dlg` must not be used after other results.
    if (result == -1) delete dlg;
    return result;
}
