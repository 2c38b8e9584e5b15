/*
 * Accepts connections on one thread and serves each on a thread of its own: read one request,
 * record it, ask the handler for a Reply, send that as told and close. The constructor returns
 * with the port already listening, so a client may connect at once. The stop flag and the recorded
 * requests are shared under one mutex, and a condition variable lets the destructor cut stalls and
 * pauses short. The destructor joins the threads, so clients should have finished or closed their
 * connections by then.
 */
#pragma once
// A scripted HTTP server on a loopback port for transport tests: every connection's request is
// recorded and answered by a handler that may reply, stall, close or pace its reply. Optional TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

// Lookups take the name in lower case, as ReadRequest stores it. header() gives an empty string
// both for an absent header and for an empty one; has_header() tells them apart.
struct Request {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    bool has_header(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The defaults send raw in one go and then close. A silent close still waits out stall_ms first.
struct Reply {
    std::string raw;          // bytes sent as they are
    int stall_ms = 0;         // wait this long (or until stop) before sending raw
    bool close_silently = false;
    size_t pace_chunk = 0;    // when set: send raw in chunks of this size ...
    int pace_ms = 0;          // ... with this pause between them
};

// Each extra header must bring its own line end, because the blank line that ends the head follows
// directly. Http(200, "{}") announces a Content-Length of 2.
inline Reply Http(int status, const std::string& body, const std::string& contentType = "application/json",
                  const std::string& extraHeaders = "") {
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 502 ? "Bad Gateway" : "Status";
    Reply r;
    r.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    return r;
}

// The reply a test changes between requests while the server's threads read it.
class ReplySlot {
public:
    ReplySlot& operator=(const Reply& reply) {
        std::lock_guard<std::mutex> lock(mu_);
        reply_ = reply;
        return *this;
    }
    // Returns a copy, so a server thread can go on using it while the test assigns the next reply.
    Reply get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return reply_;
    }

private:
    mutable std::mutex mu_;
    Reply reply_;
};

class Server {
public:
    // Called on the connection threads, possibly several at once, so whatever state it shares
    // needs its own guard.
    typedef std::function<Reply(const Request&)> Handler;

    // The TLS context is borrowed: the server does not free it, so the caller must keep it valid
    // while connections are served.
    explicit Server(Handler handler, SSL_CTX* tls = nullptr, const char* address = "127.0.0.1")
        : handler_(std::move(handler)), tls_(tls), address_(address) {
        // TLS writes to a peer that gave up must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
        addr.sin_port = 0;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listen_, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when listen_ is ready and port_ is known.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~Server() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        // The acceptor goes first because it alone adds to workers_; after this join the list can
        // be walked without a lock.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_);
    }

    int port() const { return port_; }
    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://" + address_ + ":" + std::to_string(port_);
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Gives plain and TLS connections the same calls; ssl is null for a plain one. For both, a
    // read result of 0 or less means that no more data can be had.
    struct Conn {
        int fd;
        SSL* ssl;
        long Read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0); }
        bool Write(const char* buf, size_t n) {
            // One send may take only part of the data, so the loop moves on by what was accepted
            // until nothing is left.
            while (n > 0) {
                long w = ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
                if (w <= 0) return false;
                buf += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        }
    };

    bool Stopped() {
        std::lock_guard<std::mutex> lock(mu_);
        return stop_;
    }

    void AcceptLoop() {
        while (!Stopped()) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ even when no client connects; a bare
            // accept would block the destructor's join.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Waits up to ms, or until the server stops; true when the whole time passed.
    bool Wait(int ms) {
        std::unique_lock<std::mutex> lock(mu_);
        // wait_for returns the predicate's value, so a stop gives false here, at once if it came
        // before the call. The mutex is released during the wait, which lets other connections go
        // on.
        return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    }

    // Returns false when the peer closes or fails before the head and the announced body are
    // complete; such a request is neither recorded nor answered.
    bool ReadRequest(Conn& c, Request& req) {
        std::string data;
        char buf[16384];
        size_t headEnd;
        // The search runs over all data so far, since the blank line may be split between two
        // reads.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            long n = c.Read(buf, sizeof(buf));
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        req.head = data.substr(0, headEnd);
        size_t lineEnd = req.head.find("\r\n");
        std::string first = req.head.substr(0, lineEnd);
        // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at
        // 3 and 10, which gives the six characters "/a?b=1".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? req.head.size() : lineEnd + 2;
        while (pos < req.head.size()) {
            size_t e = req.head.find("\r\n", pos);
            // The last header line has no line end, because head was cut just before the blank
            // line.
            if (e == std::string::npos) e = req.head.size();
            std::string line = req.head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                size_t v = line.find_first_not_of(' ', colon + 1);
                // Only the first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
                // A repeated header overwrites the earlier one.
                req.headers[name] = v == std::string::npos ? std::string() : line.substr(v);
            }
            pos = e + 2;
        }
        // A client that sends this header may hold its body back until the interim reply arrives,
        // so the reply must go out before the body is read.
        if (req.header("expect") == "100-continue") c.Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
        // Without the header the empty string converts to 0 and no body is waited for.
        size_t want = static_cast<size_t>(std::strtoull(req.header("content-length").c_str(), nullptr, 10));
        // The last read may have brought body bytes along: with a head of 100 bytes and 150
        // received, 46 of them already belong to the body.
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < want) {
            long n = c.Read(buf, sizeof(buf));
            if (n <= 0) return false;
            req.body.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void Serve(int fd) {
        Conn c{fd, nullptr};
        if (tls_) {
            c.ssl = SSL_new(tls_);
            SSL_set_fd(c.ssl, fd);
            // A failed handshake ends the connection before a request exists, so it leaves no
            // trace in requests().
            if (SSL_accept(c.ssl) <= 0) {
                SSL_free(c.ssl);
                ::close(fd);
                return;
            }
        }
        Request req;
        if (ReadRequest(c, req)) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Recorded before the handler runs, so a test can see the request while its reply
                // is still stalled.
                requests_.push_back(req);
            }
            // Called without mu_, so a handler may itself call requests() or block without holding
            // up other connections.
            Reply reply = handler_(req);
            bool go = reply.stall_ms <= 0 || Wait(reply.stall_ms);
            if (go && !reply.close_silently) {
                if (reply.pace_chunk == 0) {
                    c.Write(reply.raw.data(), reply.raw.size());
                } else {
                    // With 10 bytes and a chunk of 4 this sends 4, 4 and 2, pausing after each. A
                    // stop or a failed write ends the reply early.
                    for (size_t off = 0; off < reply.raw.size() && !Stopped(); off += reply.pace_chunk) {
                        size_t n = std::min(reply.pace_chunk, reply.raw.size() - off);
                        if (!c.Write(reply.raw.data() + off, n)) break;
                        if (reply.pace_ms > 0 && !Wait(reply.pace_ms)) break;
                    }
                }
            }
        }
        if (c.ssl) {
            // Sends the TLS close notice while the socket is still open. SSL_free does not close a
            // descriptor given through SSL_set_fd, so that is done below for both kinds.
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    SSL_CTX* tls_;
    std::string address_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<Request> requests_;
};

// A loopback port on which nothing listens.
inline int ClosedPort() {
    // The socket is bound to a port the system picks but never listens, and closing it frees the
    // port again. Use the number soon, before another socket is given it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Values no log may ever contain.
constexpr const char* kTestPassword = "Pw-h6-secret-7Q2x";
constexpr const char* kTestToken = "tok-h6-secret-91ZK";
constexpr const char* kTestServerKey = "a1d3y0n2x8x5xiobhqokc1312";

}  // namespace http_test
