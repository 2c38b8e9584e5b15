#pragma once
// The UPnP device every Peerhop announces: the "tessary-transfer" service with its evented
// state variables, the DiscoveryFile action, the download-token table and the file serving.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/LanRecords.h"
#include "peerhop/Device/action_handler.h"
#include "peerhop/service_process.h"
#include "platform/upnp/upnp.h"

extern const char kTransferDeviceType[];   // "urn:schemas-upnp-org:device:tessary-transfer:1"
extern const char kTransferServiceType[];  // "urn:schemas-upnp-org:service:tessary-transfer:1"
extern const char kTransferScpd[];         // the service description

// A token's lifetime in seconds.
constexpr std::int64_t kTokenLifetimeS = 600;

struct download_token {
    std::string path;
    std::int64_t created = 0;  // seconds since 1970 (wall clock)
};

class file_transfer_device;

class file_transfer_service {
public:
    explicit file_transfer_service(file_transfer_device* device) : device_(device) {}
    int update_roots(const std::string& text);
    int download_request_entry();
    int download_request_leave();

private:
    file_transfer_device* device_;
    std::mutex lock_;
    std::int32_t running_ = 0;
};

class file_transfer_device : public platform::upnp::DeviceHost {
public:
    file_transfer_device(const std::string& uuid, const std::string& friendly);
    ~file_transfer_device() override;

    // A new 128-bit random token (8-4-4-4-12 lower-case hexadecimal) for the path.
    std::string make_token(const std::string& path);
    // The path of a token; empty when unknown or swept.
    std::string find_token_path(const std::string& token);
    // Drops tokens 600 s old or older (a creation time in the future stays).
    void remove_expired_tokens();
    file_transfer_service& service() { return service_; }

protected:
    platform::upnp::Result SetupServices() override;
    platform::upnp::Result OnAction(platform::upnp::ActionCall& action) override;
    platform::upnp::Result OnHttpGet(platform::upnp::HttpGet& request) override;

private:
    void on_download_complete(int result);

    file_transfer_service service_;
    action_handler actions_;
    std::map<std::string, download_token> tokens_;
    regular_worker sweep_;
    std::mutex token_lock_;
};
