/*
 * Turns a lifetime in days into seconds, asks the service for a share link and stores the link
 * from the reply's "data". The stored link changes only as the last step.
 */
#include "vaultlink/Info/PublishFileLink.h"

#include <json/value.h>

#include <limits>

#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

namespace {
const std::uint64_t kSecondsPerDay = 86400;
}

ErrorNo CPublishFileLink::MakeFileOutLink(const std::string& token, std::uint64_t xid, const std::string& password,
                                          std::uint64_t days) {
    // Checked before multiplying, since the unsigned product would wrap: up to 213503982334601
    // days fit, and 7 days are sent as 604800.
    if (days > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay) return Err_BadParam;
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    body["password"] = password;
    body["age"] = Json::UInt64(days * kSecondsPerDay);
    CJsonRequest request(InfoJson::ApiUrl(server_api::make_file_outLink), InfoJson::CommonHeaders("2"), body);
    request.setToken(token);
    // Stored with the request only: the transfer keeps the API time-out.
    request.setTimeoutSec(180);
    ErrorNo result = request.perform();
    if (result != Err_None) return result;
    std::string link;
    const Json::Value& data = InfoJson::Member(request.getResult(), "data");
    // A missing or empty link fails as well.
    if (!InfoJson::ReadText(data, "link", link)) return Err_DataInvalid;
    m_strLink = link;
    return Err_None;
}
