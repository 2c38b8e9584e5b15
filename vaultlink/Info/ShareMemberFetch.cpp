/*
 * Requests the roles of a folder and keeps the reply's "data" as JSON text.
 */
#include "vaultlink/Info/ShareMemberFetch.h"

#include <json/writer.h>

#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

ErrorNo ShareMemberFetch::GetDirShareRoleListInfo(std::uint64_t xid, const std::string& token) {
    // Cleared first, so a failed call does not leave the previous folder's roles behind.
    m_strRoleListInfo.clear();
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    CJsonRequest request(InfoJson::ApiUrl(server_api::info_xfile_dir_share_role_list_api),
                         InfoJson::CommonHeaders("2"), body);
    request.setToken(token);
    request.setKey(std::string());
    ErrorNo result = request.perform();
    if (result == Err_None) {
        Json::StyledWriter writer;
        // A reply without "data" is written as the text "null", so success does not give an empty
        // string.
        m_strRoleListInfo = writer.write(InfoJson::Member(request.getResult(), "data"));
    }
    return result;
}
