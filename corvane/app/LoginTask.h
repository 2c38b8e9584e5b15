#pragma once
// Signs the user in on the thread pool, with the typed password or the stored session token,
// and reports one code and one message.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "corvane/ThreadPool/TaskBase.h"
#include "vaultlink/ErrorNo.h"

class CLoginTask : public CTaskBase {
public:
    using ResultCallback = std::function<void(ErrorNo& code, std::string message)>;

    // A password task.
    CLoginTask(const std::string& domain, const std::string& account, const std::string& password, int login_type);
    // A token task.
    CLoginTask(const std::string& account, const std::string& token, std::uint64_t token_expiry, int login_type);
    ~CLoginTask() override;

    // Replaces the callback; an empty one detaches the dialog.
    void SetResultCallback(ResultCallback callback);
    int Run() override;
    std::wstring GetTaskName() const override { return L"user login task"; }
    bool IsByToken() const { return by_token_; }

    // Login type of an account text: 1 e-mail address, 2 mobile number, else 0.
    static int LoginTypeOf(const std::wstring& account);

private:
    ErrorNo _Login(std::string& message);
    ErrorNo _LoginByLastToken(std::string& message);
    // Server information into the library's settings; false when it could not be fetched.
    static bool InitServerInfo(std::string& api_host);
    void Report(ErrorNo code, const std::string& message);

    std::string domain_;
    std::string account_;
    std::string password_;
    bool by_token_ = false;
    std::uint64_t token_expiry_ = 0;
    std::string token_;
    std::mutex callback_lock_;
    ResultCallback callback_;
    int login_type_ = 0;
};
