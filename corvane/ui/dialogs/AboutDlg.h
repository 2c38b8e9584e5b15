#pragma once
// The about form: product introduction, client version, OK.
#include <string>

#include "corvane/ui/FormUI.h"

class CAboutDlg : public CFormUI {
public:
    ~CAboutDlg() override;
    CDuiString GetWindowClassName() const override { return L"AboutDlg"; }
    CDuiString GetSkinFile() override { return L"aboutdlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    // Each "#" becomes `product`, each "$" `app`; the rest is kept.
    static std::wstring FillIntroduction(const std::wstring& text, const std::wstring& product,
                                         const std::wstring& app);
    // Brings an open about form to the front, or runs a new one modally over `parent`.
    // Returns the modal result, 0 when an open form was brought forward.
    static int Show(skin::CWindowWnd* parent);
};
