#pragma once
// A socket.io client (Engine.IO 4, socket.io 5) over WebSocket, ws or wss, default namespace
// only. One network thread runs the connection and every listener; a lost or failed
// connection is opened again after 5 s, then 10 s, 20 s and 25 s from then on, without limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <json/value.h>

namespace SioPush {

class CSioClient {
public:
    enum class CloseReason { Normal, Drop };

    struct Options {
        // Trusted CA for wss: PEM text or the path of a PEM file; empty: the system store.
        std::string ca;
        // Addresses without a scheme ("//host:port", "host:port") use wss when true.
        bool tls_by_default = false;
        std::chrono::milliseconds reconnect_delay{5000};
        std::chrono::milliseconds reconnect_delay_max{25000};
        // Time for the TCP, TLS and WebSocket handshakes of one attempt.
        std::chrono::milliseconds handshake_timeout{5000};
        // Called with each reconnection delay before it is waited; returns the time actually
        // waited. Empty: the delay itself.
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> reconnect_wait;
    };

    typedef std::function<void()> Listener;
    typedef std::function<void(CloseReason)> CloseListener;
    typedef std::function<void(const std::string& nsp)> SocketCloseListener;
    // Event name and the arguments after it (a JSON array).
    typedef std::function<void(const std::string& name, const Json::Value& args)> EventHandler;

    CSioClient();
    explicit CSioClient(Options options);
    // Closes the connection and waits for the network thread: no listener runs afterwards.
    // Must not be called from a listener.
    ~CSioClient();
    CSioClient(const CSioClient&) = delete;
    CSioClient& operator=(const CSioClient&) = delete;

    // Listeners, set before Connect. open: the default namespace is connected; fail: an
    // attempt ended before that; close: an open connection ended; socket close: the default
    // namespace ("") was closed (always before the close listener).
    void SetOpenListener(Listener listener);
    void SetFailListener(Listener listener);
    void SetCloseListener(CloseListener listener);
    void SetSocketCloseListener(SocketCloseListener listener);
    void ClearListeners();

    // Handler of one event name, replacing an earlier one; may be called at any time.
    void On(const std::string& event, EventHandler handler);
    void Off(const std::string& event);

    // The WebSocket layer's access and error logs (connects, closes, failures; never frame
    // contents). Null: no transport log. Takes effect from the next attempt on.
    void SetTransportLog(std::shared_ptr<std::ostream> log);

    // Starts connecting to address + "/socket.io/?EIO=4&transport=websocket" on the network
    // thread and returns at once. Addresses: ws://, wss://, http:// (ws), https:// (wss), or
    // without a scheme. False when the address is unusable or a connection is running.
    bool Connect(const std::string& address);
    // Ends the connection (and any wait for a reconnection) and joins the network thread.
    void Close();

    // True while the default namespace is connected.
    bool SocketOpen() const;
    // Sends an event with the elements of args (a JSON array) as its arguments, without an
    // acknowledgement. False when the namespace is not connected.
    bool Emit(const std::string& event, const Json::Value& args);

    // The WebSocket URL an address leads to; false for an unusable address.
    static bool SocketUrl(const std::string& address, bool tls_by_default, std::string& url);
    // Delay before reconnection attempt n (0 = the first after a loss or failure).
    static std::chrono::milliseconds ReconnectDelay(unsigned attempt, std::chrono::milliseconds first,
                                                    std::chrono::milliseconds max);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace SioPush
