/*
 * Describes two kinds of paged listing request and runs them. A page object holds the headers and
 * paging values and builds the body; the matching request object sends it and keeps the reply
 * text.
 */
#include "vaultlink/Info/SnapshotPage.h"

#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace remote_api {

snapshot_page::snapshot_page() { server_api::make_common_headers("4", m_headers); }

Json::Value snapshot_page::to_json() const {
    Json::Value body(Json::objectValue);
    // The token is fetched each time a body is built, so a page object kept for later uses the
    // current one.
    body["token"] = CUserContext::GetInstance().getToken();
    body["xid"] = Json::UInt64(xid);
    body["opVer"] = Json::UInt64(opVer);
    body["pageMax"] = pageMax;
    body["pageIdx"] = pageIdx;
    return body;
}

std::string snapshot_page::to_json_string() const { return JsonHlp::WriteCompact(to_json()) + "\n"; }

ErrorNo snapshot_page_request::perform() {
    CJsonRequest request(m_page.url, m_page.headers(), m_page.to_json());
    // The lambda holds this, which is sound because the request lives only inside this call.
    request.setCancelDelegate([this]() { return _is_cancle(); });
    if (m_reader) request.setReplyReader(m_reader);
    ErrorNo result = request.perform();
    // A failed or cancelled run leaves the text of an earlier success in m_result, so check the
    // return code first.
    if (result == Err_None) m_result = request.getStdResult();
    return result;
}

share_root_page::share_root_page() { server_api::make_common_headers("4", m_headers); }

Json::Value share_root_page::to_json() const {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(xid);
    body["token"] = CUserContext::GetInstance().getToken();
    body["sortBy"] = sortBy;
    body["order"] = order;
    body["pageMax"] = pageMax;
    body["pageIdx"] = pageIdx;
    return body;
}

ErrorNo share_root_page_request::perform() {
    CJsonRequest request(m_page.url, m_page.headers(), m_page.to_json());
    // The checker is optional here; without one no cancel delegate is set.
    if (m_page.cancle_checker) request.setCancelDelegate(m_page.cancle_checker);
    ErrorNo result = request.perform();
    if (result == Err_None) m_result = request.getStdResult();
    return result;
}

}  // namespace remote_api
