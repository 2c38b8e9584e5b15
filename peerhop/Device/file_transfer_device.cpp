/*
 * Hosts the UPnP device that gives files to peers in exchange for tokens. An action call ends in
 * make_token, which stores the path under a random key; a later HTTP GET brings the token back,
 * and find_token_path turns it into the path to serve. A repeated task sweeps old tokens out of
 * the same table under token_lock_. Each GET is also counted in file_transfer_service, which
 * publishes the number of running downloads to the peers.
 */
#include "peerhop/Device/file_transfer_device.h"

#include <openssl/rand.h>

#include <iostream>

#include "platform/clock.h"

const char kTransferDeviceType[] = "urn:schemas-upnp-org:device:tessary-transfer:1";
const char kTransferServiceType[] = "urn:schemas-upnp-org:service:tessary-transfer:1";
const char kTransferScpd[] = R"(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>DiscoveryFile</name><argumentList>
<argument><name>params</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_String</relatedStateVariable></argument>
<argument><name>result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_String</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_String</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Int</name><dataType>int</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>domain_id</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>roots</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>down_connect_numbers</name><dataType>string</dataType></stateVariable>
</serviceStateTable>
</scpd>
)";

namespace {

std::int64_t NowSeconds() { return platform::WallTimeMs() / 1000; }

}  // namespace

int file_transfer_service::update_roots(const std::string& text) {
    // The same lock covers changing the state variables and the counter, so the published counts
    // follow the order in which running_ changed.
    std::lock_guard<std::mutex> guard(lock_);
    return device_->SetStateVariable("roots", text);
}

int file_transfer_service::download_request_entry() {
    std::lock_guard<std::mutex> guard(lock_);
    // Each entry needs one download_request_leave, which on_download_complete makes. A missed one
    // would leave the count too high, and peers pass over a device that reports 5 or more.
    ++running_;
    const int ret = device_->SetStateVariable("down_connect_numbers", std::to_string(running_));
    if (ret != 0) std::cout << "download_request_entry SV_FTS_DOWN_CONNECT_NUMBERS error !" << std::endl;
    return ret;
}

int file_transfer_service::download_request_leave() {
    std::lock_guard<std::mutex> guard(lock_);
    --running_;
    const int ret = device_->SetStateVariable("down_connect_numbers", std::to_string(running_));
    if (ret != 0) std::cout << "download_request_leave SV_FTS_DOWN_CONNECT_NUMBERS error !" << std::endl;
    return ret;
}

file_transfer_device::file_transfer_device(const std::string& uuid, const std::string& friendly)
    : DeviceHost({kTransferDeviceType, friendly, uuid, kTransferServiceType,
                  "urn:upnp-org:serviceId:tessary-transfer:1", "tessary-transfer", kTransferScpd}),
      service_(this),
      actions_(this) {}

file_transfer_device::~file_transfer_device() {
    // Both stops belong here, while the members still exist. Members die in reverse order,
    // token_lock_ before sweep_, so a sweep still running then would lock a destroyed mutex.
    Stop();
    sweep_.stop();
}

platform::upnp::Result file_transfer_device::SetupServices() {
    sweep_.set_task([this] { remove_expired_tokens(); });
    sweep_.start(10);
    return platform::upnp::kSuccess;
}

platform::upnp::Result file_transfer_device::OnAction(platform::upnp::ActionCall& action) {
    TessaryError error;
    // The error stays local: the caller gets kSuccess even when the handler failed, and only the
    // log tells the difference.
    actions_.do_handle_action(action, error);
    return platform::upnp::kSuccess;
}

std::string file_transfer_device::make_token(const std::string& path) {
    std::lock_guard<std::mutex> guard(token_lock_);
    unsigned char bytes[16];
    // Without random bytes nothing is stored and the token is empty, which search_file on the
    // asking side turns into an empty URL.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 16; ++i) {
        // Two digits per byte, with a hyphen before bytes 4, 6, 8 and 10, give the 8-4-4-4-12
        // groups. A byte 0xA7 becomes "a7".
        if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
        token += kHex[bytes[i] >> 4];
        token += kHex[bytes[i] & 15];
    }
    tokens_.emplace(token, download_token{path, NowSeconds()});
    return token;
}

std::string file_transfer_device::find_token_path(const std::string& token) {
    std::lock_guard<std::mutex> guard(token_lock_);
    auto it = tokens_.find(token);
    // The age is not checked and the entry stays, so a token can be used repeatedly until a sweep
    // removes it.
    return it == tokens_.end() ? std::string() : it->second.path;
}

void file_transfer_device::remove_expired_tokens() {
    std::lock_guard<std::mutex> guard(token_lock_);
    const std::int64_t now = NowSeconds();
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        // A token created at second 1000 survives a sweep at 1599 and goes at 1600. erase returns
        // the next entry, so the iterator is advanced only in the other branch.
        if (now - it->second.created >= kTokenLifetimeS) {
            it = tokens_.erase(it);
        } else {
            ++it;
        }
    }
}

platform::upnp::Result file_transfer_device::OnHttpGet(platform::upnp::HttpGet& request) {
    service_.download_request_entry();
    PEERHOP_INFO(RedactToken(request.Url()));
    const std::string token = request.QueryField("token");
    const std::string path = token.empty() ? std::string() : find_token_path(token);
    LOG4CPLUS_INFO(get_logger(), "收到下载请求 : " << path);
    // Set before ServeFile, so that the callback is in place when the transfer ends and the count
    // taken above is given back.
    request.SetCompletion([this](int result) { on_download_complete(result); });
    return request.ServeFile(path);
}

void file_transfer_device::on_download_complete(int result) {
    service_.download_request_leave();
    std::cout << (result == 0 ? "download request successful completion!" : "download request error!") << std::endl;
}
