/*
 * Keeps one WebSocket connection to a socket.io server and handles the Engine.IO and socket.io
 * framing on it. Connect starts a thread in Run, which calls RunAttempt for one connection after
 * another and pauses in between until Close sets stopping. Within an attempt, text frames go to
 * OnFrame, whose message frames go on to OnSocketIo, which runs the open listener or dispatches
 * events. Other threads reach a running attempt through sender and interrupt, which stateMutex
 * guards and which are cleared before the attempt's locals end. Listeners sit under listenerMutex
 * and are copied out before they are called.
 */
#include "corvane/PushOperation/SioClient.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/uri.hpp>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/text.h"
#include "corvane/PushOperation/SioPacket.h"
#include "vaultlink/JsonRequest.h"

namespace SioPush {

namespace {

typedef websocketpp::client<websocketpp::config::asio_client> PlainEndpoint;
typedef websocketpp::client<websocketpp::config::asio_tls_client> TlsEndpoint;
namespace ssl = boost::asio::ssl;

const char* const kSocketPath = "/socket.io/?EIO=4&transport=websocket";
// Kept when the open packet gives no positive values of its own; together they allow 25000 + 20000
// = 45000 ms without a ping before the connection is closed.
const long kDefaultPingInterval = 25000;
const long kDefaultPingTimeout = 20000;
// Close joins the network thread, which waits for the peer's answer to the close frame, so a
// larger value lets a silent peer hold up Close for longer.
const long kCloseHandshakeMs = 1000;

// Notes of the protocol layer go to the push-status log; they name packet kinds and sizes,
// never contents.
void Note(const std::string& text) {
    LogTools::WriteZOzadaLog("SioClient: " + text, LogTools::LEVEL_WARN, LOG_TYPE_PUSH_STATUS);
}

websocketpp::lib::shared_ptr<ssl::context> MakeTlsContext(const std::string& ca) {
    auto ctx = websocketpp::lib::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ca.empty()) {
        ctx->set_default_verify_paths(ec);
    } else if (ca.find("-----BEGIN") != std::string::npos) {
        ctx->add_certificate_authority(boost::asio::buffer(ca.data(), ca.size()), ec);
    } else {
        ctx->load_verify_file(ca, ec);
    }
    // Without a usable CA every peer fails verification: nothing here turns it off.
    if (ec) Note("cannot load the trusted CA: " + ec.message());
    return ctx;
}

// State of one connection attempt, used on the network thread only.
struct Attempt {
    websocketpp::connection_hdl hdl;
    bool wsOpen = false;
    bool engineOpen = false;
    bool opened = false;  // the open listener ran
    long pingInterval = kDefaultPingInterval;
    long pingTimeout = kDefaultPingTimeout;
    std::unique_ptr<boost::asio::steady_timer> timer;
};

}  // namespace

struct CSioClient::Impl {
    Options options;

    std::mutex listenerMutex;
    Listener onOpen;
    Listener onFail;
    CloseListener onClose;
    SocketCloseListener onSocketClose;
    // Held by shared_ptr so that On or Off may replace a handler while Dispatch is still running
    // it.
    std::map<std::string, std::shared_ptr<EventHandler>> handlers;
    std::shared_ptr<std::ostream> transportLog;

    // Guards stopping, interrupt, sender and thread. Connect writes url, host and tls before the
    // thread starts, and the thread then reads these three without the lock.
    mutable std::mutex stateMutex;
    std::condition_variable wake;
    bool stopping = false;
    std::function<void()> interrupt;                 // of the running attempt
    std::function<bool(const std::string&)> sender;  // while the namespace is connected
    std::thread thread;
    std::string url;
    std::string host;
    bool tls = false;

    void Run();
    template <class Endpoint>
    bool RunAttempt();
    template <class Endpoint>
    void OnFrame(Endpoint& ep, Attempt& at, const std::string& payload);
    template <class Endpoint>
    void OnSocketIo(Endpoint& ep, Attempt& at, const std::string& text);
    template <class Endpoint>
    void ArmTimer(Endpoint& ep, Attempt& at, long ms, const char* what);
    template <class Endpoint>
    void Shut(Endpoint& ep, Attempt& at, websocketpp::close::status::value code);

