#pragma once
// The process-wide user session: login data, the session token and its expiry, the signed-in
// user's record, the token thread that warns before the token expires, and the two handlers
// through which the session reaches back into the host program.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

// The signed-in user's account record.
struct UserInfo {
    std::string login_name;
    std::string email;
    std::string mobile;
    std::string avatar;
    int user_id = 0;
    std::string token;  // the account call's copy of the session token
    int space_id = 0;
    std::string domain_name;  // system code page
    int domain_id = 0;
    int is_superuser = 0;
    int dept_id = 0;
    std::string domain_ident;
    std::uint64_t xid = 0;
    std::string user_name;  // UTF-8
    std::string device_id;
    std::uint64_t cage_home = 0;   // root folder of the personal space
    std::uint64_t share_home = 0;  // root folder of the shared space
};

class VAULTLINK_API CUserContext {
public:
    typedef std::function<void()> Handler;

    static CUserContext& GetInstance();

    // Copies the data fields; the copy has no token thread.
    CUserContext(const CUserContext& other);
    CUserContext& operator=(const CUserContext& other);
    ~CUserContext();

    // A copy of the token, taken under the session's lock (a renewal may replace it meanwhile).
    std::string getToken() const;
    // Absolute expiry in seconds since 1970 (UTC); 0 when unknown.
    std::uint64_t GetTokenexpires() const;
    int GetLoginType() const;
    UserInfo& getUserInfo();
    const std::string& getUsrName() const;

    // Called once by the token thread 300 s before the token expires.
    void SetProHandleTokenWillExpires(const Handler& handler);
    // Called when a reply says the session is gone (LOGIN_REQUIRED).
    void SetTokenTokenExpireCallBack(const Handler& handler);
    // Calls the token-expired handler when one is set.
    void PostNeedRelogin();

    // Replaces the token thread by a new one watching the present expiry.
    void StartTokenRefreshThread();
    // Sign-out: stops the token thread and empties the token.
    void Clear();

    // Sign-in and renewal.
    void setLoginInfo(const std::string& domainIdent, const std::string& loginTag,
                      const std::string& password, int loginType);
    ErrorNo Login(const std::string& apiHost, bool https, std::string& message);
    ErrorNo RefresToken();
    ErrorNo LoginByLastToken(const std::string& token, std::uint64_t expires, int loginType);
    void getUserSpace(std::uint64_t& quota, std::uint64_t& used);

    // Seconds before the expiry at which the token thread warns.
    static const std::uint64_t kWarnBeforeExpirySeconds = 300;
    // Polling period of the token thread (2000 ms; tests shorten it).
    static void SetTokenPollIntervalMs(std::uint32_t ms);
    static std::uint32_t GetTokenPollIntervalMs();

private:
    struct TokenThreadState;
    friend class CUserContextTestAccess;

    CUserContext();

    // Takes a renewed token from a login or refresh reply; 14 when the reply has none.
    ErrorNo TakeTokenReply(const Json::Value& reply);
    void StopTokenThread();
    static void ThreadFunCheckToken(CUserContext* self, std::shared_ptr<TokenThreadState> state);

    std::string m_domainIdent;
    std::string m_loginTag;
    std::string m_password;
    std::string m_token;
    int m_loginType = 0;
    UserInfo m_userInfo;
    std::uint64_t m_tokenExpires = 0;
    // When the token thread warns (seconds since 1970); 0: 300 s before the expiry.
    std::uint64_t m_tokenWarnAt = 0;
    Handler m_willExpire;
    Handler m_expired;

    mutable std::mutex m_lock;         // token, expiry and handlers
    std::mutex m_threadLock;           // the token thread handle
    std::shared_ptr<TokenThreadState> m_threadState;
    std::thread m_thread;
};
