/*
 * Posts a new name for one xid to the share or personal rename path and takes the item's operation
 * version from the reply. The version is kept in the object for GetOpVer, so Excute has to succeed
 * before that value means anything.
 */
#include "vaultlink/Info/ReNameNetDiskItem.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/Info/InfoJson.h"

CReNameNetDiskItem::CReNameNetDiskItem(const std::string& newName, std::uint64_t xid, const std::string& token)
    : m_token(token), m_newName(newName), m_xid(xid) {}

ErrorNo CReNameNetDiskItem::Excute(bool bIsShareSpace) {
    // The wide conversion serves the log line only; the body below carries the UTF-8 name
    // unchanged.
    LogTools::WriteLogW(L"CReNameNetDiskItem::Excuted开始调用:newname=%ls,pid=%llu", Utf8ToUnicode(m_newName).c_str(),
                        static_cast<unsigned long long>(m_xid));
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_xid);
    body["name"] = m_newName;
    const char* path = bIsShareSpace ? server_api::xfile_share_rename_api : server_api::xfile_personal_rename_api;
    Json::Value reply;
    ErrorNo result = InfoJson::PostJson(path, body, m_token, m_strResult, reply);
    // Only a successful reply carries the new version; a failed request keeps -1.
    if (result == Err_None) {
        const Json::Value& data = InfoJson::Member(reply, "data");
        std::int64_t version = 0;
        // A reply without data or without "op_version" passes and stores 0. A wrong type turns the
        // successful request into Err_DataInvalid and leaves opVer alone.
        if (InfoJson::IsObjectOrNull(data) && InfoJson::ReadI64(data, "op_version", version)) {
            opVer = version;
        } else {
            result = Err_DataInvalid;
        }
    }
    LogTools::WriteLogA("CReNameNetDiskItem::Excute返回json=【%s】，retVal=%d", InfoJson::LogSafe(m_strResult).c_str(),
                        static_cast<int>(result));
    return result;
}