    // Returns a copy so that the caller can run the listener without listenerMutex. A listener may
    // then call On or a setter, which take that mutex and would deadlock otherwise.
    template <class F>
    F Copy(const F& f) {
        std::lock_guard<std::mutex> lock(listenerMutex);
        return f;
    }
    void Dispatch(const std::string& name, const Json::Value& args) {
        std::shared_ptr<EventHandler> handler;
        {
            std::lock_guard<std::mutex> lock(listenerMutex);
            auto it = handlers.find(name);
            if (it != handlers.end()) handler = it->second;
        }
        if (handler && *handler) (*handler)(name, args);
    }
};

CSioClient::CSioClient() : CSioClient(Options()) {}

CSioClient::CSioClient(Options options) : m_impl(std::make_shared<Impl>()) {
    m_impl->options = std::move(options);
}

CSioClient::~CSioClient() {
    Close();
    ClearListeners();
}

void CSioClient::SetOpenListener(Listener listener) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->onOpen = std::move(listener);
}

void CSioClient::SetFailListener(Listener listener) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->onFail = std::move(listener);
}

void CSioClient::SetCloseListener(CloseListener listener) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->onClose = std::move(listener);
}

void CSioClient::SetSocketCloseListener(SocketCloseListener listener) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->onSocketClose = std::move(listener);
}

void CSioClient::ClearListeners() {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->onOpen = nullptr;
    m_impl->onFail = nullptr;
    m_impl->onClose = nullptr;
    m_impl->onSocketClose = nullptr;
    m_impl->handlers.clear();
}

void CSioClient::On(const std::string& event, EventHandler handler) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->handlers[event] = std::make_shared<EventHandler>(std::move(handler));
}

void CSioClient::Off(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->handlers.erase(event);
}

void CSioClient::SetTransportLog(std::shared_ptr<std::ostream> log) {
    std::lock_guard<std::mutex> lock(m_impl->listenerMutex);
    m_impl->transportLog = std::move(log);
}

bool CSioClient::SocketUrl(const std::string& address, bool tls_by_default, std::string& url) {
    std::string rest = address;
    bool tls = tls_by_default;
    const std::pair<const char*, bool> schemes[] = {
        {"ws://", false}, {"wss://", true}, {"http://", false}, {"https://", true}, {"//", tls_by_default}};
    for (const auto& s : schemes) {
        const std::size_t n = std::char_traits<char>::length(s.first);
        if (rest.size() >= n && platform::AsciiLower(rest.substr(0, n)) == s.first) {
            rest.erase(0, n);
            tls = s.second;
            break;
        }
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // A :// that is still present means a scheme outside the table.
    if (rest.empty() || rest.find("://") != std::string::npos ||
        std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; })) {
        return false;
    }
    url = std::string(tls ? "wss://" : "ws://") + rest + kSocketPath;
    websocketpp::uri parsed(url);
    return parsed.get_valid() && !parsed.get_host().empty();
}

// Doubles first once per attempt and cuts the result at max. With 5000 and 25000, attempts 0 to 3
// give 5000, 10000, 20000, and 40000 cut to 25000. The loop ends once max is reached, so a high
// attempt number does not keep doubling.
std::chrono::milliseconds CSioClient::ReconnectDelay(unsigned attempt, std::chrono::milliseconds first,
                                                     std::chrono::milliseconds max) {
    std::chrono::milliseconds delay = first;
    for (unsigned i = 0; i < attempt && delay < max; ++i) delay *= 2;
    return std::min(delay, max);
}

bool CSioClient::Connect(const std::string& address) {
    Impl& d = *m_impl;
    std::string url;
    if (!SocketUrl(address, d.options.tls_by_default, url)) {
        Note("unusable push address");
        return false;
    }
    std::lock_guard<std::mutex> lock(d.stateMutex);
    // The thread stays joinable through drops and pauses until Close moves it out, so a client
    // that is waiting to reconnect also refuses a second Connect.
    if (d.thread.joinable()) return false;
    d.url = url;
    websocketpp::uri parsed(url);
    d.host = parsed.get_host();
    d.tls = parsed.get_secure();
    d.stopping = false;
    // The thread shares ownership of Impl, so Impl outlives the client object if Close had to
    // detach the thread.
    std::shared_ptr<Impl> keep = m_impl;
    d.thread = std::thread([keep] { keep->Run(); });
    return true;
}

void CSioClient::Close() {
    Impl& d = *m_impl;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.stopping = true;
        // Only posts work to the network thread, so it can be called with stateMutex held.
        if (d.interrupt) d.interrupt();
        // Moved out so that the join runs without stateMutex, which the thread needs in order to
        // finish, and so that a later Connect finds no joinable thread.
        worker = std::move(d.thread);
    }
    d.wake.notify_all();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // a listener closed its own client; the thread ends by itself
        } else {
            worker.join();
        }
    }
}

