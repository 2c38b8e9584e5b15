/*
 * Keeps the list of peers on the LAN and picks one that can supply a sync root. upnp_manager
 * starts the engine, then the own device, then the control point, whose callbacks subscribe to
 * matching peers and add them to the list. find_device reads the peers' published roots and
 * download counts to choose one, and device_controller sends it the question. The device list and
 * the manager's own pointers are guarded by locks, since searches and callbacks share them.
 */
#include "peerhop/lan_service/upnp_manager.h"

#include <cstdlib>
#include <iostream>

#include <json/reader.h>

#include "platform/guid.h"

namespace up = platform::upnp;

bool ParseConnectCount(const std::string& text, std::uint32_t& count) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A lone sign or an empty text is refused. At most 10 digits pass, so the value cannot
    // overflow 64 bits before the range check below.
    if (i == text.size() || text.size() - i > 10) return false;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    // A negative number wraps around as in unsigned conversion: "-1" becomes 4294967295, which
    // _find_device then takes for a busy peer. On failure count is left as it was.
    count = negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value)) : static_cast<std::uint32_t>(value);
    return true;
}

void lan_device_manager::add_device(const peer_device& device) {
    std::lock_guard<std::mutex> guard(lock_);
    // emplace keeps an existing entry, so the old one has to go first for a peer that comes back
    // under the same UUID.
    devices_.erase(device->Uuid());
    devices_.emplace(device->Uuid(), device);
}

void lan_device_manager::remove_device(const peer_device& device) {
    std::lock_guard<std::mutex> guard(lock_);
    devices_.erase(device->Uuid());
}

std::size_t lan_device_manager::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return devices_.size();
}

peer_device lan_device_manager::find_device(const std::string& root_xid, std::uint64_t opver) {
    std::lock_guard<std::mutex> guard(lock_);
    return _find_device(root_xid, opver);
}

// The caller holds lock_. Peers are tried in UUID order and the first that fits wins; a peer with
// unusable data is skipped without ending the search.
peer_device lan_device_manager::_find_device(const std::string& root_xid, std::uint64_t opver) {
    for (const auto& entry : devices_) {
        const peer_device& device = entry.second;
        if (!device->HasService(kTransferServiceType)) continue;
        std::string roots;
        int ret = device->GetStateVariable(kTransferServiceType, "roots", roots);
        if (ret != 0) {
            PEERHOP_ERROR("NPT_Result ret = pService->GetStateVariableValue(SV_FTS_ROOTS, stateVal) = " << ret);
            continue;
        }
        std::string numbers;
        ret = device->GetStateVariable(kTransferServiceType, "down_connect_numbers", numbers);
        if (ret != 0) {
            PEERHOP_ERROR("ret = pService->GetStateVariableValue(SV_FTS_DOWN_CONNECT_NUMBERS,numbers) = " << ret);
            // An unreadable count does not rule the peer out: the empty text skips the load check
            // below.
            numbers.clear();
        }
        if (!numbers.empty()) {
            std::uint32_t count = 0;
            if (!ParseConnectCount(numbers, count)) {
                PEERHOP_ERROR("peer " << entry.first << " down_connect_numbers is not a number");
                continue;
            }
            // A peer with 4 running downloads is still taken, one with 5 is not.
            if (count >= 5) continue;
        }
        Json::Value parsed;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(roots.data(), roots.data() + roots.size(), &parsed, &errors)) {
            PEERHOP_ERROR("NPT_Result ret = pService->GetStateVariableValue(SV_FTS_ROOTS, stateVal) stateVal = " << roots);
            continue;
        }
        // The member test comes before the lookup, because operator[] on a non-const value would
        // insert a null member.
        if (!parsed.isObject() || !parsed.isMember(root_xid)) continue;
        const Json::Value& version = parsed[root_xid];
        if (!version.isUInt64()) {
            PEERHOP_ERROR("peer " << entry.first << " roots member is not an unsigned number");
            continue;
        }
        // The peer may be ahead of the wanted version: for opver 7 it fits with 7 or 9, but not
        // with 6.
        if (version.asUInt64() >= opver) return device;
    }
    return nullptr;
}

