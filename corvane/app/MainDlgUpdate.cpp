// The controller window's update checks and log export.
#include <memory>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "corvane/CrashHander/ExportLogTask.h"
#include "corvane/Upgrade/UpdateSignature.h"
#include "corvane/Upgrade/Updator.h"
#include "corvane/app/MainDlg.h"
#include "corvane/ui/FormUI.h"
#include "platform/module.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/UserContext.h"

namespace {

std::wstring SkinText(const wchar_t* id) { return skin::CPaintManagerUI::GetSkinString(id); }

// The callback captures the window handle by value and only posts a message, so what follows runs
// later in the controller window's own message handling.
void StartUpdateCheck(platform::WindowHandle controller) {
    CUpdator& updator = CUpdator::GetInstance();
    const UserInfo& info = CUserContext::GetInstance().getUserInfo();
    updator.local_folder = FromUtf8(platform::ExecutableDir() + "/upgrade/");
    updator.user_name = info.user_name;
    updator.current_version = ClientContext::GetInstance().clientVersion();
    updator.domain_id = static_cast<std::int64_t>(info.domain_id);
    updator.callback = [controller](int code, const std::string& installer) {
        // Success needs both the ready code and a path: ready with an empty installer falls
        // through to WM_NO_NEW_VERSION. The path is not in the message; OnNewVersion reads it from
        // the updator.
        const std::uint32_t message = code == TELMOR_UPGRADE_READY && !installer.empty() ? WM_NEW_VERSION
                                      : code == TELMOR_UPGRADE_FAILED                    ? WM_UPDATE_URL_EMPTY
                                                                                         : WM_NO_NEW_VERSION;
        platform::PostMessage(controller, message, 0, 0);
    };
    updator.Start();
}

void OnNewVersion(platform::WindowHandle controller) {
    const std::string installer = CUpdator::GetInstance().installer_path;
    std::string error;
    // The signature check comes before both uses of the installer, the logon entry and the
    // immediate start. A failure ends here with a log line.
    if (!update_signature::VerifyInstaller(installer, update_signature::PublicKeyHex(), &error)) {
        LogTools::WriteLogA("升级安装程序未通过签名检查：%s，%s", installer.c_str(), error.c_str());
        return;
    }
    // Another instance runs (another session): the installer runs at the next logon.
    if (SysHelp::IsProcessExist(L"Corvane", true) != 0) {
        // The quotes keep a path with spaces together as one argument: /a b/setup is registered as
        // "/a b/setup" /S /update.
        SysHelp::AddReg_RunWithSys(L"Corvane", L"\"" + FromUtf8(installer) + L"\" /S /update");
        return;
    }
    const int answer = ShowConfirmBox(CUpdator::FormatNewVersionPrompt(CUpdator::GetInstance()),
                                      SkinText(L"STR_UPDATE_TITLE"), SkinText(L"STR_UPDATE_NOW_MSG"),
                                      SkinText(L"STR_UPDATE_LATER_MSG"));
    if (answer != 1) return;
    // The exit command is posted only once the installer has started; if the start fails, the
    // program keeps running.
    if (StartVerifiedInstaller(installer)) platform::PostMessage(controller, platform::kWmCommand, CMD_EXIT, 0);
}

}  // namespace

void CMainDlg::ArmFirstUpdateCheck() { platform::SetTimer(handle(), TIMER_UPDATE_CHECK, kFirstUpdateCheckMs); }

void CMainDlg::OnUpdateCheckTimer() {
    // Killing the timer first makes it one-shot, so each arming starts one check.
    platform::KillTimer(handle(), TIMER_UPDATE_CHECK);
    StartUpdateCheck(handle());
}

void CMainDlg::OnMenuCheckUpdate() {
    // The flag has to outlive the timer and the check, because OnUpdateResult reads it when the
    // answer arrives. The timer id is the one the first automatic check uses.
    manualUpdateCheck = true;
    platform::SetTimer(handle(), TIMER_UPDATE_CHECK, 1000);
}

void CMainDlg::OnUpdateResult(std::uint32_t message) {
    if (message == WM_NEW_VERSION) {
        OnNewVersion(handle());
        return;
    }
    // Only a check the user asked for tells the result.
    if (!manualUpdateCheck) return;
    manualUpdateCheck = false;
    const wchar_t* text = message == WM_UPDATE_URL_EMPTY ? L"STR_UPDATE_FAILED_SERVER_RUL_EMPTY" : L"STR_DNOT_NEED_UPDATE_MSG";
    ShowMessageBox(SkinText(text), nullptr, SkinText(L"STR_APPNAME"), 16);  // style 16: the error icon
}

void CMainDlg::OnMenuExportLog() {
    const std::wstring module = FromUtf8(platform::ExecutableDir() + "/");
    auto task = std::make_shared<CExportLogTask>(module, [](const std::string& error) {
        // The error text is copied into the inner function, which may run after this callback has
        // returned. Markup characters in it are escaped because the message box interprets its
        // text.
        skin::PostToUiThread([error] {
            ShowMessageBox(L"导出日志失败：" + skin::EscapeMarkup(FromUtf8(error)), nullptr, SkinText(L"STR_APPNAME"),
                           16);
        });
    });
    // When no target is chosen, the task is not queued and ends with this function.
    if (task->AskTarget()) AddAsyncTask(task);
}
