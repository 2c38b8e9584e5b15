/*
 * Posts one JSON request that moves the listed items to the target folder, using the shared-space
 * or the personal endpoint as the flag asks. The code that PostJson returns goes back unchanged,
 * and the raw reply is kept for GetStdResult without being interpreted here.
 */
#include "vaultlink/Info/BatchMoveNetDiskItem.h"

#include <json/value.h>

#include <utility>

#include "common/LogTools.h"
#include "vaultlink/Info/InfoJson.h"

BatchMoveNetDiskItem::BatchMoveNetDiskItem(std::list<std::uint64_t> xids_, std::uint64_t dstXid_,
                                           const std::string& token)
    : m_token(token), xids(std::move(xids_)), dstXid(dstXid_) {}

ErrorNo BatchMoveNetDiskItem::Excute(bool bIsShareSpace) {
    LogTools::WriteLogW(L"BatchMoveNetDiskItem::Excuted开始调用:DstParentxid=%llu,bIsShareSpace = %d",
                        static_cast<unsigned long long>(dstXid), bIsShareSpace ? 1 : 0);
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    // With no items the "xids" key is left out altogether instead of being sent as an empty array;
    // the request still goes out.
    if (!xids.empty()) {
        Json::Value& list = body["xids"];
        list = Json::Value(Json::arrayValue);
        for (std::uint64_t xid : xids) list.append(Json::UInt64(xid));
    }
    body["dstXid"] = Json::UInt64(dstXid);
    const char* path =
        bIsShareSpace ? server_api::xfile_batch_move_in_share_api : server_api::xfile_batch_move_in_personal_api;
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_strResult);
    LogTools::WriteLogA("BatchMoveNetDiskItem::Excute返回json=【%s】,RetVal=%d", InfoJson::LogSafe(m_strResult).c_str(),
                        static_cast<int>(result));
    return result;
}
