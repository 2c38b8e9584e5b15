#pragma once
// The server information of an API host: API path, block hosts, push server, crypto type.
#include <cstdint>
#include <string>

#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CServerInfoFetch {
public:
    CServerInfoFetch() = default;

    // True when the server information was read; apiHost and the API host of GLobalData are
    // then replaced. An object answers once: a second call returns false without a request.
    bool Fetch(std::string& apiHost);

    const std::string& GetUploadBlockHost() const { return m_uploadBlockHost; }
    const std::string& GetDownloadBlockHost() const { return m_downloadBlockHost; }
    const std::string& GetPushServAddr() const { return m_pushServAddr; }
    std::int32_t GetCryToType() const { return m_cryptoType; }

private:
    std::string m_uploadBlockHost;
    std::string m_downloadBlockHost;
    std::string m_pushServAddr;
    std::int32_t m_cryptoType = 0;
};
