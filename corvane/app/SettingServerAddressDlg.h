#pragma once
// The server-address window: the deployment's address is tried on a thread of its own; a
// reachable one is stored with its platform configuration. Modal result 1 stored, 2 cancelled.
#include <memory>
#include <string>
#include <thread>

#include "corvane/ui/FormUI.h"

struct ServerAddressDialogRef;

class SettingServerAddressDlg : public CFormUI {
public:
    // A non-zero error number shows that error's text at once.
    explicit SettingServerAddressDlg(int error_code = 0);
    ~SettingServerAddressDlg() override;

    CDuiString GetWindowClassName() const override { return L"SettingServerAddressDlg"; }
    CDuiString GetSkinFile() override { return L"setting_server_address_dlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    bool busy() const { return busy_; }

private:
    void StartFetch();
    void OnFetched(bool stored, const std::wstring& error);

    int error_code_ = 0;
    bool busy_ = false;
    std::thread worker_;
    std::shared_ptr<ServerAddressDialogRef> ref_;
};
