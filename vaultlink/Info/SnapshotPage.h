#pragma once
// One page of the snapshot of a sync root, and one page of the list of share roots. The
// caller fills the record, builds the URL, performs one request per page and parses the reply.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/server_api.h"

namespace remote_api {

class VAULTLINK_API snapshot_page {
public:
    snapshot_page();

    void set_token(const std::string& t) { token = t; }
    void set_url(const std::string& u) { url = u; }
    // "token" (the session's current token), "xid", "opVer", "pageMax", "pageIdx".
    Json::Value to_json() const;
    // Compact text of to_json() followed by a line feed.
    std::string to_json_string() const;
    HttpHlp::KeyValueParams headers() const { return m_headers; }

    std::string token;
    std::uint64_t xid = 0;
    std::uint64_t opVer = 0;
    int pageMax = 0;
    int pageIdx = 0;
    std::string url;
    HttpHlp::KeyValueParams m_headers;
};

class VAULTLINK_API snapshot_page_request {
public:
    explicit snapshot_page_request(const snapshot_page& page) : m_page(page) {}

    void set_cancle_checker(const std::function<bool()>& checker) { m_checker = checker; }
    // Reads the reply in place of the built-in parse (see CJsonRequest::setReplyReader).
    void set_reply_reader(const std::function<ErrorNo(const std::string&, ErrorNo)>& reader) { m_reader = reader; }
    // The request's result; on 0 the reply text is kept for result().
    ErrorNo perform();
    const std::string& result() const { return m_result; }

protected:
    bool _is_cancle() const { return m_checker ? m_checker() : false; }

private:
    snapshot_page m_page;
    std::string m_result;
    std::function<bool()> m_checker;
    std::function<ErrorNo(const std::string&, ErrorNo)> m_reader;
};

class VAULTLINK_API share_root_page {
public:
    share_root_page();

    void set_url(const std::string& u) { url = u; }
    // "xid", "token" (the session's current token), "sortBy", "order", "pageMax", "pageIdx".
    Json::Value to_json() const;
    HttpHlp::KeyValueParams headers() const { return m_headers; }

    std::uint64_t xid = 0;
    int sortBy = 0;
    int order = 0;
    int pageMax = 0;
    int pageIdx = 0;
    std::string url;
    std::function<bool()> cancle_checker;
    HttpHlp::KeyValueParams m_headers;
};

class VAULTLINK_API share_root_page_request {
public:
    explicit share_root_page_request(const share_root_page& page) : m_page(page) {}

    ErrorNo perform();
    const std::string& result() const { return m_result; }

private:
    share_root_page m_page;
    std::string m_result;
};

}  // namespace remote_api
