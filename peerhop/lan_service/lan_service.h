#pragma once
// The LAN search on Corvane's behalf and the publishing of the own sync roots.
#include <string>

#include "common/TessaryError.h"

namespace lan_service {
// request: a lan_file JSON text; reply: a lan_reply text ({"code":0,"data":{"url":...}} or code
// and msg). True when the chosen peer answered with a token (possibly empty).
bool search_file(const std::string& request, std::string& reply, TessaryError& error);
// Publishes the roots text as the own device's "roots"; reply {"code":0,"msg":"OK"} or the kit's
// code and text.
bool update_roots(const std::string& roots, std::string& reply, TessaryError& error);
// http://host:port/discovery?token=<token> from the location the peer was found at.
std::string DownloadUrl(const std::string& location, const std::string& token);
}  // namespace lan_service
