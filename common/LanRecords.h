#pragma once
// The records that cross between Corvane and Peerhop as JSON texts: the file looked for on the
// LAN and the reply envelope of the LAN methods.
#include <cstdint>
#include <string>

#include <json/value.h>

struct lan_file {
    std::string root_xid;
    std::uint64_t xid = 0;
    std::string domain_id;
    std::string sha1;
    std::uint64_t opver = 0;
    std::string url;

    std::string to_json() const;
    // False when the text is not JSON; a missing key leaves an empty text or 0. A member of the
    // wrong JSON type throws (Json::LogicError).
    bool from_json(const std::string& text);
};

struct lan_reply {
    lan_reply() = default;
    lan_reply(std::int32_t c, const std::string& m) : code(c), msg(m) {}
    explicit lan_reply(const Json::Value& d) : data(d) {}

    std::int32_t code = 0;
    std::string msg;
    Json::Value data;

    // "code", then "msg" when code is not 0, else "data".
    std::string to_json() const;
    // "code" and "msg", whatever the code.
    std::string to_error_json() const;
    // False when not JSON, without "code", a non-zero code without "msg", or 0 without "data".
    bool from_json(const std::string& text);
};

// Compact one-line JSON with a line end, as the JSON library's fast writer writes it.
std::string LanJsonText(const Json::Value& value);

// A URL with the value of its "token" query field cut to 4 characters, for logs.
std::string RedactToken(const std::string& url);
