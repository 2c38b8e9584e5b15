#pragma once
// Information about one server item: its chain of parent folders, and its record. Both hand
// back the service's reply text for the caller to parse.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CFileAncestorInfoFetch {
public:
    CFileAncestorInfoFetch(std::uint64_t xid, const std::string& token);
    ~CFileAncestorInfoFetch() = default;

    // err: the request's result. The reply's "data" lists the item first and its space's
    // home folder last.
    const std::string& GetInfo(ErrorNo& err);

private:
    std::uint64_t m_xid;
    std::string m_token;
    std::string m_strResult;
};

class VAULTLINK_API CFileInfoFetch {
public:
    CFileInfoFetch(std::uint64_t xid, const std::string& token);
    ~CFileInfoFetch() = default;

    const std::string& GetInfo(ErrorNo& err);

private:
    std::uint64_t m_xid;
    std::string m_token;
    std::string m_strResult;
};
