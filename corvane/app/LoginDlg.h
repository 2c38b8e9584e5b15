#pragma once
// The sign-in window: domain, account and password, remembered accounts, the forgot-password
// page and the way to another server address. It signs in with the stored token by itself
// when it may. Modal result: 1 signed in, 2 closed, -1 another server address asked for.
#include <memory>
#include <string>

#include "corvane/app/LoginTask.h"
#include "corvane/ui/FormUI.h"
#include "platform/skin/builder.h"
#include "platform/skin/controls.h"

struct LoginDialogRef;

// One remembered account in the combo, built from "userlistitem.xml". Its text is the text of
// "item_user"; while the pointer is on the row it is hot and shows its delete button.
class CUserItem : public skin::CListContainerElementUI {
public:
    CDuiString GetClass() const override { return L"UserItemUI"; }
    void* GetInterface(const CDuiString& name) override;
    CDuiString GetText() const override;
    void SetText(const CDuiString& text) override;
    void DoInit() override;
    void DoEvent(skin::TEventUI& event) override;
    skin::CControlUI* GetDeleteButton() const { return del_; }
    bool IsHot() const { return hot_; }

private:
    void SetHot(bool hot);
    skin::CControlUI* del_ = nullptr;
    skin::CControlUI* tip_ = nullptr;
    skin::CControlUI* user_ = nullptr;
    bool hooked_ = false;
};

class CLoginDlg : public CFormUI, public skin::IDialogBuilderCallback {
public:
    CLoginDlg();
    ~CLoginDlg() override;

    CDuiString GetWindowClassName() const override { return L"LoginDlg"; }
    CDuiString GetSkinFile() override { return L"logindlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    // "UserItem" (any case) makes a remembered-account row.
    skin::CControlUI* CreateControl(const CDuiString& name) override;

    void SetAutoLoginAllowed(bool allowed) { auto_login_allowed_ = allowed; }
    // The task of the current sign-in (null before the first).
    std::shared_ptr<CLoginTask> current_task() const { return task_; }

    // Stored-token form: Base64 of the protected token. Plain Base64 of an older build is read
    // too.
    static std::string ReadStoredToken(const std::wstring& account);
    // The forgot-password page of the configured web site; empty when that is no http(s)
    // address (it is not opened then).
    static std::string ForgetPasswordAddress(const std::string& web_site, bool https);

protected:
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;
    virtual void OnLoginOk();
    virtual void ResetInputs();
    // Sign-in with the typed input.
    void LoginByInput();
    // token_account: the name whose stored token the task tries (emptied when it fails).
    void StartTask(std::shared_ptr<CLoginTask> task, const std::wstring& token_account = std::wstring());
    void OnTaskResult(ErrorNo code, const std::string& message);
    void EnableInputs(bool enable);
    void ShowError(const std::wstring& text);
    void FillUserList();
    // After a confirmation: forgets the account of the row whose delete button is `button`.
    void DeleteUserOf(skin::CControlUI* button);
    void DetachTask();

    bool auto_login_allowed_ = true;
    bool domain_hidden_ = false;
    std::shared_ptr<CLoginTask> task_;
    std::shared_ptr<LoginDialogRef> ref_;
};
