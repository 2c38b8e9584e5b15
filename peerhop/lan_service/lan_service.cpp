/*
 * Finds a peer that holds a wanted file and builds the URL to fetch it from; it also publishes the
 * own roots for peers to search. search_file parses the request, lets the device list choose a
 * peer by root and version, asks that peer for a token and joins the token to the peer's address.
 * Failures fill the caller's error and the JSON reply together, through Failure.
 */
#include "peerhop/lan_service/lan_service.h"

#include "common/LanRecords.h"
#include "common/StrHelper.h"
#include "peerhop/lan_service/upnp_manager.h"

namespace lan_service {

namespace {

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte above 0x7F would be negative as a signed char and index
    // outside kHex. A space, 0x20, becomes "%20".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string Failure(TessaryError& error, int code, const std::string& msg, const std::wstring& message) {
    error.code = code;
    error.message = message;
    return lan_reply(code, msg).to_json();
}

}  // namespace

std::string DownloadUrl(const std::string& location, const std::string& token) {
    // scheme://authority of the location; path and query are ours.
    const std::size_t scheme_end = location.find("://");
    if (scheme_end == std::string::npos) return std::string();
    // The search starts behind "://", so the slashes of the scheme do not count. With no path,
    // query or fragment the result is npos and substr keeps the whole location.
    const std::size_t path_start = location.find_first_of("/?#", scheme_end + 3);
    std::string origin = location.substr(0, path_start);
    // Port 80 is the default for http and is dropped: "host:80" becomes "host". "host:8080" ends
    // in "080" and stays, as does port 80 under another scheme.
    if (origin.size() > 3 && origin.compare(origin.size() - 3, 3, ":80") == 0 && location.compare(0, 7, "http://") == 0)
        origin.resize(origin.size() - 3);
    return origin + "/discovery?token=" + PercentEncode(token);
}

bool search_file(const std::string& request, std::string& reply, TessaryError& error) {
    PEERHOP_INFO("search_file : " << request);
    upnp_manager& manager = the_upnp_manager();
    // The local shared_ptr keeps the controller alive through the call below, even if
    // upnp_manager::stop drops its own reference meanwhile.
    std::shared_ptr<device_controller> controller = manager.get_device_controller();
    lan_file file;
    if (!file.from_json(request)) {
        reply = Failure(error, 1, "lan_file parse error", L"lan_file parse error : " + AnsiToUnicode(request));
        PEERHOP_ERROR("lan_file parse error : " << request);
        return false;
    }
    // A missing controller gives a null device and so the same reply as no matching peer; past the
    // check below both can be used.
    peer_device device = controller ? manager.devices().find_device(file.root_xid, file.opver) : nullptr;
    if (!device) {
        reply = Failure(error, 2, "no available devices", L"no available devices");
        PEERHOP_ERROR("no available devices");
        return false;
    }
    Json::Value question(Json::objectValue);
    question["root_xid"] = file.root_xid;
    question["sha1"] = file.sha1;
    question["xid"] = Json::UInt64(file.xid);
    std::string answer;
    const int ret = controller->discovery_file(LanJsonText(question), answer, 3, device);
    if (ret != 0) {
        const std::string text = platform::upnp::ResultText(ret);
        reply = Failure(error, ret, text, AnsiToUnicode(text));
        PEERHOP_ERROR("nptRet = spDeviceCtrl->discovery_file(deviceData, Json::FastWriter().write(jdata), data) = " << ret);
        return false;
    }
    Json::Value data(Json::objectValue);
    // The peer answered but gave no token. This counts as success with an empty "url", so callers
    // have to check the URL as well as the code.
    if (answer.empty()) {
        data["url"] = "";
        reply = lan_reply(data).to_json();
        PEERHOP_ERROR("spDeviceCtrl->discovery_file(deviceData, Json::FastWriter().write(jdata), data) data is empty");
        return true;
    }
    data["url"] = DownloadUrl(device->Location(), answer);
    reply = lan_reply(data).to_json();
    PEERHOP_INFO("search file ok");
    return true;
}

bool update_roots(const std::string& roots, std::string& reply, TessaryError&) {
    std::shared_ptr<file_transfer_device> device = the_upnp_manager().get_device();
    // Before start_device and after stop there is no device, and the reply then carries the
    // invalid-state code.
    const int ret = device ? device->service().update_roots(roots) : platform::upnp::kErrorInvalidState;
    PEERHOP_INFO("update_roots : " << roots);
    if (ret == 0) {
        reply = lan_reply(0, "OK").to_error_json();
        return true;
    }
    PEERHOP_ERROR("nptRet = transferService.update_roots(str) = " << ret);
    reply = lan_reply(ret, platform::upnp::ResultText(ret)).to_error_json();
    return false;
}

}  // namespace lan_service
