/*
 * Reads typed members out of parsed replies and bundles the steps the API calls share: URL,
 * headers, log text and posting. The readers go through Member, which turns a missing key or a
 * non-object into null, so they can be chained with && without checks in between. ReadId,
 * ReadCount and ReadText build on the plain readers and also reject values a call cannot do
 * without.
 */
#include "vaultlink/Info/InfoJson.h"

#include <json/reader.h>

#include <memory>

#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/JsonRequest.h"

namespace InfoJson {
namespace {
// Member returns references, so the value for "not there" needs an object that outlives the call.
const Json::Value kNull;

bool Absent(const Json::Value& v) { return v.isNull(); }
}  // namespace

const Json::Value& Member(const Json::Value& obj, const char* key) {
    // JsonCpp's find asserts on arrays and scalars, so they are turned away first.
    if (!obj.isObject()) return kNull;
    const Json::Value* found = obj.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : kNull;
}

bool ReadU64(const Json::Value& obj, const char* key, std::uint64_t& out) {
    const Json::Value& v = Member(obj, key);
    if (Absent(v)) {
        out = 0;
        return true;
    }
    // JsonCpp also accepts a real number without a fraction: 3.0 reads as 3, while 3.5 and -1
    // fail.
    if (v.isBool() || !v.isUInt64()) return false;
    out = v.asUInt64();
    return true;
}

bool ReadI64(const Json::Value& obj, const char* key, std::int64_t& out) {
    const Json::Value& v = Member(obj, key);
    if (Absent(v)) {
        out = 0;
        return true;
    }
    if (v.isBool() || !v.isInt64()) return false;
    out = v.asInt64();
    return true;
}

bool ReadInt(const Json::Value& obj, const char* key, int& out) {
    const Json::Value& v = Member(obj, key);
    if (Absent(v)) {
        out = 0;
        return true;
    }
    // The range is that of int: 3000000000 fails here although ReadI64 takes it.
    if (v.isBool() || !v.isInt()) return false;
    out = v.asInt();
    return true;
}

bool ReadString(const Json::Value& obj, const char* key, std::string& out) {
    const Json::Value& v = Member(obj, key);
    if (Absent(v)) {
        out.clear();
        return true;
    }
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

bool ReadId(const Json::Value& obj, const char* key, std::uint64_t& out) {
    std::uint64_t v = 0;
    if (Absent(Member(obj, key)) || !ReadU64(obj, key, v) || v == 0) return false;
    out = v;
    return true;
}

bool ReadCount(const Json::Value& obj, const char* key, std::int64_t& out) {
    std::int64_t v = 0;
    // Absence needs its own test because ReadI64 reports it as true with 0, and 0 is a valid count
    // here.
    if (Absent(Member(obj, key)) || !ReadI64(obj, key, v) || v < 0) return false;
    out = v;
    return true;
}

bool ReadText(const Json::Value& obj, const char* key, std::string& out) {
    std::string v;
    // An absent member reads as empty text, so the empty test covers both cases.
    if (!ReadString(obj, key, v) || v.empty()) return false;
    out = v;
    return true;
}

bool ParseLenient(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder.settings_["allowComments"] = true;
    builder.settings_["strictRoot"] = false;
    // Text after the root value makes the parse fail, so "{} x" is rejected even though comments
    // and a scalar root are allowed.
    builder.settings_["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // JsonCpp throws rather than returning false when values are nested beyond its stack limit.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Swapped in only after a complete parse, so out keeps its old value on failure.
    out.swap(value);
    return true;
}

std::string ApiUrl(const char* path) {
    GLobalData& global = GLobalData::GetInstance();
    char buffer[260] = {0};
    server_api::make_url(buffer, sizeof(buffer), global.GetApiHost().c_str(), path, global.IsUseHttps());
    return buffer;
}

HttpHlp::KeyValueParams CommonHeaders(const char* version) {
    HttpHlp::KeyValueParams headers;
    server_api::make_common_headers(version, headers);
    return headers;
}

std::string LogSafe(const std::string& text) { return HttpLog::BodyForLog(text); }

ErrorNo PostJson(const char* path, const Json::Value& body, const std::string& token, std::string& replyText,
                 Json::Value& reply) {
    CJsonRequest request(ApiUrl(path), CommonHeaders("2"), body);
    request.setToken(token);
    request.setKey(std::string());
    const ErrorNo result = request.perform();
    // Text and parsed reply are copied out because the request object ends with this function.
    replyText = request.getStdResult();
    reply = request.getResult();
    return result;
}

ErrorNo PostJson(const char* path, const Json::Value& body, const std::string& token, std::string& replyText) {
    Json::Value reply;
    return PostJson(path, body, token, replyText, reply);
}

}  // namespace InfoJson
