#pragma once
// Readers of reply members that never throw. An absent or null member gives the JSON default
// (0 or empty) and true; a member of another kind, or a number out of the target's range,
// gives false and leaves the output untouched, so that the caller can treat the reply as one
// that cannot be interpreted.
#include <json/value.h>

#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/server_api.h"

namespace InfoJson {

// obj[key] when obj is an object holding key; a null value otherwise.
const Json::Value& Member(const Json::Value& obj, const char* key);

// True when v is an object or null (absent): anything else cannot be interpreted as a record.
inline bool IsObjectOrNull(const Json::Value& v) { return v.isObject() || v.isNull(); }

bool ReadU64(const Json::Value& obj, const char* key, std::uint64_t& out);
bool ReadI64(const Json::Value& obj, const char* key, std::int64_t& out);
bool ReadInt(const Json::Value& obj, const char* key, int& out);
bool ReadString(const Json::Value& obj, const char* key, std::string& out);
// For members a call exists for: false also when the member is absent, the id is 0, the
// number is negative or the text is empty.
bool ReadId(const Json::Value& obj, const char* key, std::uint64_t& out);
bool ReadCount(const Json::Value& obj, const char* key, std::int64_t& out);
bool ReadText(const Json::Value& obj, const char* key, std::string& out);

// Lenient parse (comments, any root); the strict one is JsonHlp::ParseStrict.
bool ParseLenient(const std::string& text, Json::Value& out);

// URL of an API path on the API host of GLobalData (260-character buffer, its https switch).
std::string ApiUrl(const char* path);
// The common header set with the call's API version text.
HttpHlp::KeyValueParams CommonHeaders(const char* version);
// A reply text fit for a log (secret members masked, capped).
std::string LogSafe(const std::string& text);

// Posts body to path on the API host as a call of API version "2" with the token and an empty
// key. replyText gets the reply text and reply the parsed reply, whatever the result.
ErrorNo PostJson(const char* path, const Json::Value& body, const std::string& token, std::string& replyText,
                 Json::Value& reply);
ErrorNo PostJson(const char* path, const Json::Value& body, const std::string& token, std::string& replyText);

}  // namespace InfoJson
