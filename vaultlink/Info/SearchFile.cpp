/*
 * Sends a name and a parent xid to the service, then walks the returned array for the first entry
 * with xtype 0 and exactly that name. The name is held in the system code page, so it is converted
 * to UTF-8 for the request and each candidate is converted back for the comparison.
 */
#include "vaultlink/Info/SearchFile.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

CSearchFile::CSearchFile(const std::string& token, std::uint64_t parentXid, const std::string& name)
    : m_token(token), m_name(name), m_parentXid(parentXid) {}

ErrorNo CSearchFile::Excute(std::uint64_t& xid, std::uint64_t& fileVersion) {
    // Cleared before anything can fail, so no path leaves old values in the outputs.
    xid = 0;
    fileVersion = 0;
    Json::Value body(Json::objectValue);
    body["name"] = AnsiToUtf8(m_name);
    body["xid"] = Json::UInt64(m_parentXid);
    body["token"] = m_token;
    const std::string url = InfoJson::ApiUrl(server_api::searc_file_in_folder);
    LogTools::WriteLogA("CSearchFile::Excute调用,url=【%s】", url.c_str());
    CJsonRequest request(url, InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    if (result != Err_None && request.getStdResult().empty()) {
        LogTools::WriteLogA("CSearchFile::Excute出错,错误代码：%d", static_cast<int>(result));
        return result;
    }
    // A refusal of the service is passed on rather than reported as "not found".
    if (result != Err_None) return result;

    const Json::Value& data = InfoJson::Member(request.getResult(), "data");
    // No data means no match: the call succeeds and xid stays 0, which the caller has to test.
    if (data.isNull()) return Err_None;
    if (!data.isArray()) return Err_DataInvalid;
    for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
        const Json::Value& entry = data[i];
        std::string name;
        int xtype = 0;
        std::uint64_t entryXid = 0;
        std::uint64_t version = 0;
        // One unreadable entry ahead of the match fails the whole search; entries after the match
        // are not looked at.
        if (!InfoJson::IsObjectOrNull(entry) || !InfoJson::ReadString(entry, "name", name) ||
            !InfoJson::ReadInt(entry, "xtype", xtype) || !InfoJson::ReadU64(entry, "xid", entryXid) ||
            !InfoJson::ReadU64(entry, "file_version", version)) {
            return Err_DataInvalid;
        }
        // A missing "xtype" also reads as 0, so such an entry can match.
        if (xtype == 0 && Utf8ToAnsi(name) == m_name) {
            xid = entryXid;
            fileVersion = version;
            break;
        }
    }
    return Err_None;
}
