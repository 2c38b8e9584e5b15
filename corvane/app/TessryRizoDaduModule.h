#pragma once
// The program's module object: the skin and its strings, the platform configuration (with the
// server-address dialog when it cannot be fetched), the controller window, the pipe service
// and work handed to the controller's pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CMainDlg;
namespace skin {
class CResourceUI;
}
class CTaskBase;
class PlatformFetch;

class CTessryRizoDaduModule {
public:
    static CTessryRizoDaduModule& GetInstance();

    // 0 when the controller window exists; 1 when start-up must end.
    int Init();
    // 1 fetched and stored here; else the server-address dialog's result (1 fetched there, 2
    // cancelled, -1 did not run to an end).
    int InitPlatform();
    int ShowServerAddressDlg(int error_code);
    void StartRpcService();
    void StopRpcService();
    void Uninit();

    // Runs fn on the controller's task pool; dropped when there is no controller window.
    void AsyncRun(std::function<void()> fn, const wchar_t* desc = nullptr);
    void AsyncRunTask(std::shared_ptr<CTaskBase> task);

    CMainDlg* GetMainDlg() const { return main_dlg_; }
    // The controller window is made by Init; tests hand in their own.
    void SetMainDlg(CMainDlg* dlg) { main_dlg_ = dlg; }

    // The pipe service for the file-manager plug-in is started here once it exists.
    std::function<void()> start_rpc_service;
    std::function<void()> stop_rpc_service;

private:
    CTessryRizoDaduModule() = default;
    CMainDlg* main_dlg_ = nullptr;
    bool rpc_started_ = false;
};

// The skin archive built into the program, and the configured login logo (LoginLogoPath()).
std::shared_ptr<skin::CResourceUI> ProgramSkinResource();
// Stores a fetched platform configuration and its login logo in the settings store; false
// when the logo could not be fetched (*error set; the settings are stored all the same).
bool StorePlatformConfig(const PlatformFetch& config, std::string* error);
// Where the login logo is kept: the user's data folder (the program folder is read-only).
std::wstring LoginLogoPath();
// Fetches the logo to path through a temporary file renamed into place; an empty address
// removes the file.
bool DownloadLogo(const std::wstring& path, const std::string& address, std::string* error);
// Posts WM_COMMAND (wparam, lparam) to the controller window; true when there is none.
bool PostCommandToMainDlg(std::uintptr_t wparam, std::intptr_t lparam);
