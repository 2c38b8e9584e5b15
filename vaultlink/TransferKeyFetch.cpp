/*
 * Performs one handshake with the service: a fresh random client key and the current time go out
 * with the token and user id, and the key text in the reply is stored in GLobalData together with
 * the same client key and time. Each failure returns before the store, so an earlier record
 * survives it.
 */
#include "vaultlink/TransferKeyFetch.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "platform/clock.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

ErrorNo TransferKeyFetch::FetAndSaveKey(const std::string& token) {
    GLobalData& global = GLobalData::GetInstance();
    const std::string clientKey = KAesFileZQ3::GenRandomClientKey();
    if (clientKey.empty()) {
        LogTools::WriteLogA("transfer_shakehand_encrypt_key出错，无法生成随机数");
        return Err_Error;
    }
    // Whole seconds, not milliseconds: 1700000000123 becomes 1700000000. The value is taken once,
    // so the time sent and the time stored agree.
    const std::int64_t clientTime = platform::WallTimeMs() / 1000;

    Json::Value body(Json::objectValue);
    body["token"] = token;
    body["xid"] = Json::UInt64(m_xid);
    body["clientKey"] = clientKey;
    body["clientTime"] = Json::Int64(clientTime);
    CJsonRequest request(InfoJson::ApiUrl(server_api::transfer_shakehand_encrypt_key), InfoJson::CommonHeaders("2"),
                         body);
    request.setKey("");
    ErrorNo result = request.perform();
    // Only a masked copy is kept: the key text must not travel on into logs.
    m_replyText = HttpLog::MaskSecrets(request.getStdResult());
    if (result != Err_None) {
        LogTools::WriteLogA("transfer_shakehand_encrypt_key出错，返回false,错误代码：%d，返回数据:%s",
                            static_cast<int>(result), LogTools::LogInput(m_replyText).c_str());
        return result;
    }
    const Json::Value& text = InfoJson::Member(InfoJson::Member(request.getResult(), "data"), "key");
    // The type is tested first because asString would turn a number into text and throws on an
    // object or array.
    if (!text.isString() || text.asString().empty()) {
        // A success without a key would replace a working record with one that opens nothing.
        LogTools::WriteLogA("transfer_shakehand_encrypt_key出错，返回数据中没有key:%s", LogTools::LogInput(m_replyText).c_str());
        return Err_DataInvalid;
    }
    const std::string key = text.asString();
    global.SetEncryptKeyInfo(static_cast<std::uint64_t>(clientTime), clientKey, m_xid,
                             m_domainId, key);
    return Err_None;
}
