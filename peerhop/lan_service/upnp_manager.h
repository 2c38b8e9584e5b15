#pragma once
// Peerhop's UPnP side: the engine, the own file-transfer device, the control point and the list
// of peer devices of the same group, with the rule that picks the peer to ask for a file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "peerhop/Device/file_transfer_device.h"
#include "platform/upnp/upnp.h"

using peer_device = std::shared_ptr<platform::upnp::RemoteDevice>;

// Peers by UUID.
class lan_device_manager {
public:
    void add_device(const peer_device& device);
    void remove_device(const peer_device& device);
    // The first peer (ascending UUID) serving fewer than 5 downloads whose "roots" holds root_xid
    // at an operation version of at least opver; null when none qualifies.
    peer_device find_device(const std::string& root_xid, std::uint64_t opver);
    std::size_t size();

private:
    peer_device _find_device(const std::string& root_xid, std::uint64_t opver);

    std::mutex lock_;
    std::map<std::string, peer_device> devices_;
};

// Reads "down_connect_numbers" as a 32-bit unsigned count (a leading "+" or "-" accepted, a
// negative value wraps); false when the text is not a number.
bool ParseConnectCount(const std::string& text, std::uint32_t& count);

class device_controller {
public:
    device_controller() : cp_("upnp:rootdevice") {}
    platform::upnp::ControlPoint& control_point() { return cp_; }
    // Asks a peer for a file: the action "DiscoveryFile" with "params" = question, "result" into
    // answer. The kit's result code.
    int discovery_file(const std::string& question, std::string& answer, unsigned timeout_s, peer_device device);

private:
    platform::upnp::ControlPoint cp_;
};

class upnp_manager : public platform::upnp::ControlPointListener {
public:
    ~upnp_manager() override { stop(); }
    // The engine on the interface and HTTP port of CORVANE_UPNP_IFACE / CORVANE_UPNP_PORT.
    int start_engine();
    int start_device();
    int start_control_point();
    void stop();
    std::shared_ptr<device_controller> get_device_controller();
    std::shared_ptr<file_transfer_device> get_device();
    lan_device_manager& devices() { return list_; }

    void OnDeviceAdded(const peer_device& device) override;
    void OnDeviceRemoved(const peer_device& device) override;

    std::string friendly_name;

private:
    platform::upnp::Engine engine_;
    std::mutex lock_;  // device_, controller_
    std::shared_ptr<file_transfer_device> device_;
    std::shared_ptr<device_controller> controller_;
    lan_device_manager list_;
};

upnp_manager& the_upnp_manager();
