/*
 * Reads a deployment's configuration and decides whether later API calls use HTTPS. ExcuteGetInfo
 * fetches the reply, decodes it into local variables, fills the public members once the required
 * fields have been read, and then settles the HTTPS switch in GLobalData. That switch depends on
 * the reply and on a flag kept per server address in the user's settings, which can keep HTTPS on
 * but does not turn it off.
 */
#include "vaultlink/PlatformFetch.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/server_api.h"

namespace {
constexpr int kPlatformTimeoutMs = 100000;

// A deployment once reached over HTTPS is remembered in the user's settings, so that a
// configuration answer over plain HTTP cannot switch it back.
const wchar_t kDeploymentsKey[] = L"Software\\Brellis\\Vaultlink\\Deployments\\";
const wchar_t kHttpsValue[] = L"https";

// Lower case makes "//HOST" and "//host" share one entry. A backslash separates registry keys, so
// it is replaced to keep the address a single key name: "HOST\A" becomes "host/a". Working on
// UTF-8 bytes is fine here, as the backslash byte does not occur inside a multi-byte character.
std::wstring DeploymentKey(const std::string& serverAddress) {
    std::string name = platform::AsciiLower(serverAddress);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return kDeploymentsKey + Utf8ToUnicode(name);
}

// Only a DWORD of 1 counts as remembered; a missing key, another type or another number reads as
// not remembered.
bool HttpsRemembered(const std::string& serverAddress) {
    platform::registry::Value value;
    const std::uint32_t rc =
        platform::registry::Store::CurrentUser().GetValue(DeploymentKey(serverAddress), kHttpsValue, &value);
    return rc == platform::kErrorSuccess && value.type == platform::registry::ValueType::kDword && value.dword == 1;
}

// The key has to exist before the value is set. A failure is only logged, so the fetch still
// succeeds and uses HTTPS this time.
void RememberHttps(const std::string& serverAddress) {
    platform::registry::Store& store = platform::registry::Store::CurrentUser();
    const std::wstring key = DeploymentKey(serverAddress);
    std::uint32_t rc = store.CreateKey(key);
    if (rc == platform::kErrorSuccess) rc = store.SetDword(key, kHttpsValue, 1);
    if (rc != platform::kErrorSuccess) LogTools::WriteLogA("记录部署使用Https失败，错误码【%u】", rc);
}

}  // namespace

ErrorNo PlatformFetch::ExcuteGetInfo(const std::string& serverAddress) {
    // Always plain HTTP: the configuration tells whether the API itself is reached over HTTPS.
    char url[260] = {0};
    server_api::make_url_no_v1(url, sizeof(url), serverAddress.c_str(), server_api::platform_config_api, false);
    LogTools::WriteLogA("获取平台配置，请求地址=【%s】", url);
    // An empty buffer is how an address too long for the 260 characters, terminator included,
    // shows up.
    if (url[0] == '\0') return Err_BadParam;

    CHttpGetRequest request;
    request.setURL(url);
    request.setTimeout(kPlatformTimeoutMs);
    ErrorNo result = request.perform();
    if (result != Err_None) {
        LogTools::WriteLogA("获取平台配置失败，错误码【%d】，请求地址=【%s】", static_cast<int>(result), url);
        return result;
    }
    const std::string& text = request.getRecvData();
    GLobalData& global = GLobalData::GetInstance();
    if (global.EnableDebugLog()) LogTools::WriteLogA("调用【%s】,返回【%s】", url, InfoJson::LogSafe(text).c_str());

    Json::Value reply;
    if (!InfoJson::ParseLenient(text, reply)) {
        LogTools::WriteLogA("解析平台配置Json参数失败,输入json=【%s】", InfoJson::LogSafe(text).c_str());
        return Err_DataInvalid;
    }
    const Json::Value& data = InfoJson::Member(reply, "data");
    std::string site, api, media, logo, web, domain, update, https;
    int productType = 0;
    bool ok = data.isObject() && InfoJson::ReadString(data, "sitename", site) &&
              InfoJson::ReadString(data, "api_server", api) && InfoJson::ReadString(data, "media_server", media) &&
              InfoJson::ReadString(data, "windows_logo", logo) && InfoJson::ReadString(data, "web_server", web) &&
              InfoJson::ReadInt(data, "product_type", productType) && InfoJson::ReadString(data, "https", https);
    // The domain is required for product type 1 only; for other types it is not even looked at, so
    // its absence cannot fail the call.
    if (ok && productType == 1) ok = InfoJson::ReadString(data, "default_domain_ident", domain);
    if (!ok) {
        LogTools::WriteLogA("解析平台配置Json参数失败,输入json=【%s】", InfoJson::LogSafe(text).c_str());
        return Err_DataInvalid;
    }
    // The update address is optional: anything but a text leaves it empty.
    if (!InfoJson::ReadString(data, "windowssync_updateurl", update)) update.clear();

    // The first change to the object. Keep every check that can fail above this point, or a failed
    // call would leave old and new values mixed.
    m_result = text;
    sitename = Utf8ToAnsi(site);
    api_server = api;
    media_server = media;
    windows_logo = logo;
    web_server = web;
    windowssync_updateurl = Utf8ToAnsi(update);
    default_domain_enabled = productType == 1;
    // Emptied for other product types, so the domain of an earlier call does not linger.
    default_domain_ident = default_domain_enabled ? Utf8ToAnsi(domain) : std::string();

    // "1" turns HTTPS on and records it. With "0" the record decides: an address remembered before
    // stays on HTTPS, a new one uses plain HTTP. The record belongs to the serverAddress argument,
    // not to the api_server in the reply.
    bool useHttps = https == "1";
    if (useHttps) {
        if (!HttpsRemembered(serverAddress)) RememberHttps(serverAddress);
    } else if (HttpsRemembered(serverAddress)) {
        LogTools::WriteLogA("平台配置要求不使用Https，但该部署曾使用Https，继续使用Https");
        useHttps = true;
    }
    // The reset comes first, so that it cannot undo the flag set after it.
    global.Reset();
    global.SetUseHttps(useHttps);
    if (!useHttps) LogTools::WriteLogA("不使用Https");
    LogTools::WriteLogA("PlatformFetch::ExcuteGetInfo函数退出，获取平台配置成功");
    return Err_None;
}
