/*
 * Asks an API host for its server information and redirects the client to the addresses in the
 * reply. Fetch builds the URL from the caller's host, lets CJsonRequest check the envelope, and
 * assembles the block, push and API addresses with PortPart and Address. Results are stored only
 * when all the address parts could be read; then the members, the caller's apiHost and the API
 * address in GLobalData change together.
 */
#include "vaultlink/ServerInfoFetch.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"

namespace {

// ":" + port when the port is an integer or a text; nothing otherwise.
std::string PortPart(const Json::Value& obj) {
    const Json::Value& port = InfoJson::Member(obj, "port");
    if (port.isString()) return ":" + port.asString();
    // 8443 and "8443" both give ":8443". The line below is left with the numbers above the signed
    // 64-bit range.
    if (!port.isBool() && port.isInt64()) return ":" + std::to_string(port.asInt64());
    if (!port.isBool() && port.isUInt64()) return ":" + std::to_string(port.asUInt64());
    return std::string();
}

// host + port part + path of an address object; false when a member has the wrong kind.
bool Address(const Json::Value& obj, std::string& out) {
    std::string host, path;
    if (!InfoJson::IsObjectOrNull(obj) || !InfoJson::ReadString(obj, "host", host) ||
        !InfoJson::ReadString(obj, "path", path)) {
        return false;
    }
    // Host "h", port 80 and path "/up" give "h:80/up". out is written only here, after both texts
    // were read.
    out = host + PortPart(obj) + path;
    return true;
}

}  // namespace

bool CServerInfoFetch::Fetch(std::string& apiHost) {
    // The block hosts serve as the mark of an earlier success. A failed call leaves them empty, so
    // the same object can try again.
    if (!m_uploadBlockHost.empty() || !m_downloadBlockHost.empty()) {
        LogTools::WriteLogA("CServerInfoFetch::GetBlockHost已存在");
        return false;
    }
    GLobalData& global = GLobalData::GetInstance();
    char url[260] = {0};
    server_api::make_url(url, sizeof(url), apiHost.c_str(), server_api::info_server_info_api, global.IsUseHttps());
    LogTools::WriteLogA("从【%s】获取serverInfo", url);

    HttpHlp::KeyValueParams headers;
    server_api::make_common_headers("2", headers);
    // A null body makes CJsonRequest post an empty text instead of a JSON object.
    CJsonRequest request(url, headers, Json::Value());
    request.setKey("");
    ErrorNo result = request.perform();
    if (result != Err_None) {
        LogTools::WriteLogA("CServerInfoFetch::GetBlockHost出错，返回false,错误代码：%d", static_cast<int>(result));
        return false;
    }
    if (global.EnableDebugLog()) {
        LogTools::WriteLogA("/server/info接口返回json=%s", InfoJson::LogSafe(request.getStdResult()).c_str());
    }

    // These references can point into the request's result, so request must outlive their last
    // use.
    const Json::Value& data = InfoJson::Member(request.getResult(), "data");
    const Json::Value& common = InfoJson::Member(data, "common");
    const Json::Value& block = InfoJson::Member(data, "block");
    std::string host, upload, download, push;
    bool ok = data.isObject() && InfoJson::IsObjectOrNull(common) &&
              InfoJson::IsObjectOrNull(block) && InfoJson::ReadString(common, "host", host) &&
              Address(InfoJson::Member(block, "upload"), upload) &&
              Address(InfoJson::Member(block, "download"), download) &&
              Address(InfoJson::Member(data, "zpush_config"), push);
    if (!ok) {
        LogTools::WriteLogA("CServerInfoFetch::GetBlockHost出错，返回数据无法解析");
        return false;
    }
    // Drops a scheme, that is, what stands before the first slash: "https:" followed by "//h"
    // becomes "//h", and with port 8443 the new API host is "//h:8443/api". A host without a slash
    // is kept whole.
    const std::size_t slash = host.find('/');
    if (slash != std::string::npos) host.erase(0, slash);
    const std::string newApiHost = host + PortPart(common) + "/api";

    const Json::Value& crypto = InfoJson::Member(data, "crypto");
    // The crypto type is optional: a missing, boolean, textual or too large value gives 0 and does
    // not fail the call.
    m_cryptoType = (!crypto.isBool() && crypto.isInt()) ? crypto.asInt() : 0;
    m_uploadBlockHost = upload;
    m_downloadBlockHost = download;
    m_pushServAddr = push;
    apiHost = newApiHost;
    global.SetApiAddress(newApiHost);
    LogTools::WriteLogA("CServerInfoFetch::GetBlockHost成功，上传块地址：【%s】，下载块地址：【%s】", upload.c_str(),
                        download.c_str());
    return true;
}