bool CSioClient::SocketOpen() const {
    std::lock_guard<std::mutex> lock(m_impl->stateMutex);
    return static_cast<bool>(m_impl->sender);
}

// Builds a frame from 4 (Engine.IO message), 2 (socket.io event) and a JSON array that begins with
// the name. Event message with args ["hi"] gives 42["message","hi"]; null args add nothing, and
// another non-array value becomes one argument.
bool CSioClient::Emit(const std::string& event, const Json::Value& args) {
    Json::Value frame(Json::arrayValue);
    frame.append(event);
    if (args.isArray()) {
        for (const Json::Value& a : args) frame.append(a);
    } else if (!args.isNull()) {
        frame.append(args);
    }
    const std::string text = "42" + JsonHlp::WriteCompact(frame);
    // Held during the send: RunAttempt clears sender under the same mutex, so the endpoint behind
    // it still exists while the call runs.
    std::lock_guard<std::mutex> lock(m_impl->stateMutex);
    return m_impl->sender && m_impl->sender(text);
}

void CSioClient::Impl::Run() {
    unsigned attempt = 0;
    for (;;) {
        const bool opened = tls ? RunAttempt<TlsEndpoint>() : RunAttempt<PlainEndpoint>();
        // The first pause after a connection that had opened is the shortest one again.
        if (opened) attempt = 0;
        std::unique_lock<std::mutex> lock(stateMutex);
        if (stopping) break;
        const std::chrono::milliseconds delay =
            ReconnectDelay(attempt, options.reconnect_delay, options.reconnect_delay_max);
        // The cap keeps the counter from wrapping to 0, which would bring back the short delay.
        if (attempt < 32) ++attempt;
        // Unlocked because reconnect_wait is the caller's code and may call members that take
        // stateMutex.
        lock.unlock();
        const std::chrono::milliseconds wait = options.reconnect_wait ? options.reconnect_wait(delay) : delay;
        Note(FormatStringA("reconnecting in %lld ms", static_cast<long long>(delay.count())));
        lock.lock();
        // The condition is checked before sleeping, so a Close that came while the lock was free
        // ends the loop at once.
        if (wake.wait_for(lock, wait, [this] { return stopping; })) break;
    }
}

