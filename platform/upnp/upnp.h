#pragma once
// UPnP device host and control point on GUPnP/GSSDP. One Engine runs GLib's main loop on a
// thread of its own and owns the network context (SSDP socket, HTTP server and client); the
// device host and the control point run inside it. Operations return result codes: 0 success,
// negative failure, each with a symbolic text (ResultText).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace upnp {

using Result = int;
constexpr Result kSuccess = 0;
constexpr Result kFailure = -1;
constexpr Result kErrorOutOfMemory = -20000;
constexpr Result kErrorInternal = -20002;
constexpr Result kErrorInvalidParameters = -20003;
constexpr Result kErrorInvalidState = -20004;
constexpr Result kErrorNoSuchItem = -20012;
constexpr Result kErrorTimeout = -20014;
constexpr Result kErrorConnectionRefused = -20030;
constexpr Result kErrorHttp = -20040;
constexpr Result kErrorBind = -20050;

// "SUCCESS", "FAILURE", "NPT_ERROR_TIMEOUT", ...; "UNKNOWN" for a code without a name.
const char* ResultText(Result result);

class Engine;

// One incoming SOAP action, handed to the device host on a worker thread.
class ActionCall {
public:
    ActionCall(std::string name, std::map<std::string, std::string> in)
        : name_(std::move(name)), in_(std::move(in)) {}
    const std::string& Name() const { return name_; }
    // kErrorNoSuchItem when the request did not carry the argument.
    Result GetArgument(const std::string& name, std::string& value) const;
    // Sets an out-argument; kErrorInvalidParameters for an argument the action does not declare.
    Result SetArgument(const std::string& name, const std::string& value);
    void DeclareOut(const std::string& name) { declared_out_.push_back(name); }
    const std::map<std::string, std::string>& Out() const { return out_; }

private:
    std::string name_;
    std::map<std::string, std::string> in_;
    std::map<std::string, std::string> out_;
    std::vector<std::string> declared_out_;
};

// One GET or HEAD request that is not for a description document.
class HttpGet {
public:
    virtual ~HttpGet() = default;
    // The request's full URL (scheme, host, port, path, query).
    virtual std::string Url() const = 0;
    // The decoded value of a query field; empty when absent.
    virtual std::string QueryField(const std::string& name) const = 0;
    // Answers with the file's contents (regular files only, symbolic links not followed);
    // kErrorNoSuchItem (answered "404 Not Found") when the path is empty or cannot be opened.
    virtual Result ServeFile(const std::string& path) = 0;
    // Called once after the response went out: 0 when it was written whole, negative otherwise.
    virtual void SetCompletion(std::function<void(int)> done) = 0;
};

// What the engine is started with.
struct EngineOptions {
    std::string iface;        // network interface (its IPv4 address); empty: the first one up but loopback
    unsigned port = 0;        // HTTP port; 0: a free one
    unsigned io_timeout_s = 3;  // connect, each read or write of the HTTP client
};

// The GLib main loop thread and the network context.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Result Start(const EngineOptions& options);
    void Stop();
    bool Running() const { return running_; }
    unsigned Port() const { return port_; }
    // The host address the HTTP server is reachable at.
    std::string HostAddress() const { return host_; }

    // Runs fn on the loop thread and waits for it (at once when called there). False when the
    // loop does not run.
    bool Run(const std::function<void()>& fn);
    // Queues fn on the loop thread without waiting.
    bool Post(std::function<void()> fn);
    bool OnLoopThread() const;

    void* Context() const { return context_; }  // GUPnPContext*

private:
    void Loop(EngineOptions options, std::promise<Result>* started);

    std::thread thread_;
    std::atomic<bool> running_{false};
    void* main_context_ = nullptr;  // GMainContext*
    void* loop_ = nullptr;          // GMainLoop*
    void* context_ = nullptr;       // GUPnPContext*
    unsigned port_ = 0;
    std::string host_;
};

// The description of a hosted root device with one service.
struct DeviceDescription {
    std::string device_type;
    std::string friendly_name;
    std::string uuid;           // without "uuid:"
    std::string service_type;
    std::string service_id;
    std::string service_name;   // the service's URL paths derive from it
    std::string scpd_xml;       // the service description
};

