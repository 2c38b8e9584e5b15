/*
 * Both fetchers post a token and an xid to the service and keep the raw reply text without parsing
 * it. FetchInfo does the shared work, and the two GetInfo methods differ in API path and header
 * set. The returned reference points at a member, so the next GetInfo call on the same object
 * overwrites its text.
 */
#include "vaultlink/Info/FileInfoFetch.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

namespace {

std::string FetchInfo(const char* path, const HttpHlp::KeyValueParams& headers, std::uint64_t xid,
                      const std::string& token, ErrorNo& err) {
    err = Err_None;
    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(xid);
    CJsonRequest request(InfoJson::ApiUrl(path), headers, body);
    request.setToken(token);
    request.setKey(std::string());
    err = request.perform();
    // The text is taken whatever the request returned, so a caller has to check err before parsing
    // it.
    std::string text = request.getStdResult();
    if (GLobalData::GetInstance().EnableDebugLog()) {
        LogTools::WriteLogA("CFileInfoFetch::GetInfo返回json=【%s】", InfoJson::LogSafe(text).c_str());
    }
    return text;
}

}  // namespace

CFileAncestorInfoFetch::CFileAncestorInfoFetch(std::uint64_t xid, const std::string& token)
    : m_xid(xid), m_token(token) {}

const std::string& CFileAncestorInfoFetch::GetInfo(ErrorNo& err) {
    m_strResult = FetchInfo(server_api::ancestor_list_api, InfoJson::CommonHeaders("2"), m_xid, m_token, err);
    return m_strResult;
}

CFileInfoFetch::CFileInfoFetch(std::uint64_t xid, const std::string& token) : m_xid(xid), m_token(token) {}

const std::string& CFileInfoFetch::GetInfo(ErrorNo& err) {
    HttpHlp::KeyValueParams headers;
    server_api::make_identified_headers("2", headers);
    m_strResult = FetchInfo(server_api::info_xfile_info_api, headers, m_xid, m_token, err);
    return m_strResult;
}
