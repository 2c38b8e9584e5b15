#pragma once
// The JSON envelope of a service call: posts a JSON object, reads the reply as JSON and turns
// its "code" into the call's result.
#include <json/json.h>

#include <functional>
#include <string>

#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/server_api.h"

class VAULTLINK_API CJsonRequest : public CHttpPost {
public:
    CJsonRequest(const std::string& url, const HttpHlp::KeyValueParams& headers, const Json::Value& body);
    CJsonRequest(const CJsonRequest&) = default;
    CJsonRequest& operator=(const CJsonRequest&) = default;
    ~CJsonRequest() override = default;

    // 0, the transport's code when no reply text came, 8 for a cancelled transfer (whatever
    // part of a reply came; the reply text is then empty), 13 for a reply that is not JSON,
    // 14 for a reply whose "code" cannot be read as a number, else the reply's "code".
    ErrorNo perform() override;

    // Reads the reply text in place of the built-in parse (getResult then stays empty): gets
    // the text and the transfer's result, returns what perform() returns by the rules above.
    typedef std::function<ErrorNo(const std::string& text, ErrorNo transfer)> ReplyReader;
    void setReplyReader(const ReplyReader& reader) {
        m_replyReader = reader;
        m_readBodyCode = !reader;
    }
    // The result that perform() gives for a parsed reply after a transfer result.
    static ErrorNo EnvelopeCode(const Json::Value& reply, ErrorNo transfer);

    const Json::Value& getResult() const { return m_result; }
    const std::string& getStdResult() const { return m_resultText; }
    void setToken(const std::string& token) { m_token = token; }
    void setKey(const std::string& key) { m_key = key; }
    void setTimeoutSec(unsigned seconds) { m_timeoutSec = seconds; }

protected:
    // Parses strictly into the result, so that perform() reads the body once.
    const Json::Value* parseReplyBody(Json::Value& scratch) override;

private:
    std::string m_headerText;
    Json::Value m_body;
    Json::Value m_result;
    std::string m_token;
    std::string m_key;
    unsigned m_timeoutSec = 10;
    std::string m_resultText;
    ReplyReader m_replyReader;
    // What the transfer's look at the body found: not tried, strict JSON (in m_parsed), or not.
    enum class BodyParse { NotTried, Strict, Invalid } m_bodyParse = BodyParse::NotTried;
    Json::Value m_parsed;
};

namespace JsonHlp {

// Compact JSON text of a value, object members in ascending key order, no final line end.
VAULTLINK_API std::string WriteCompact(const Json::Value& value);
// Strict parse (no comments; the root must be an object or an array). Never throws.
VAULTLINK_API bool ParseStrict(const std::string& text, Json::Value& out);

// Readers that never throw: false when the member is absent or of another kind, or the
// number does not fit the target type.
VAULTLINK_API bool GetInt(const Json::Value& object, const char* key, int& out);
VAULTLINK_API bool GetInt64(const Json::Value& object, const char* key, long long& out);
VAULTLINK_API bool GetUInt64(const Json::Value& object, const char* key, unsigned long long& out);
VAULTLINK_API bool GetString(const Json::Value& object, const char* key, std::string& out);

}  // namespace JsonHlp
