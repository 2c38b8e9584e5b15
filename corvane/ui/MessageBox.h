#pragma once
// The skinned message box: title, message (markup), icon and one of four button sets; grows
// to fit its message and ends with the pressed button's result.
#include "corvane/ui/FormUI.h"

class CMessageBox : public CFormUI {
public:
    // `hide_icon` 1 hides the icon and keeps the message where it would be beside it.
    CMessageBox(const CDuiString& title, int style, int hide_icon);
    CDuiString GetWindowClassName() const override { return L"MessageBox"; }
    CDuiString GetSkinFile() override { return L"messagebox.xml"; }
    void SetMessage(const CDuiString& message) { message_ = message; }
    void SetShowHtml(bool on) { show_html_ = on; }
    // Captions replacing the OK/Yes and Cancel/No texts when not empty.
    void SetCaptions(const CDuiString& ok_yes, const CDuiString& cancel_no) {
        ok_caption_ = ok_yes;
        cancel_caption_ = cancel_no;
    }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

private:
    void FitLayout();
    CDuiString title_, message_, ok_caption_, cancel_caption_;
    int style_;
    int hide_icon_;
    bool show_html_ = false;
};