// Runs one connection on a new endpoint and returns whether the default namespace was connected.
// The handlers are set first, connect then queues the work, and run carries it out on this thread.
// The close or fail listener is called after the loop has ended; a stop seen before the loop
// returns without calling either.
template <class Endpoint>
bool CSioClient::Impl::RunAttempt() {
    Endpoint ep;
    // Declared after ep so that it is destroyed first: its timer belongs to the endpoint's
    // io_service.
    Attempt at;
    ep.clear_access_channels(websocketpp::log::alevel::all);
    ep.clear_error_channels(websocketpp::log::elevel::all);
    std::shared_ptr<std::ostream> log = Copy(transportLog);
    if (log) {
        // The endpoint keeps a raw pointer; log holds the stream during the attempt even if
        // SetTransportLog replaces it meanwhile.
        ep.get_alog().set_ostream(log.get());
        ep.get_elog().set_ostream(log.get());
        ep.set_access_channels(websocketpp::log::alevel::connect | websocketpp::log::alevel::disconnect |
                               websocketpp::log::alevel::fail);
        ep.set_error_channels(websocketpp::log::elevel::warn | websocketpp::log::elevel::rerror |
                              websocketpp::log::elevel::fatal);
    }
    websocketpp::lib::error_code ec;
    ep.init_asio(ec);
    if (ec) {
        Note("cannot start the network layer: " + ec.message());
        if (Listener fail = Copy(onFail)) fail();
        return false;
    }
    ep.set_open_handshake_timeout(options.handshake_timeout.count());
    ep.set_close_handshake_timeout(kCloseHandshakeMs);
    // Frames are small and answered at once: no waiting for more bytes to send.
    ep.set_tcp_pre_init_handler([&ep](websocketpp::connection_hdl hdl) {
        boost::system::error_code ignored;
        ep.get_con_from_hdl(hdl)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    });
    // A compile-time branch, since the plain endpoint has no TLS handler and its socket handler
    // takes another type.
    if constexpr (std::is_same<Endpoint, TlsEndpoint>::value) {
        const std::string ca = options.ca;
        const std::string name = host;
        ep.set_tls_init_handler([ca](websocketpp::connection_hdl) { return MakeTlsContext(ca); });
        ep.set_socket_init_handler([name](websocketpp::connection_hdl, ssl::stream<boost::asio::ip::tcp::socket>& s) {
            boost::system::error_code ignored;
            s.set_verify_mode(ssl::verify_peer, ignored);
            // Checks that the certificate names the host from the URL; chain verification alone
            // would accept another host's valid certificate.
            s.set_verify_callback(ssl::host_name_verification(name), ignored);
        });
    }
    ep.set_open_handler([this, &ep, &at](websocketpp::connection_hdl hdl) {
        at.hdl = hdl;
        at.wsOpen = true;
        // A server that accepts the WebSocket but sends no open packet is closed after
        // handshake_timeout.
        ArmTimer(ep, at, static_cast<long>(options.handshake_timeout.count()), "no open packet");
    });
    ep.set_message_handler([this, &ep, &at](websocketpp::connection_hdl, typename Endpoint::message_ptr msg) {
        if (msg->get_opcode() != websocketpp::frame::opcode::text) {
            Note(FormatStringA("binary frame ignored (%zu bytes)", msg->get_payload().size()));
            return;
        }
        OnFrame(ep, at, msg->get_payload());
    });
    ep.set_fail_handler([&ep, &at](websocketpp::connection_hdl hdl) {
        if (at.timer) at.timer->cancel();
        auto con = ep.get_con_from_hdl(hdl);
        Note("connection failed: " + (con ? con->get_ec().message() : std::string("unknown")));
    });
    ep.set_close_handler([&at](websocketpp::connection_hdl) {
        // A pending timer counts as work and would keep ep.run() from returning until it expired.
        if (at.timer) at.timer->cancel();
    });

    auto con = ep.get_connection(url, ec);
    if (ec) {
        Note("cannot make a connection: " + ec.message());
        if (Listener fail = Copy(onFail)) fail();
        return false;
    }
    ep.connect(con);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A Close that came before this point found no interrupt to call, so stopping is checked
        // under the same lock that installs it.
        if (stopping) return false;
        // ep and at belong to the network thread, so the action is posted there. An open WebSocket
        // gets a close frame; during the handshake the loop is stopped outright.
        interrupt = [this, &ep, &at] {
            ep.get_io_service().post([this, &ep, &at] {
                if (at.wsOpen) {
                    Shut(ep, at, websocketpp::close::status::going_away);
                } else {
                    ep.stop();
                }
            });
        };
    }
    ep.run();
    bool wasStopping;
    {
        // Both functions capture ep and at, which end with this call, so they are cleared before
        // the listeners run.
        std::lock_guard<std::mutex> lock(stateMutex);
        interrupt = nullptr;
        sender = nullptr;
        wasStopping = stopping;
    }
    if (at.opened) {
        if (SocketCloseListener socketClose = Copy(onSocketClose)) socketClose("");
        // Normal means that Close was called; a close by the server or a ping timeout alone counts
        // as Drop.
        if (CloseListener close = Copy(onClose)) close(wasStopping ? CloseReason::Normal : CloseReason::Drop);
    } else if (Listener fail = Copy(onFail)) {
        fail();
    }
    return at.opened;
}

// Starts the deadline or moves it: a new expiry cancels the pending wait, whose handler then gets
// an error and returns.
template <class Endpoint>
void CSioClient::Impl::ArmTimer(Endpoint& ep, Attempt& at, long ms, const char* what) {
    if (!at.timer) at.timer.reset(new boost::asio::steady_timer(ep.get_io_service()));
    at.timer->expires_after(std::chrono::milliseconds(ms));
    at.timer->async_wait([this, &ep, &at, what](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled or re-armed
        Note(std::string(what) + ", closing the connection");
        Shut(ep, at, websocketpp::close::status::going_away);
    });
}

// Starts the closing handshake; the attempt ends later, when ep.run() returns. A second call while
// closing gets an error and stops the loop at once.
template <class Endpoint>
void CSioClient::Impl::Shut(Endpoint& ep, Attempt& at, websocketpp::close::status::value code) {
    if (at.timer) at.timer->cancel();
    websocketpp::lib::error_code ec;
    ep.close(at.hdl, code, "", ec);
    if (ec) ep.stop();  // not open any more: nothing left to finish
}

