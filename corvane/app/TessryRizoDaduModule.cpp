/*
 * Brings the program up in a fixed order (skin and strings, platform configuration, main window)
 * and hands later work to that window. Init drives the sequence; InitPlatform fetches the
 * configuration from the stored address or falls back to the address dialog, and
 * StorePlatformConfig writes the answer to CAppSettings. The singleton's main_dlg_ is the shared
 * state: while it is null, tasks and commands meant for the window are dropped.
 */
#include "corvane/app/TessryRizoDaduModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/AsyncTaskRunner.h"
#include "platform/skin/window.h"
#include "corvane/NetTaskBase.h"
#include "corvane/app/MainDlg.h"
#include "corvane/app/SettingServerAddressDlg.h"
#include "corvane/skin/SkinArchive.h"
#include "corvane/ui/FormUI.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/PlatformFetch.h"

namespace {

// False for a missing file and for an empty one, so an empty logo counts as no logo.
bool ReadLogoFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *bytes = out.str();
    return !bytes->empty();
}

}  // namespace

CTessryRizoDaduModule& CTessryRizoDaduModule::GetInstance() {
    static CTessryRizoDaduModule module;
    return module;
}

// Wraps the built-in archive in a reader that serves one extra name, the full logo path, from
// disk. The file is opened at each request, so a logo stored after start-up is found too. The
// lambda's shared pointer keeps the archive alive as long as the wrapper.
std::shared_ptr<skin::CResourceUI> ProgramSkinResource() {
    std::shared_ptr<skin::CResourceUI> skin = skin::CResourceUI::FromZip(std::string(corvane::EmbeddedSkinArchive()));
    if (!skin) return nullptr;
    const std::string logo = ToUtf8(LoginLogoPath());
    return std::make_shared<skin::CResourceUI>([skin, logo](const std::string& name, std::string* bytes) {
        if (name == logo) return ReadLogoFile(logo, bytes);
        return skin->Read(name, bytes);
    });
}

int CTessryRizoDaduModule::Init() {
    std::shared_ptr<skin::CResourceUI> skin = ProgramSkinResource();
    std::string strings;
    // The strings come before InitPlatform because the failure message below takes its title from
    // them.
    if (!skin || !skin->Read(std::string("strings.xml"), &strings) || !skin::CPaintManagerUI::LoadStringTable(strings)) {
        return 1;
    }
    CFormUI::SetSkinResource(skin);
    // The first window then opens without the display's set-up cost.
    if (!skin::WarmUpDisplay()) LogTools::WriteLogA("display not warmed up");
    const int platform_result = InitPlatform();
    // Only -1 and 2 end the start-up here; with another result, such as 1 for a stored
    // configuration, the main window is made.
    if (platform_result == -1) {
        ShowMessageBox(L"获取服务器配置失败,请检查网络是否正确!", nullptr,
                       skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"), MB_OK);
        return 1;
    }
    if (platform_result == 2) {
        LogTools::WriteZOzadaLog("配置地址界面取消,退出程序", LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
        return 1;
    }
    // A window already set through SetMainDlg is kept. Otherwise main_dlg_ is set only after the
    // window was created; on failure the unique_ptr deletes the object and main_dlg_ stays null.
    if (!main_dlg_) {
        auto dlg = std::make_unique<CMainDlg>();
        if (!dlg->CreateMainWindow()) return 1;
        main_dlg_ = dlg.release();  // lives until the end of the process, as the window's owner
    }
    return 0;
}

int CTessryRizoDaduModule::InitPlatform() {
    CAppSettings& settings = CAppSettings::GetInstance();
    GLobalData& global = GLobalData::GetInstance();
    // Debug flag and time-outs are set first, so they are in place before the request below.
    global.SetEnableDebugLog(settings.GetIntItem(L"", AppSettingKeys::kDebugOn, AppSettingKeys::kDefaultDebugOn) != 0);
    global.SetDefaultTimeOut(
        settings.GetIntItem(L"", AppSettingKeys::kDownloadTimeOut, AppSettingKeys::kDefaultDownloadTimeOut),
        settings.GetIntItem(L"", AppSettingKeys::kUploadTimeOut, AppSettingKeys::kDefaultUploadTimeOut),
        settings.GetIntItem(L"", AppSettingKeys::kApiTimeOut, AppSettingKeys::kDefaultApiTimeOut));
    const std::wstring address = settings.GetServerAddress();
    // No address yet: the dialog opens with code 0, meaning no error, while a failed fetch passes
    // its own code.
    if (address.empty()) return ShowServerAddressDlg(0);
    PlatformFetch fetch;
    const ErrorNo code = fetch.ExcuteGetInfo(ToUtf8(address));
    if (code != Err_None) {
        LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", "can't get platform config", "TessryRizoDaduModule",
                            "CTessryRizoDaduModule::InitPlatform", __LINE__);
        return ShowServerAddressDlg(code);
    }
    std::string error;
    // A missing logo is only logged. The other settings are stored by then, so the result is still
    // 1.
    if (!StorePlatformConfig(fetch, &error)) {
        LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", ("can't get logo file:" + ToUtf8(LoginLogoPath())).c_str(),
                            "TessryRizoDaduModule", "CTessryRizoDaduModule::InitPlatform", __LINE__);
    }
    return 1;
}