// A hosted device. Subclasses answer actions and GET requests.
class DeviceHost {
public:
    explicit DeviceHost(DeviceDescription description);
    virtual ~DeviceHost();
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Publishes the device on the engine; SetupServices runs first.
    Result Start(Engine& engine);
    // Says goodbye and withdraws the device; waits for running actions.
    void Stop();
    const DeviceDescription& Description() const { return description_; }
    // Sets an evented state variable; subscribers get the change.
    Result SetStateVariable(const std::string& name, const std::string& value);
    Result GetStateVariable(const std::string& name, std::string& value);

protected:
    virtual Result SetupServices() { return kSuccess; }
    // On a worker thread of its own; the action's outputs are what it set.
    virtual Result OnAction(ActionCall& action) = 0;
    // On the loop thread; must not block.
    virtual Result OnHttpGet(HttpGet& request) = 0;

private:
    struct Impl;
    friend struct Impl;
    DeviceDescription description_;
    std::unique_ptr<Impl> impl_;
};

// A device found by the control point. Its state-variable copies follow the device's events.
class RemoteDevice {
public:
    RemoteDevice(Engine* engine, void* proxy, std::string udn, std::string device_type,
                 std::string friendly_name, std::string location);
    ~RemoteDevice();
    const std::string& Uuid() const { return uuid_; }
    const std::string& DeviceType() const { return device_type_; }
    const std::string& FriendlyName() const { return friendly_name_; }
    // The description's location as the device was announced (scheme://host:port/path).
    const std::string& Location() const { return location_; }
    bool HasService(const std::string& service_type) const;
    // kErrorNoSuchItem when the variable is not known for that service.
    Result GetStateVariable(const std::string& service_type, const std::string& name,
                            std::string& value) const;
    void SetStateVariable(const std::string& service_type, const std::string& name, const std::string& value);
    void* Proxy() const { return proxy_; }  // GUPnPDeviceProxy*
    void AddService(const std::string& service_type, const std::vector<std::string>& variables);
    void CopyStateFrom(const RemoteDevice& other);

private:
    Engine* engine_;
    void* proxy_;
    std::string uuid_, device_type_, friendly_name_, location_;
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, std::string>> services_;
    std::vector<std::string> service_types_;
};

class ControlPointListener {
public:
    virtual ~ControlPointListener() = default;
    // On the loop thread.
    virtual void OnDeviceAdded(const std::shared_ptr<RemoteDevice>& device) = 0;
    virtual void OnDeviceRemoved(const std::shared_ptr<RemoteDevice>& device) = 0;
};

class ControlPoint {
public:
    // The search is sent at the start and repeated this often, each with this MX.
    static constexpr unsigned kSearchIntervalSeconds = 50;
    static constexpr unsigned kSearchMx = 5;

    explicit ControlPoint(std::string search_target, unsigned search_interval_s = kSearchIntervalSeconds);
    ~ControlPoint();
    ControlPoint(const ControlPoint&) = delete;
    ControlPoint& operator=(const ControlPoint&) = delete;

    void SetListener(ControlPointListener* listener) { listener_ = listener; }
    // Devices with this UUID (the own ones) are never reported.
    void IgnoreUuid(const std::string& uuid);
    Result Start(Engine& engine);
    void Stop();
    // Subscribes to a service's events, keeping the variables' copies in the device; on the loop
    // thread (from OnDeviceAdded). kErrorNoSuchItem when the device has no such service.
    Result Subscribe(const std::shared_ptr<RemoteDevice>& device, const std::string& service_type,
                     const std::vector<std::string>& variables);
    // A synchronous action call from any thread but the loop's. Every name in out_names must be
    // in the answer (kFailure otherwise, as for a SOAP fault); kErrorTimeout when the answer did
    // not come in time; kErrorInvalidState when the control point does not run.
    Result InvokeAction(const std::shared_ptr<RemoteDevice>& device, const std::string& service_type,
                        const std::string& action, const std::vector<std::pair<std::string, std::string>>& in,
                        const std::vector<std::string>& out_names, std::map<std::string, std::string>& out,
                        unsigned timeout_s);

private:
    struct Impl;
    friend struct Impl;
    std::string target_;
    unsigned search_interval_s_;
    ControlPointListener* listener_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

}  // namespace upnp
}  // namespace platform
