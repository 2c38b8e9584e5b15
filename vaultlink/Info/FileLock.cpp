/*
 * Sends lock and unlock requests for one xid and reads back who holds the lock. Both requests keep
 * the reply text and a result code in the object. IsFileLocked is the one that stores the owner,
 * time and name, which GetLockInfo and GetLockUsrName then serve without a request, so it has to
 * run before them.
 */
#include "vaultlink/Info/FileLock.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

CFileLock::CFileLock(std::uint64_t xid, const std::string& token) : m_xid(xid), m_token(token) {}

bool CFileLock::ExcuteLock(ENMU_LOCK_TYPE type) {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(m_xid);
    body["token"] = m_token;
    body["status"] = static_cast<int>(type);
    const std::string url = InfoJson::ApiUrl(server_api::file_lock_api);
    LogTools::WriteLogA("CFileLock::ExcuteLock调用,url=【%s】", url.c_str());
    CJsonRequest request(url, InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    m_result = request.getStdResult();
    LogTools::WriteLogA("/v1/xfile/lock接口返回json=%s,perform返回值=%d", InfoJson::LogSafe(m_result).c_str(),
                        static_cast<int>(result));
    m_lastResult = result;
    if (result != Err_None) return false;
    // A reply without "code" leaves 0 here and counts as success; only a code that is not an int
    // ends in Err_DataInvalid.
    int code = 0;
    if (!InfoJson::ReadInt(request.getResult(), "code", code)) {
        m_lastResult = Err_DataInvalid;
        return false;
    }
    LogTools::WriteLogA("%s文件%llu %s", type == LOCK_TYPE_LOCK ? "锁定" : "解锁",
                        static_cast<unsigned long long>(m_xid), code == 0 ? "成功" : "失败");
    // The request itself succeeded at this point, so the service's own code replaces Err_None as
    // the reason for returning false.
    if (code != 0) m_lastResult = static_cast<ErrorNo>(code);
    return code == 0;
}

bool CFileLock::IsFileLocked() {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(m_xid);
    body["token"] = m_token;
    const std::string url = InfoJson::ApiUrl(server_api::file_lock_status_api);
    LogTools::WriteLogA("CFileLock::IsFileLocked调用,url=【%s】", url.c_str());
    CJsonRequest request(url, InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    m_result = request.getStdResult();
    LogTools::WriteLogA("/v1/xfile/lock/status接口返回值=%d,json=%s", static_cast<int>(result),
                        InfoJson::LogSafe(m_result).c_str());
    m_lastResult = result;
    // A reply that came with Err_Operation_Not_Allowed is still read, so its code and data decide
    // the outcome.
    if (result != Err_None && result != Err_Operation_Not_Allowed) return false;
    const Json::Value& reply = request.getResult();
    int code = 0;
    if (!InfoJson::ReadInt(reply, "code", code)) {
        m_lastResult = Err_DataInvalid;
        return false;
    }
    if (code != 0) {
        m_lastResult = static_cast<ErrorNo>(code);
        return false;
    }
    const Json::Value& data = InfoJson::Member(reply, "data");
    // Read into locals first, so a record with one unreadable member leaves the previous owner,
    // time and name intact. Null data passes with all values 0 or empty, which GetLockInfo reports
    // as not locked.
    std::uint64_t lockTime = 0;
    std::uint64_t owner = 0;
    std::string name;
    if (!InfoJson::IsObjectOrNull(data) || !InfoJson::ReadU64(data, "ctime", lockTime) || !InfoJson::ReadU64(data, "user_xid", owner) ||
        !InfoJson::ReadString(data, "staff_name", name)) {
        m_lastResult = Err_DataInvalid;
        return false;
    }
    m_lockTime = lockTime;
    m_ownerXid = owner;
    m_ownerName = Utf8ToUnicode(name);
    return true;
}

bool CFileLock::GetLockInfo(std::uint64_t& ownerXid, std::uint64_t& lockTime) const {
    // A time of 0 is also the initial state. After a failed IsFileLocked, the values of the last
    // successful read are still served.
    if (m_lockTime == 0) return false;
    ownerXid = m_ownerXid;
    lockTime = m_lockTime;
    return true;
}
