#pragma once
// The sign-in window: domain, account and password, remembered accounts, the forgot-password
// page and the way to another server address. It signs in with the stored token by itself
// when it may. Modal result: 1 signed in, 2 closed, -1 another server address asked for.
#include <memory>
#include <string>

#include "corvane/app/LoginTask.h"
#include "corvane/ui/FormUI.h"

struct LoginDialogRef;

class CLoginDlg : public CFormUI {
public:
    CLoginDlg();
    ~CLoginDlg() override;

    CDuiString GetWindowClassName() const override { return L"LoginDlg"; }
    CDuiString GetSkinFile() override { return L"logindlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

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
    void DetachTask();

    bool auto_login_allowed_ = true;
    bool domain_hidden_ = false;
    std::shared_ptr<CLoginTask> task_;
    std::shared_ptr<LoginDialogRef> ref_;
};
