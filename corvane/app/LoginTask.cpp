/*
 * Signs a user in away from the dialog and hands it one result. Run takes the password or the
 * token path, depending on the constructor used; both go through server addresses, session login
 * and user information, and a step runs only while the code is still Err_None. Both paths end in
 * Report, which calls the dialog's callback on the thread that runs the task. The signed-in state
 * stays in the CUserContext singleton and the server hosts in GLobalData, where later code reads
 * them.
 */
#include "corvane/app/LoginTask.h"

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/NetTaskBase.h"
#include "corvane/ui/helpers/FileTypeIcon.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/ServerInfoFetch.h"
#include "vaultlink/UserContext.h"

CLoginTask::CLoginTask(const std::string& domain, const std::string& account, const std::string& password,
                       int login_type)
    : domain_(domain), account_(account), password_(password), login_type_(login_type) {}

CLoginTask::CLoginTask(const std::string& account, const std::string& token, std::uint64_t token_expiry,
                       int login_type)
    : account_(account), by_token_(true), token_expiry_(token_expiry), token_(token), login_type_(login_type) {}

CLoginTask::~CLoginTask() = default;

void CLoginTask::SetResultCallback(ResultCallback callback) {
    // Declared before the lock and so destroyed after it: whatever the old callback captured is
    // released without callback_lock_ being held.
    ResultCallback old;
    std::lock_guard<std::mutex> lock(callback_lock_);
    old.swap(callback_);
    callback_ = std::move(callback);
}

int CLoginTask::LoginTypeOf(const std::wstring& account) {
    if (IsEmailAddress(account)) return 1;
    if (IsMobileNumber(account)) return 2;
    return 0;
}

int CLoginTask::Run() {
    LogTaskBegin();
    std::string message;
    const ErrorNo code = by_token_ ? _LoginByLastToken(message) : _Login(message);
    return code == Err_None ? 1 : 0;
}

// Copies the callback under the lock but calls it without, so the callback may itself call
// SetResultCallback and not block on the mutex. A copy already taken can still run after a
// replacement. The code is a local value: a change made through the callback's reference does not
// reach Run.
void CLoginTask::Report(ErrorNo code, const std::string& message) {
    ResultCallback callback;
    {
        std::lock_guard<std::mutex> lock(callback_lock_);
        callback = callback_;
    }
    if (callback) callback(code, message);
}

bool CLoginTask::InitServerInfo(std::string& api_host) {
    CServerInfoFetch info;
    if (!info.Fetch(api_host)) return false;
    GLobalData& global = GLobalData::GetInstance();
    // InitGlobalData takes the https switch as well, so the present one is handed back unchanged.
    global.InitGlobalData(global.IsUseHttps(), api_host, info.GetUploadBlockHost(), info.GetDownloadBlockHost());
    global.SetCrytoType(info.GetCryToType());
    global.SetPushServAddr(info.GetPushServAddr());
    return true;
}

namespace {

std::string ApiHostSetting() {
    return ToUtf8(CAppSettings::GetInstance().GetStringItem(AppSettingKeys::kRoot, AppSettingKeys::kServerApiAddress, L""));
}

std::string CodeText(ErrorNo code, const char* fallback) {
    const std::string text = ToUtf8(CNetTaskBase::GetErrorDesc(code));
    return text.empty() ? fallback : text;
}

}  // namespace

ErrorNo CLoginTask::_Login(std::string& message) {
    std::string api = ApiHostSetting();
    GLobalData& global = GLobalData::GetInstance();
    CUserContext& session = CUserContext::GetInstance();
    ErrorNo code = Err_None;
    // The hosts are fetched here only while one of them is unset; the token path fetches them on
    // each run.
    if ((global.GetUploadHost().empty() || global.GetDownloadHost().empty()) && !InitServerInfo(api)) {
        code = static_cast<ErrorNo>(5);
        message = "获取服务地址失败";
    }
    if (code == Err_None) {
        session.setLoginInfo(domain_, account_, password_, login_type_);
        code = session.Login(api, global.IsUseHttps(), message);
        if (code != Err_None) message = CodeText(code, "登录失败");
    }
    if (code == Err_None) {
        UserInfoFetch fetch;
        code = fetch.GetUserInfo(session.getUserInfo(), session.getToken(), std::string());
        if (code != Err_None) message = CodeText(code, "获取用户信息失败");
    }
    // The typed number goes into the user information because CMainDlg::SaveUserToken also stores
    // the token under this field.
    if (code == Err_None && login_type_ == 2) session.getUserInfo().mobile = account_;
    if (code != Err_None) {
        LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", message.c_str(), "LoginTask", "CLoginTask::_Login", 104);
    } else {
        message.clear();
    }
    Report(code, message);
    return code;
}

ErrorNo CLoginTask::_LoginByLastToken(std::string& message) {
    std::string api = ApiHostSetting();
    CUserContext& session = CUserContext::GetInstance();
    ErrorNo code = Err_None;
    if (!InitServerInfo(api)) {
        code = static_cast<ErrorNo>(5);
        message = "获取服务地址失败";
    }
    if (code == Err_None) {
        code = session.LoginByLastToken(token_, token_expiry_, login_type_);
        if (code == static_cast<ErrorNo>(2009)) {
            message = "账户被锁定";
        } else if (code == static_cast<ErrorNo>(2001)) {
            message = "由于长时间未登录，需要手动登录";
        } else if (code != Err_None) {
            // 2009 and 2001 reach the callback as they are; other failures of the token login
            // become 5 with one general text.
            code = static_cast<ErrorNo>(5);
            message = "自动登录失败";
        }
    }
    if (code == Err_None) {
        UserInfoFetch fetch;
        if (fetch.GetUserInfo(session.getUserInfo(), session.getToken(), std::string()) != Err_None) {
            code = static_cast<ErrorNo>(5);
            message = "获取用户信息失败";
        }
    }
    if (code == Err_None) {
        const std::string& name = session.getUserInfo().user_name;
        // The token must belong to the remembered name: "Anna" and "anna" match, while a different
        // name turns the successful login into 2001, which asks for a login by hand. E-mail
        // accounts (type 1) are not compared.
        if (login_type_ == 0 && platform::AsciiLower(account_) != platform::AsciiLower(name)) {
            code = static_cast<ErrorNo>(2001);
            message = "账号信息已过期，需重新登录";
            LogTools::WriteLogA("auto login user name:%s,but user info by token get name is:%s", account_.c_str(),
                                name.c_str());
        } else if (login_type_ == 2) {
            session.getUserInfo().mobile = account_;
        }
    }
    if (code != Err_None) {
        LogTools::WriteLogA("%s\n代码文件:%s,方法名称:%s,代码行%d", message.c_str(), "LoginTask",
                            "CLoginTask::_LoginByLastToken", 189);
    } else {
        message.clear();
    }
    Report(code, message);
    return code;
}
