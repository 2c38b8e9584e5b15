// Sign-in, token renewal and the space query of the user session.
#include <json/value.h>

#include <algorithm>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/clock.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

// Least wait before the warning about a token whose lifetime is 300 s or less.
constexpr std::uint64_t kShortLifetimeMinWaitSeconds = 60;

// A clock at or before the epoch gives 0; casting a negative time would give a huge unsigned
// number. Fractions are dropped, so 1999 ms is 1.
std::uint64_t NowSeconds() {
    const std::int64_t ms = platform::WallTimeMs();
    return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

}  // namespace

void CUserContext::setLoginInfo(const std::string& domainIdent, const std::string& loginTag,
                                const std::string& password, int loginType) {
    // The four values change under one lock, so a Login on another thread cannot mix old and new
    // credentials.
    std::lock_guard<std::mutex> l(m_lock);
    m_domainIdent = domainIdent;
    m_loginTag = loginTag;
    m_password = password;
    m_loginType = loginType;
}

// Shared end of Login and RefresToken. The session changes only after a non-empty token has been
// found, so a bad reply leaves the earlier token and expiry in place.
ErrorNo CUserContext::TakeTokenReply(const Json::Value& reply) {
    const Json::Value& data = InfoJson::Member(reply, "data");
    std::string token;
    if (!InfoJson::ReadString(data, "token", token) || token.empty()) {
        LogTools::WriteLogA("CUserContext: 服务返回数据中没有token");
        return Err_DataInvalid;
    }
    // Without a usable lifetime nothing can be watched: a warning at once after every renewal
    // would renew again and again.
    const Json::Value& lifetime = InfoJson::Member(data, "expires_in");
    // A missing value, a text such as "3600", a boolean, zero or a negative number counts as
    // unknown, and m_tokenExpires then becomes 0.
    const bool known = !lifetime.isBool() && lifetime.isInt64() && lifetime.asInt64() > 0;
    {
        std::lock_guard<std::mutex> l(m_lock);
        const std::uint64_t now = NowSeconds();
        m_token = token;
        m_tokenExpires = known ? now + static_cast<std::uint64_t>(lifetime.asInt64()) : 0;
        m_tokenWarnAt = 0;
        // With the limit at 300, a lifetime of 240 warns at now + 120, one of 90 at now + 60
        // because its half, 45, is under the minimum, and one of 3600 leaves m_tokenWarnAt at 0.
        if (known && static_cast<std::uint64_t>(lifetime.asInt64()) <= kWarnBeforeExpirySeconds) {
            // A lifetime within the warning period would warn at once after every renewal:
            // warn halfway through it, and never sooner than a minute from now.
            m_tokenWarnAt = now + std::max<std::uint64_t>(static_cast<std::uint64_t>(lifetime.asInt64()) / 2,
                                                          kShortLifetimeMinWaitSeconds);
        }
    }
    // m_lock is released by now: std::mutex is not recursive, and the thread functions may need
    // it. An unknown lifetime is still a success, as the token itself has been stored.
    if (known) {
        StartTokenRefreshThread();
    } else {
        LogTools::WriteLogA("CUserContext: 服务未返回有效的expires_in，不启动token检查线程");
        StopTokenThread();
    }
    return Err_None;
}

ErrorNo CUserContext::Login(const std::string& apiHost, bool https, std::string& /*message*/) {
    Json::Value body(Json::objectValue);
    {
        // Held only while the credentials are copied, so the network call does not block other
        // users of the session.
        std::lock_guard<std::mutex> l(m_lock);
        body["loginType"] = m_loginType;
        body["loginTag"] = AnsiToUtf8(m_loginTag);
        body["userPwd"] = m_password;
        body["domainIdent"] = m_domainIdent;
    }

    char url[260] = {0};
    server_api::make_url(url, sizeof(url), apiHost.c_str(), server_api::account_login_api, https);
    CJsonRequest request(url, InfoJson::CommonHeaders("4"), body);
    ErrorNo result = request.perform();
    if (result != Err_None) return result;
    return TakeTokenReply(request.getResult());
}

ErrorNo CUserContext::RefresToken() {
    LogTools::WriteLogA("CUserContext::RefresToken调用，开始获取新token");
    Json::Value body(Json::objectValue);
    body["token"] = getToken();
    CJsonRequest request(InfoJson::ApiUrl(server_api::account_refresh_token_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    if (result == Err_None) result = TakeTokenReply(request.getResult());
    LogTools::WriteLogA("CUserContext::RefresToken调用结束，返回状态：%s", result == Err_None ? "成功" : "失败");
    return result;
}

ErrorNo CUserContext::LoginByLastToken(const std::string& token, std::uint64_t expires, int loginType) {
    {
        // The token must be stored before RefresToken, which reads it back through getToken(), and
        // the lock must end before it, as TakeTokenReply locks the same mutex. expires is a point
        // in time in seconds, not a lifetime. If the renewal fails, these values stay in the
        // session.
        std::lock_guard<std::mutex> l(m_lock);
        m_token = token;
        m_tokenExpires = expires;
        m_tokenWarnAt = 0;
        m_loginType = loginType;
    }
    return RefresToken();
}

void CUserContext::getUserSpace(std::uint64_t& quota, std::uint64_t& used) {
    // GetSpaceInfo leaves its outputs alone on failure and its result is not passed on, so a
    // failed query shows up as 0 and 0.
    quota = 0;
    used = 0;
    CUsrSpcaeInfo space(m_userInfo.xid, getToken());
    space.GetSpaceInfo(quota, used);
}
