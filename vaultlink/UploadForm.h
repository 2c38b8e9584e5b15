#pragma once
// Sending one local file to a URL as a multipart form.
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/HttpBase.h"
#include "vaultlink/VaultlinkApi.h"
#include "vaultlink/server_api.h"

// Appends "Connection: Keep-Alive", "X-Auth-Token" (no header when the token is empty) and
// "User-Agent". The version text is not used.
VAULTLINK_API void make_upload_headers(const std::string& token, HttpHlp::KeyValueParams& headers,
                                       const std::string& version);

class VAULTLINK_API NetCore {
public:
    // POST of the file as the form part "FileCont", with the session token's upload headers.
    static ErrorNo UploadForm(const char* url, const std::wstring& path, unsigned lowSpeedTime,
                              CancelDelegate cancel, ProgressDelegate progress);
};