template <class Endpoint>
void CSioClient::Impl::OnFrame(Endpoint& ep, Attempt& at, const std::string& payload) {
    websocketpp::lib::error_code ec;
    if (payload.empty()) {
        Note("empty frame ignored");
        return;
    }
    switch (payload[0]) {
        case '0': {  // open
            Json::Value open;
            // After a bad open packet the timer from the open handler keeps running, so the
            // connection still closes if no good one follows.
            if (at.engineOpen || !JsonHlp::ParseStrict(payload.substr(1), open) || !open.isObject()) {
                Note(FormatStringA("unexpected open packet ignored (%zu bytes)", payload.size()));
                return;
            }
            long long interval = 0, timeout = 0;
            if (JsonHlp::GetInt64(open, "pingInterval", interval) && interval > 0) at.pingInterval = static_cast<long>(interval);
            if (JsonHlp::GetInt64(open, "pingTimeout", timeout) && timeout > 0) at.pingTimeout = static_cast<long>(timeout);
            at.engineOpen = true;
            // Replaces the open-packet deadline. Each ping moves it again; other frames do not.
            ArmTimer(ep, at, at.pingInterval + at.pingTimeout, "ping timeout");
            // Message 4 with socket.io type 0 asks for the default namespace; the server's answer
            // reaches OnSocketIo as kConnect.
            ep.send(at.hdl, "40", websocketpp::frame::opcode::text, ec);
            return;
        }
        case '1':  // the server closes
            Shut(ep, at, websocketpp::close::status::normal);
            return;
        case '2':  // ping
            if (!at.engineOpen) return;
            // The text after the 2 is echoed, so 2probe is answered with 3probe.
            ep.send(at.hdl, "3" + payload.substr(1), websocketpp::frame::opcode::text, ec);
            ArmTimer(ep, at, at.pingInterval + at.pingTimeout, "ping timeout");
            return;
        case '3':  // pong, upgrade, noop
        case '5':
        case '6':
            return;
        case '4':
            if (at.engineOpen) {
                OnSocketIo(ep, at, payload.substr(1));
                return;
            }
            break;
        default:
            break;
    }
    Note(FormatStringA("malformed frame ignored (%zu bytes)", payload.size()));
}

template <class Endpoint>
void CSioClient::Impl::OnSocketIo(Endpoint& ep, Attempt& at, const std::string& text) {
    SioPacket packet;
    if (!ParseSioPacket(text, packet)) {
        Note(FormatStringA("malformed socket.io packet ignored (%zu bytes)", text.size()));
        return;
    }
    if (packet.nsp != "/") return;  // only the default namespace is used
    switch (packet.type) {
        case SioPacket::kConnect: {
            if (at.opened) return;
            at.opened = true;
            {
                // Released before the open listener runs, which may call Emit or SocketOpen and so
                // take stateMutex itself.
                std::lock_guard<std::mutex> lock(stateMutex);
                sender = [&ep, &at](const std::string& frame) {
                    websocketpp::lib::error_code ec;
                    ep.send(at.hdl, frame, websocketpp::frame::opcode::text, ec);
                    return !ec;
                };
            }
            if (Listener open = Copy(onOpen)) open();
            return;
        }
        case SioPacket::kDisconnect:
        case SioPacket::kConnectError:
            // Without the namespace nothing arrives: a new connection subscribes again.
            Note(packet.type == SioPacket::kDisconnect ? "namespace closed by the server"
                                                       : "namespace refused by the server");
            {
                // Emit fails from here on, although the close listener runs only once the
                // connection has ended.
                std::lock_guard<std::mutex> lock(stateMutex);
                sender = nullptr;
            }
            Shut(ep, at, websocketpp::close::status::normal);
            return;
        case SioPacket::kEvent: {
            Json::Value frame;
            if (!JsonHlp::ParseStrict(packet.data, frame) || !frame.isArray() || frame.empty() ||
                !frame[0].isString()) {
                Note(FormatStringA("event that is not a JSON array with a name ignored (%zu bytes)",
                                   packet.data.size()));
                return;
            }
            Json::Value args(Json::arrayValue);
            // For 2["message","hi"] the name is message and args is ["hi"]; a name alone gives an
            // empty array.
            for (Json::ArrayIndex i = 1; i < frame.size(); ++i) args.append(frame[i]);
            Dispatch(frame[0].asString(), args);
            return;
        }
        default:
            return;  // acknowledgements and binary packets are not used
    }
}

}  // namespace SioPush