int device_controller::discovery_file(const std::string& question, std::string& answer, unsigned timeout_s,
                                      peer_device device) {
    std::map<std::string, std::string> out;
    const int ret = cp_.InvokeAction(device, kTransferServiceType, "DiscoveryFile", {{"params", question}},
                                     {"result"}, out, timeout_s);
    if (ret != 0) return ret;
    // A missing "result" is created empty here, so the caller sees it as an empty token. On an
    // error above, answer is not touched.
    answer = out["result"];
    return 0;
}

upnp_manager& the_upnp_manager() {
    // Created on first use and never deleted, so no destructor runs at exit; main calls stop
    // instead.
    static upnp_manager* manager = new upnp_manager();
    return *manager;
}

int upnp_manager::start_engine() {
    up::EngineOptions options;
    // Unset variables leave the engine's own defaults in place. A port text that does not start
    // with a number becomes 0 through atoi.
    if (const char* iface = std::getenv("CORVANE_UPNP_IFACE")) options.iface = iface;
    if (const char* port = std::getenv("CORVANE_UPNP_PORT")) options.port = static_cast<unsigned>(std::atoi(port));
    options.io_timeout_s = 3;
    return engine_.Start(options);
}

int upnp_manager::start_device() {
    platform::Guid guid;
    if (!platform::NewGuid(&guid)) return up::kErrorInternal;
    std::string uuid = platform::GuidToString(guid);
    for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Strips the braces: a text of 38 characters keeps the 36 between them.
    if (!uuid.empty() && uuid.front() == '{') uuid = uuid.substr(1, uuid.size() - 2);
    auto device = std::make_shared<file_transfer_device>(uuid, friendly_name);
    {
        std::lock_guard<std::mutex> guard(lock_);
        device_ = device;
    }
    return device->Start(engine_);
}

int upnp_manager::start_control_point() {
    auto controller = std::make_shared<device_controller>();
    {
        std::lock_guard<std::mutex> guard(lock_);
        controller_ = controller;
        // Needs start_device to have run, as the own UUID comes from device_; without it this
        // process could find itself as a peer.
        if (device_) controller->control_point().IgnoreUuid(device_->Description().uuid);
    }
    // The listener and controller_ are both set before Start, because OnDeviceAdded may be called
    // from then on and drops the peer when there is no controller.
    controller->control_point().SetListener(this);
    return controller->control_point().Start(engine_);
}

void upnp_manager::stop() {
    if (!engine_.Running()) return;
    std::shared_ptr<device_controller> controller;
    std::shared_ptr<file_transfer_device> device;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The pointers are taken out under the lock but stopped outside it. OnDeviceAdded takes
        // the same lock, so a Stop that waited for a running callback would otherwise hang.
        controller.swap(controller_);
        device.swap(device_);
    }
    if (controller) controller->control_point().Stop();
    if (device) device->Stop();
    engine_.Stop();
}

std::shared_ptr<device_controller> upnp_manager::get_device_controller() {
    std::lock_guard<std::mutex> guard(lock_);
    return controller_;
}

std::shared_ptr<file_transfer_device> upnp_manager::get_device() {
    std::lock_guard<std::mutex> guard(lock_);
    return device_;
}

void upnp_manager::OnDeviceAdded(const peer_device& device) {
    if (device->DeviceType() != kTransferDeviceType) return;
    // Only peers with the same friendly name are listed, so friendly_name has to be set before the
    // control point starts.
    if (device->FriendlyName() != friendly_name) return;
    std::cout << "有新的设备加入:" << friendly_name << std::endl;
    if (!device->HasService(kTransferServiceType)) return;
    auto controller = get_device_controller();
    if (!controller) return;
    // Subscribing comes before listing, so a peer whose subscription fails is never offered by
    // find_device.
    if (controller->control_point().Subscribe(device, kTransferServiceType,
                                              {"roots", "down_connect_numbers", "domain_id"}) != 0)
        return;
    PEERHOP_INFO("discover new device");
    list_.add_device(device);
}

void upnp_manager::OnDeviceRemoved(const peer_device& device) {
    if (device->DeviceType() != kTransferDeviceType) return;
    std::cout << "设备被移除" << std::endl;
    // The friendly name is not checked here: erasing a peer that was never listed does nothing.
    list_.remove_device(device);
}
