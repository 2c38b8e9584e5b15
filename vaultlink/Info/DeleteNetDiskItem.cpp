/*
 * Sends delete requests to the recycle endpoints, for one item through InfoJson::PostJson or for a
 * batch through a CJsonRequest set up here. The batch form checks its two lists before building
 * anything, since ids and versions are matched by position alone. Both forms keep the raw reply
 * and return the request's code without reading the reply's data.
 */
#include "vaultlink/Info/DeleteNetDiskItem.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

CDeleteNetDiskItem::CDeleteNetDiskItem(std::uint64_t xid, const std::string& token, std::int64_t opVer)
    : m_token(token), m_xid(xid), m_opVer(opVer) {}

ErrorNo CDeleteNetDiskItem::Excute(bool bIsShareSpace) {
    LogTools::WriteLogW(L"CDeleteNetDiskItem::Excuted开始调用:xid=%llu,bIsShareSpace = %d",
                        static_cast<unsigned long long>(m_xid), bIsShareSpace ? 1 : 0);
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_xid);
    // Only -1 leaves the key out; version 0 is sent like any other.
    if (m_opVer != -1) body["opVer"] = Json::Int64(m_opVer);
    const char* path =
        bIsShareSpace ? server_api::xfile_share_recycle_delete_api : server_api::xfile_personal_recycle_delete_api;
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_strResult);
    LogTools::WriteLogA("CDeleteNetDiskItem::Excute返回json=【%s】,RetVal=%d", InfoJson::LogSafe(m_strResult).c_str(),
                        static_cast<int>(result));
    return result;
}

CBatchDeleteNetDiskItem::CBatchDeleteNetDiskItem(const std::string& token, const std::vector<std::uint64_t>& xids_,
                                                 const std::vector<std::int64_t>& opVers_)
    : m_token(token), xids(xids_), opVers(opVers_) {}

ErrorNo CBatchDeleteNetDiskItem::Excute(bool bIsShareSpace) {
    LogTools::WriteLogW(L"CBatchDeleteNetDiskItem::Excuted开始调用:bIsShareSpace = %d", bIsShareSpace ? 1 : 0);
    // Tested before the lengths, so empty xids with leftover opVers still gives Err_None.
    // Returning here or at the length check leaves m_strResult as it was.
    if (xids.empty()) return Err_None;
    if (xids.size() != opVers.size()) {
        LogTools::WriteLogA("CBatchDeleteNetDiskItem::Excute参数错误:xids数量=%zu,opVers数量=%zu", xids.size(),
                            opVers.size());
        return Err_BadParam;
    }
    Json::Value body(Json::objectValue);
    // JsonCpp keeps object members in a std::map, so adding the second key does not invalidate the
    // reference to the first.
    Json::Value& xidArray = body["xids"];
    Json::Value& verArray = body["opVers"];
    xidArray = Json::Value(Json::arrayValue);
    verArray = Json::Value(Json::arrayValue);
    // Equal positions form a pair: xids {7, 9} with opVers {3, -1} become [7,9] and [3,-1]. Here
    // -1 is sent, unlike in the single delete, because dropping it would shift the later versions.
    for (size_t i = 0; i < xids.size(); ++i) {
        xidArray.append(Json::UInt64(xids[i]));
        verArray.append(Json::Int64(opVers[i]));
    }
    // Logged before the token is added, which keeps the token out of this line; the order of these
    // two statements matters.
    LogTools::WriteLogA("CBatchDeleteNetDiskItem::Excuted调用参数:param = %s", JsonHlp::WriteCompact(body).c_str());
    body["token"] = m_token;

    const char* path = bIsShareSpace ? server_api::xfile_share_recycle_batch_delete_api
                                     : server_api::xfile_personal_recycle_batch_delete_api;
    CJsonRequest request(InfoJson::ApiUrl(path), InfoJson::CommonHeaders("2"), body);
    request.setToken(m_token);
    request.setKey(std::string());
    // Stored with the request only: the transfer keeps the API time-out.
    request.setTimeoutSec(180);
    ErrorNo result = request.perform();
    m_strResult = request.getStdResult();
    LogTools::WriteLogA("CBatchDeleteNetDiskItem::Excute返回json=【%s】,retVal=%d",
                        InfoJson::LogSafe(m_strResult).c_str(), static_cast<int>(result));
    return result;
}
