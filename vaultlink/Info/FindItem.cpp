/*
 * Asks the service for an item by name, parent xid and type, and turns the reply into an
 * ItemInfo_st. ReadItem does the conversion for two entry points: Excute, which passes the reply
 * its request has already parsed, and parse, which starts from text. A record is replaced as a
 * whole or not at all.
 */
#include "vaultlink/Info/FindItem.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

namespace {

// 0 filled, 1 not a reply with code 0 (nothing done), 2 data that cannot be interpreted.
int ReadItem(const Json::Value& reply, CFindItem::ItemInfo_st& out) {
    // A missing "code" reads as 0, so such a reply goes on to its data.
    int code = 0;
    if (!InfoJson::ReadInt(reply, "code", code)) return 2;
    if (code != 0) return 1;
    const Json::Value& data = InfoJson::Member(reply, "data");
    // Filled apart from out, because the chain stops at the first unreadable member and would
    // otherwise leave a mix of old and new values. Absent members become 0 or empty: a reply
    // without "file_version" gives 0, not the initial -1.
    CFindItem::ItemInfo_st item;
    bool ok = InfoJson::IsObjectOrNull(data) && InfoJson::ReadU64(data, "parent_xid", item.parent_xid) &&
              InfoJson::ReadU64(data, "xid", item.xid) && InfoJson::ReadString(data, "name", item.name) &&
              InfoJson::ReadString(data, "sha1", item.sha1) && InfoJson::ReadU64(data, "xsize", item.xsize) &&
              InfoJson::ReadI64(data, "file_version", item.file_version) &&
              InfoJson::ReadI64(data, "op_version", item.op_version) &&
              InfoJson::ReadU64(data, "ctime", item.ctime) && InfoJson::ReadU64(data, "mtime", item.mtime) &&
              InfoJson::ReadInt(data, "is_share", item.is_share);
    if (!ok) return 2;
    out = item;
    return 0;
}

}  // namespace

void CFindItem::ItemInfo_st::parse(const std::string& text) {
    Json::Value reply;
    // ReadItem's result is dropped, so a caller can tell failure only from the record being
    // unchanged.
    if (JsonHlp::ParseStrict(text, reply)) ReadItem(reply, *this);
}

CFindItem::CFindItem(const std::string& token, std::uint64_t parentXid, const std::string& name, int xtype,
                     bool isShare)
    : m_token(token), m_parentXid(parentXid), m_name(name), m_xtype(xtype), m_isShare(isShare) {}

ErrorNo CFindItem::Excute(ItemInfo_st& out) {
    Json::Value body(Json::objectValue);
    body["token"] = m_token;
    body["xid"] = Json::UInt64(m_parentXid);
    body["name"] = m_name;
    body["xtype"] = m_xtype;
    body["isShare"] = m_isShare;
    const bool debug = GLobalData::GetInstance().EnableDebugLog();
    const std::string url = InfoJson::ApiUrl(server_api::file_match_api);
    if (debug) LogTools::WriteLogA("CFindItem::Excute调用,url=【%s】", url.c_str());
    CJsonRequest request(url, InfoJson::CommonHeaders("2"), body);
    ErrorNo result = request.perform();
    const std::string& text = request.getStdResult();
    // Only a failure without any reply text ends here. One that brought text, such as a refusal by
    // the service, is first logged below in debug mode and then returned with the same code.
    if (result != Err_None && text.empty()) {
        LogTools::WriteLogA("CFindItem::Excute出错,错误代码：%d", static_cast<int>(result));
        return result;
    }
    if (debug) LogTools::WriteLogA("/level/match接口返回json=%s", InfoJson::LogSafe(text).c_str());
    // The request read the reply with the same strict reader.
    if (result == Err_None && ReadItem(request.getResult(), out) == 2) return Err_DataInvalid;
    return result;
}
