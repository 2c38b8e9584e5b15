/*
 * Asks the service about the signed-in user with two calls, each posting a small JSON body through
 * CJsonRequest. Both decode into local variables and copy to the caller's outputs only once the
 * data has been accepted, so a failure in the middle leaves the outputs as they were. GetUserInfo
 * takes its data from the request's parsed result, while GetSpaceInfo parses the reply text again
 * with InfoJson and also keeps the two numbers in the object.
 */
#include "vaultlink/Info/UserInfoFetch.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

ErrorNo UserInfoFetch::GetUserInfo(UserInfo& out, const std::string& token, const std::string& /*unused*/) {
    Json::Value body(Json::objectValue);
    body["token"] = token;
    CJsonRequest request(InfoJson::ApiUrl(server_api::account_info_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    if (result != Err_None) return result;

    const Json::Value& data = InfoJson::Member(request.getResult(), "data");
    // The copy starts from the caller's record, so a member that a reader leaves alone keeps its
    // earlier value. The && chain stops at the first failure, and the half-filled copy is then
    // dropped.
    UserInfo info = out;
    bool ok = InfoJson::IsObjectOrNull(data) && InfoJson::ReadInt(data, "user_id", info.user_id) &&
              InfoJson::ReadString(data, "token", info.token) && InfoJson::ReadInt(data, "space_id", info.space_id) &&
              InfoJson::ReadString(data, "domain_name", info.domain_name) &&
              InfoJson::ReadInt(data, "domain_id", info.domain_id) &&
              InfoJson::ReadInt(data, "is_superuser", info.is_superuser) &&
              InfoJson::ReadInt(data, "dept_id", info.dept_id) && InfoJson::ReadId(data, "xid", info.xid) &&
              InfoJson::ReadString(data, "user_name", info.user_name) &&
              InfoJson::ReadString(data, "device_id", info.device_id) &&
              InfoJson::ReadString(data, "email", info.email) && InfoJson::ReadU64(data, "cage_home", info.cage_home) &&
              InfoJson::ReadU64(data, "share_home", info.share_home) &&
              InfoJson::ReadString(data, "domain_ident", info.domain_ident);
    if (!ok) {
        LogTools::WriteLogA("UserInfoFetch::GetUserInfo返回数据无法解析");
        return Err_DataInvalid;
    }
    // Done in the copy before it is handed over: domain_name goes out in the system code page, the
    // other texts as they were read.
    info.domain_name = Utf8ToAnsi(info.domain_name);
    out = info;
    return Err_None;
}

CUsrSpcaeInfo::CUsrSpcaeInfo(std::uint64_t xid, const std::string& token) : m_xid(xid), m_token(token) {}

ErrorNo CUsrSpcaeInfo::GetSpaceInfo(std::uint64_t& quota, std::uint64_t& used) {
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    // The cast names jsoncpp's own type, so the 64-bit constructor is chosen without ambiguity
    // whatever uint64_t is on the platform.
    body["xid"] = Json::UInt64(m_xid);
    CJsonRequest request(InfoJson::ApiUrl(server_api::space_info_api), InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    const std::string& text = request.getStdResult();
    LogTools::WriteLogA("%s接口返回json=%s", server_api::space_info_api, InfoJson::LogSafe(text).c_str());
    if (result != Err_None) {
        LogTools::WriteLogA("CUsrSpcaeInfo::GetSpaceInfo出错，返回false,错误代码：%d", static_cast<int>(result));
        return result;
    }
    Json::Value reply;
    if (!InfoJson::ParseLenient(text, reply)) {
        LOG_ERROR_REPORT_A("解析Json失败：" + InfoJson::LogSafe(text));
        return Err_Failded;
    }
    const Json::Value& data = InfoJson::Member(reply, "data");
    std::int64_t q = 0;
    std::int64_t u = 0;
    // Both numbers are read before either is stored: a good quota beside a bad used changes
    // neither the members nor the outputs.
    if (!InfoJson::ReadCount(data, "quota", q) || !InfoJson::ReadCount(data, "used", u)) {
        LogTools::WriteLogA("CUsrSpcaeInfo::GetSpaceInfo返回数据无法解析");
        return Err_DataInvalid;
    }
    m_quota = q;
    m_used = u;
    quota = static_cast<std::uint64_t>(q);
    used = static_cast<std::uint64_t>(u);
    return Err_None;
}