int CTessryRizoDaduModule::ShowServerAddressDlg(int error_code) {
    auto* dlg = new SettingServerAddressDlg(error_code);
    if (!dlg->CreateForm(nullptr, L"")) {
        delete dlg;
        // Init answers this value with the network message and ends the start-up.
        return -1;
    }
    return dlg->ShowModal();
}

void CTessryRizoDaduModule::StartRpcService() {
    LogTools::WriteLogA("开启RPC服务");
    if (rpc_started_) return;
    // The flag makes repeated calls harmless: the callback runs once until StopRpcService clears
    // it. The flag is set even if no callback is there.
    rpc_started_ = true;
    if (start_rpc_service) start_rpc_service();
}

void CTessryRizoDaduModule::StopRpcService() {
    LogTools::WriteLogA("关闭RPC服务");
    if (!rpc_started_) return;
    rpc_started_ = false;
    if (stop_rpc_service) stop_rpc_service();
}

void CTessryRizoDaduModule::Uninit() { CAppSettings::GetInstance().Uninit(); }

void CTessryRizoDaduModule::AsyncRun(std::function<void()> fn, const wchar_t* desc) {
    // Without a window fn is destroyed unrun, and the caller is not told.
    if (!main_dlg_) return;
    auto task = std::make_shared<CAsyncTaskRunner>(std::move(fn));
    task->SetTaskDesc(desc ? desc : L"CTessryRizoDaduModule::AsyncRun 异步task");
    main_dlg_->AddAsyncTask(task);
}

void CTessryRizoDaduModule::AsyncRunTask(std::shared_ptr<CTaskBase> task) {
    if (main_dlg_) main_dlg_->AddAsyncTask(std::move(task));
}

bool PostCommandToMainDlg(std::uintptr_t wparam, std::intptr_t lparam) {
    CMainDlg* dlg = CTessryRizoDaduModule::GetInstance().GetMainDlg();
    // No window counts as success, so false can come only from PostMessage.
    if (!dlg || !dlg->handle()) return true;
    return platform::PostMessage(dlg->handle(), platform::kWmCommand, wparam, lparam);
}

// ProgramSkinResource knows the logo by comparing names with this exact text. Another spelling of
// the same path would be looked up in the archive.
std::wstring LoginLogoPath() {
    return FromUtf8(platform::UserFolder(platform::UserFolderKind::kData) + "/login_logo.png");
}

bool DownloadLogo(const std::wstring& path, const std::string& address, std::string* error) {
    const std::string target = ToUtf8(path);
    if (address.empty()) {
        ::unlink(target.c_str());
        return true;
    }
    CHttpBase request;
    request.setURL(address.c_str());
    request.setTimeout(500 * 1000);
    const ErrorNo code = request.perform();
    if (code != Err_None) {
        *error = ToUtf8(CNetTaskBase::GetErrorDesc(code));
        LogTools::WriteLogA("下载logo失败,logo请求地址为=【%s】", address.c_str());
        return false;
    }
    // Written beside the target and renamed over it: a failed fetch keeps the old logo.
    const std::string temp = target + ".part";
    // Declared outside the block because the block's end closes the descriptor before the rename.
    bool written = false;
    {
        // O_TRUNC clears what an earlier run left in the .part file; O_NOFOLLOW makes the open
        // fail when that name is a symbolic link.
        platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        const std::string& body = request.getRecvData();
        // A short write counts as a failure, so a cut-off image never replaces the logo.
        written = fd.valid() && ::write(fd.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size());
    }
    // The rename is tried only after a full write. Both names lie in the same folder, so it swaps
    // the file in one step.
    if (!written || std::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        *error = "保存logo文件失败";
        LogTools::WriteLogA("保存logo失败，存储路径为【%s】", target.c_str());
        return false;
    }
    LogTools::WriteLogA("保存logo成功，存储路径为【%s】", target.c_str());
    return true;
}

bool StorePlatformConfig(const PlatformFetch& config, std::string* error) {
    CAppSettings& settings = CAppSettings::GetInstance();
    const std::wstring logo = LoginLogoPath();
    // The result is held back until the end so that a failed logo does not keep the server
    // addresses from being stored.
    const bool logo_ok = DownloadLogo(logo, config.windows_logo, error);
    settings.SetItem(L"", AppSettingKeys::kOemLoginLogo, logo);
    settings.SetItem(L"", AppSettingKeys::kDefaultDomain, config.default_domain_enabled ? L"true" : L"false");
    settings.SetItem(L"", AppSettingKeys::kServerApiAddress, FromUtf8(config.api_server));
    settings.SetItem(L"", AppSettingKeys::kUpdateUrl, FromUtf8(config.windowssync_updateurl));
    settings.SetItem(L"", AppSettingKeys::kWebSite, FromUtf8(config.web_server));
    settings.SetItem(L"", AppSettingKeys::kDomainName, FromUtf8(config.default_domain_ident));
    return logo_ok;
}
