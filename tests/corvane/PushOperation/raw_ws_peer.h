/*
 * Runs a websocketpp server on a thread of its own while the test scripts it from outside.
 * Handlers on the server thread record connections and incoming messages and give the default
 * replies; the test reads these records and pushes frames or a close to the latest connection. The
 * mutex guards the connection handle and the message list, and the counters are atomic, so both
 * threads may use them at any time.
 */
#pragma once
// A bare WebSocket server on a loopback port that plays an Engine.IO 4 / socket.io 5 server as
// far as a test scripts it: it sends the open packet and answers the namespace connect by
// default, and otherwise sends whatever frames the test gives it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace corvane_test {

// Polls pred every 5 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock, so one that already holds succeeds without
    // sleeping, even with a zero timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct RawWsPeerOptions {
    bool send_open = true;       // the Engine.IO open packet on every connection
    bool answer_connect = true;  // "40" is answered with "40{...}"
    // Only announced to the client; the server sends no pings by itself, so a test that wants one
    // uses Send.
    long ping_interval = 25000;  // announced in the open packet
    long ping_timeout = 20000;
};

// A loopback port on which nothing listens (free when asked).
inline int UnusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one and getsockname reads it back.
    // The socket never listens.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class RawWsPeer {
public:
    typedef RawWsPeerOptions Options;
    typedef websocketpp::server<websocketpp::config::asio> Server;

    // Handlers are set before listening and the thread starts last, so no event can arrive without
    // its handler and port_ is already fixed.
    explicit RawWsPeer(Options options = Options()) : options_(options) {
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.init_asio();
        server_.set_reuse_addr(true);
        server_.set_max_message_size(64 * 1024 * 1024);
        server_.set_open_handler([this](websocketpp::connection_hdl hdl) {
            {
                // The lock ends with this block because Send takes the same mutex and would
                // otherwise deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                hdl_ = hdl;
                ++opened_;
            }
            if (options_.send_open) {
                Send("0{\"sid\":\"raw" + std::to_string(opened_.load()) +
                     "\",\"upgrades\":[],\"pingInterval\":" + std::to_string(options_.ping_interval) +
                     ",\"pingTimeout\":" + std::to_string(options_.ping_timeout) + ",\"maxPayload\":1000000}");
            }
        });
        server_.set_close_handler([this](websocketpp::connection_hdl) { ++closed_; });
        server_.set_message_handler([this](websocketpp::connection_hdl, Server::message_ptr msg) {
            const std::string text = msg->get_payload();
            {
                // Recorded before the reply goes out, so a test that sees the reply's effect also
                // finds the message in Received.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(text);
            }
            // Only the bare "40" is answered; a connect with a namespace or payload is left to the
            // test.
            if (text == "40" && options_.answer_connect) Send("40{\"sid\":\"nsp\"}");
        });
        server_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        server_.start_accept();
        websocketpp::lib::asio::error_code ec;
        port_ = server_.get_local_endpoint(ec).port();
        thread_ = std::thread([this] { server_.run(); });
    }
    ~RawWsPeer() {
        // The acceptor belongs to the server's thread: stop it there.
        server_.get_io_service().post([this] {
            websocketpp::lib::error_code ec;
            server_.stop_listening(ec);
            server_.stop();
        });
        // The posted stop makes run() return, and after the join no handler can touch members
        // being destroyed.
        thread_.join();
    }
    RawWsPeer(const RawWsPeer&) = delete;
    RawWsPeer& operator=(const RawWsPeer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    // To the latest connection.
    bool Send(const std::string& text, websocketpp::frame::opcode::value op = websocketpp::frame::opcode::text) {
        websocketpp::connection_hdl hdl;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hdl = hdl_;
        }
        websocketpp::lib::error_code ec;
        // With no connection yet, or a closed one, this sets ec and Send returns false. True means
        // the frame was queued, not that it arrived.
        server_.send(hdl, text, op, ec);
        return !ec;
    }
    void CloseClient(websocketpp::close::status::value code = websocketpp::close::status::normal) {
        websocketpp::connection_hdl hdl;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hdl = hdl_;
        }
        websocketpp::lib::error_code ec;
        server_.close(hdl, code, "", ec);
    }

    std::vector<std::string> Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int Count(const std::string& frame) const {
        int n = 0;
        // Whole frames are compared, so counting "2" does not include "2probe".
        for (const std::string& r : Received()) n += r == frame ? 1 : 0;
        return n;
    }
    int Opened() const { return opened_.load(); }
    int Closed() const { return closed_.load(); }

private:
    Options options_;
    Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    // A weak handle: it does not keep a closed connection alive.
    websocketpp::connection_hdl hdl_;
    std::vector<std::string> received_;
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
};

}  // namespace corvane_test
