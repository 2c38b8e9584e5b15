/*
 * Turns the LAN records into one-line JSON texts and back, and shortens tokens in URLs meant for
 * logs. Both from_json methods parse through ParseJson, and the writers end in LanJsonText, so the
 * texts share one format. lan_file fills absent keys with defaults, while lan_reply checks
 * presence and type first and rejects the text.
 */
#include "common/LanRecords.h"

#include <algorithm>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace {

// Parser errors are dropped; callers learn only that the text did not parse.
bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

}  // namespace

std::string LanJsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

std::string lan_file::to_json() const {
    Json::Value v(Json::objectValue);
    v["root_xid"] = root_xid;
    v["xid"] = Json::UInt64(xid);
    v["domain_id"] = domain_id;
    v["sha1"] = sha1;
    v["opver"] = Json::UInt64(opver);
    v["url"] = url;
    return LanJsonText(v);
}

bool lan_file::from_json(const std::string& text) {
    Json::Value v;
    if (!ParseJson(text, v)) return false;
    // The text "null" is valid JSON, so it gives an empty record and true, not a failure.
    if (v.isNull()) v = Json::Value(Json::objectValue);
    root_xid = v.get("root_xid", "").asString();
    xid = v.get("xid", Json::UInt64(0)).asUInt64();
    domain_id = v.get("domain_id", "").asString();
    sha1 = v.get("sha1", "").asString();
    opver = v.get("opver", Json::UInt64(0)).asUInt64();
    url = v.get("url", "").asString();
    return true;
}

std::string lan_reply::to_json() const {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    if (code != 0) {
        v["msg"] = msg;
    } else {
        v["data"] = data;
    }
    return LanJsonText(v);
}

std::string lan_reply::to_error_json() const {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["msg"] = msg;
    return LanJsonText(v);
}

bool lan_reply::from_json(const std::string& text) {
    Json::Value v;
    // The order matters: isMember and the key lookup need an object, and isInt keeps asInt from
    // throwing on a text or an oversized number.
    if (!ParseJson(text, v) || !v.isObject() || !v.isMember("code") || !v["code"].isInt()) return false;
    code = v["code"].asInt();
    if (code != 0) {
        if (!v.isMember("msg") || !v["msg"].isString()) return false;
        msg = v["msg"].asString();
    } else {
        if (!v.isMember("data")) return false;
        data = v["data"];
    }
    return true;
}

std::string RedactToken(const std::string& url) {
    const std::string key = "token=";
    // Searching with the separator keeps a field such as "mytoken=" from matching. For
    // "f?a=1&token=abcdef12&x=2" the result is "f?a=1&token=abcd...&x=2".
    std::size_t at = url.find("?" + key);
    if (at == std::string::npos) at = url.find("&" + key);
    if (at == std::string::npos) return url;
    const std::size_t start = at + 1 + key.size();
    std::size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    return url.substr(0, start) + url.substr(start, std::min<std::size_t>(4, end - start)) + "..." + url.substr(end);
}
