/*
 * Posts the xid of an item and of its new parent folder to one of two move paths, through
 * InfoJson::PostJson. The service's answer comes back as the return code alone; the reply's data
 * is not looked at.
 */
#include "vaultlink/Info/MoveNetDiskItem.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "vaultlink/Info/InfoJson.h"

MoveNetDiskItem::MoveNetDiskItem(std::uint64_t srcXid, std::uint64_t dstParentXid, const std::string& token)
    : m_token(token), m_srcXid(srcXid), m_dstParentXid(dstParentXid) {}

ErrorNo MoveNetDiskItem::Excute(bool share) {
    LogTools::WriteLogW(L"MoveNetDiskItem::Excuted开始调用:Srcxid=%llu,DstParentxid=%llu,bIsShareSpace = %d",
                        static_cast<unsigned long long>(m_srcXid), static_cast<unsigned long long>(m_dstParentXid),
                        share ? 1 : 0);
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_srcXid);
    body["dstXid"] = Json::UInt64(m_dstParentXid);
    // The flag changes the path only; the body is the same for both spaces.
    const char* path = share ? server_api::xfile_move_in_share_api : server_api::xfile_move_in_personal_api;
    // m_result is overwritten on failure too, so GetStdResult shows the reply of the latest call.
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_result);
    LogTools::WriteLogA("MoveNetDiskItem::Excute返回json=【%s】,RetVal=%d", InfoJson::LogSafe(m_result).c_str(),
                        static_cast<int>(result));
    return result;
}
