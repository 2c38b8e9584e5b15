#pragma once
// Publishes an outward share link for one server item.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CPublishFileLink {
public:
    // password: UTF-8, may be empty. 0 with the link code; 14 when the reply's link cannot be
    // read; 9 without a request when the days do not fit in seconds. The link text stays as
    // it was on every failure.
    ErrorNo MakeFileOutLink(const std::string& token, std::uint64_t xid, const std::string& password,
                            std::uint64_t days);
    const std::string& GetLink() const { return m_strLink; }

private:
    std::string m_strLink;
};
