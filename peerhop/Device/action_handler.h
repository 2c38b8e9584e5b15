#pragma once
// The file-transfer device's action handlers by action name: "DiscoveryFile" asks the own
// Corvane for the file and answers a download token.
#include <functional>
#include <map>
#include <string>

#include "common/TessaryError.h"
#include "platform/upnp/upnp.h"

class file_transfer_device;

class action_handler {
public:
    using handler = std::function<bool(platform::upnp::ActionCall& action, TessaryError& error)>;
    explicit action_handler(file_transfer_device* device);
    // Runs the handler of the action's name; true on every path (failures are logged).
    bool do_handle_action(platform::upnp::ActionCall& action, TessaryError& error);

private:
    bool _discovery_handler(platform::upnp::ActionCall& action, TessaryError& error);

    file_transfer_device* device_;
    std::map<std::string, handler> handlers_;
};
