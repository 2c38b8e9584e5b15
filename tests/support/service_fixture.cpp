#include "tests/support/service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/filesystem.hpp>

#include "platform/folders.h"

namespace corvane_test {

// An empty text counts as a failure because Start takes an empty seed_json to mean "no seed": the
// service would come up without the users the tests expect. As this is the default initialiser of
// StandInOptions::seed_json, the exception leaves from building the options, before any process is
// started.
std::string DefaultSeed() {
    const std::string path = std::string(CORVANE_SOURCE_DIR) + "/tests/support/seed_users.json";
    const std::string text = ReadFile(path);
    if (text.empty()) throw std::runtime_error("cannot read " + path);
    return text;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string ServiceDir() { return std::string(CORVANE_SOURCE_DIR) + "/service"; }

// Runs a program with arguments (no shell) and waits; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& argv, const std::string& log_path) {
    // These pointers reach into the strings of argv, so argv must stay unchanged until the fork.
    // The closing null pointer is what ends the list for execv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execv(args[0], args.data());
        // Reached when execv fails. _exit leaves out the exit handlers and stdio flushing of the
        // copied test program, which exit would run a second time in the child.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Loops because send may take just part of the data. False covers a closed connection and, on
// sockets set up by HttpRequest, an expired send time-out.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer show up as an error return; the
        // default SIGPIPE would end the test program.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one line (without "\n") from fd within the deadline; false on EOF or time-out.
bool ReadLine(int fd, std::string& pending, std::string& line, Clock::time_point deadline) {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        // The deadline is a fixed point in time, so retries after a signal or a partial line do
        // not extend the wait. Returning at zero or below also keeps a negative time-out from
        // poll, which would wait without limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Position just after `"key":` in a compact JSON text, or npos.
size_t ValueStart(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    size_t at = json.find(needle);
    return at == std::string::npos ? at : at + needle.size();
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir, const std::string& common_name) {
    // The three names must match the files that make_test_cert writes into dir; nothing here
    // checks that they exist.
    TestCertificates certs{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    // The log lies beside dir, not in it, because dir may not exist until the program has made it.
    if (!RunProgram({ServiceDir() + "/make_test_cert", dir, common_name}, dir + ".log")) {
        throw std::runtime_error("make_test_cert failed, see " + dir + ".log");
    }
    return certs;
}

// Failures to connect, to send or to get a well-formed head all return the default reply with
// status 0, so callers test the status and catch nothing. Start depends on this while it polls a
// service that is not answering yet.
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body, const std::vector<std::string>& headers) {
    HttpReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    // The 30 seconds apply to each blocking socket call, not to the whole exchange; a reply that
    // keeps trickling in may take longer.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return reply;
    }
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: close\r\n";
    // Each entry must be a full "Name: value" line without its line end, which is added here.
    for (const auto& h : headers) request += h + "\r\n";
    // Methods other than GET announce a length even for an empty body ("Content-Length: 0"), so
    // the receiver knows where the request ends.
    if (method != "GET") {
        request += "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    std::string raw;
    if (SendAll(fd, request)) {
        char buf[16384];
        // The end of the connection marks the end of the body, which is why the request asks for
        // HTTP/1.0 and Connection: close. Content-Length is not compared. A receive error or
        // time-out also ends the loop, and what has arrived by then is parsed.
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return reply;
    size_t sp = raw.find(' ');
    // In "HTTP/1.0 200 OK" the first space is at 8, so atoi starts at 9 and stops at the next
    // space with 200.
    reply.status = std::atoi(raw.c_str() + sp + 1);
    // Includes the status line but not the line end of the last header.
    reply.headers = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// Copies characters up to the closing quote and decodes escapes on the way. A value that is not a
// string gives the same empty result as a missing key, so the two cannot be told apart. If the
// text ends before the closing quote, what was decoded so far is returned.
std::string JsonStringMember(const std::string& json, const std::string& key) {
    size_t at = ValueStart(json, key);
    if (at == std::string::npos || at >= json.size() || json[at] != '"') return std::string();
    std::string out;
    for (size_t i = at + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') return out;
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            continue;
        }
        char e = json[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // Here i is at the 'u', so the four hex digits take i + 1 to i + 4. An escape cut
                // short ends the value. Digits that are not hex at all make std::stoul throw.
                if (i + 4 >= json.size()) return out;
                unsigned cp = static_cast<unsigned>(std::stoul(json.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < json.size() && json[i + 1] == '\\' &&
                    json[i + 2] == 'u') {
                    unsigned lo =
                        static_cast<unsigned>(std::stoul(json.substr(i + 3, 4), nullptr, 16));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
                AppendUtf8(out, cp);
                break;
            }
            // Covers the escaped quote, backslash and slash, which stand for themselves.
            default: out += e; break;
        }
    }
    return out;
}

long long JsonIntMember(const std::string& json, const std::string& key, long long fallback) {
    size_t at = ValueStart(json, key);
    if (at == std::string::npos) return fallback;
    const char* start = json.c_str() + at;
    char* end = nullptr;
    long long value = std::strtoll(start, &end, 10);
    // When strtoll consumes nothing, as with a string or null value, the result is the fallback,
    // just as for a missing key.
    return end == start ? fallback : value;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

StandInService::StandInService(StandInOptions options) : dir_("standin") {
    data_dir_ = dir_.sub("data");
    // A constructor that throws gets no destructor call, so the child and the pipe end must be
    // released here. Stop copes with a Start that failed at any step.
    try {
        Start(options);
    } catch (...) {
        Stop();
        throw;
    }
}

// Stopping first means the service has finished writing when its logs are copied. The copy can
// still read the folder, because dir_ is destroyed after this body.
StandInService::~StandInService() {
    Stop();
    KeepLogs();
}

void StandInService::KeepLogs() const {
    // The data folder goes with the fixture; what the service logged stays in the build folder
    // for the suite's final log scan.
    namespace fs = boost::filesystem;
    static std::atomic<int> serial{0};
    const fs::path kept = fs::path(CORVANE_BINARY_DIR) / "test-logs" / "stand-in";
    // Time, process id and a counter together keep the names apart for test programs running side
    // by side and for several fixtures in one program.
    const std::string tag = std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
                            std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::pair<std::string, const char*> logs[] = {{data_dir_ + "/service.log", "service.log"},
                                                         {dir_.sub("serve.stderr"), "serve.stderr"}};
    boost::system::error_code ec;
    for (const auto& log : logs) {
        // file_size reports a missing file through ec and a non-zero value, so both tests are
        // needed to skip absent and empty logs.
        if (fs::file_size(log.first, ec) == 0 || ec) continue;
        fs::create_directories(kept, ec);
        platform::CopyFileBytes(log.first, (kept / (tag + "-" + log.second)).string(), true);
    }
}

// Throws on failure and leaves the clean-up to the constructor. The command line must be complete
// before args is built, as args points into its strings.
void StandInService::Start(const StandInOptions& options) {
    https_ = options.https;
    std::vector<std::string> argv = {"/usr/bin/python3", ServiceDir() + "/serve", "--data",
                                     data_dir_, "--host", "127.0.0.1", "--port", "0"};
    if (!options.seed_json.empty()) {
        WriteFile(dir_.sub("seed.json"), options.seed_json);
        argv.push_back("--seed");
        argv.push_back(dir_.sub("seed.json"));
    }
    if (options.admin) argv.push_back("--admin");
    if (options.https) {
        certs_ = MakeTestCertificates(dir_.sub("certs"));
        argv.insert(argv.end(), {"--https", certs_.server_cert, certs_.server_key, "--http-port", "0"});
    }
    if (options.token_lifetime > 0) {
        argv.push_back("--token-lifetime");
        argv.push_back(std::to_string(options.token_lifetime));
    }
    // Appended last, after the options that the fixture sets itself.
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of other programs this process starts. A stray copy of the
    // write end would hide the EOF that tells the parent its service has died.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string err_path = dir_.sub("serve.stderr");
    pid_t parent = getpid();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Done in both child and parent because either may run first; whichever does, the group
        // exists before Stop signals it.
        setpgid(0, 0);
        // Ends the service if the test program dies without running its destructors. On Linux the
        // signal is tied to the thread that forked, so the thread creating the fixture should
        // outlive it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Covers a parent that died before prctl took effect: no signal would come then, but the
        // parent id has already changed.
        if (getppid() != parent) _exit(1);
        // The duplicate on descriptor 1 does not inherit the close-on-exec flag, so it survives
        // execv while the two original pipe ends are closed.
        dup2(pipe_fds[1], 1);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
    // With the parent's write end closed, an early exit of the service gives EOF, and ReadLine
    // fails at once instead of waiting out the deadline.
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];

    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string pending, line;
    bool ready = false;
    while (!ready && ReadLine(out_fd_, pending, line, deadline)) {
        // The space in the prefix keeps "LISTENING_HTTP " out of the first branch. "LISTENING
        // 40123" sets port_ to 40123; lines that match none of the three forms are skipped.
        if (line.compare(0, 10, "LISTENING ") == 0) port_ = std::atoi(line.c_str() + 10);
        else if (line.compare(0, 15, "LISTENING_HTTP ") == 0) http_port_ = std::atoi(line.c_str() + 15);
        else if (line == "READY") ready = true;
    }
    // The message carries the service's stderr because the temporary folder is gone once the
    // exception has left the constructor.
    if (!ready || port_ <= 0) {
        throw std::runtime_error("stand-in service did not start: " + ReadFile(err_path));
    }
    // Get and Post use http_port_ whatever the scheme, so it must be set before the first poll
    // below. Without HTTPS one listener serves both.
    if (!https_) http_port_ = port_;
    // Ready when it answers.
    while (Get("/platform/config").status != 200) {
        if (Clock::now() > deadline) throw std::runtime_error("stand-in service does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Can be called repeatedly and after a partial Start, since pid_ and out_fd_ return to -1 once
// released. The pid_ > 0 test is essential: a negated 0 or -1 would signal this program's own
// group or process 1.
void StandInService::Stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        bool gone = false;
        while (!gone && Clock::now() < deadline) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            // An error other than EINTR means there is no child left to wait for, so it counts as
            // gone too. A result of 0 means it is still running.
            if (r == pid_ || (r < 0 && errno != EINTR)) gone = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After five seconds without an exit the group is killed, and the blocking waitpid then
        // collects the child so that no zombie remains.
        if (!gone) {
            kill(-pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

std::string StandInService::base_url() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string StandInService::server_address() const {
    return "//127.0.0.1:" + std::to_string(http_port_);
}

std::string StandInService::api_host() const {
    return "//127.0.0.1:" + std::to_string(port_) + "/api";
}

std::string StandInService::ca_cert_pem() const {
    // The path is empty unless Start made certificates, so plain-HTTP fixtures return empty text
    // without reading a file.
    return certs_.ca_cert.empty() ? std::string() : ReadFile(certs_.ca_cert);
}

HttpReply StandInService::Get(const std::string& target) const {
    return HttpRequest(http_port_, "GET", target);
}

HttpReply StandInService::Post(const std::string& target, const std::string& json_body,
                               const std::vector<std::string>& headers) const {
    return HttpRequest(http_port_, "POST", target, json_body, headers);
}

// Looks at "code" in the body, not at the HTTP status. A reply without that member yields the
// fallback -1 and is therefore refused as well.
std::string StandInService::Admin(const std::string& route, const std::string& json_body) const {
    HttpReply reply = Post("/_admin" + route, json_body);
    if (reply.status == 0) throw std::runtime_error("admin call " + route + ": no answer");
    if (JsonIntMember(reply.body, "code") != 0) {
        throw std::runtime_error("admin call " + route + " refused: " + reply.body);
    }
    return reply.body;
}

std::string StandInService::Login(const std::string& user, const std::string& password,
                                  const std::string& domain) const {
    std::string body = "{\"domainIdent\":" + JsonQuote(domain) + ",\"loginTag\":" +
                       JsonQuote(user) + ",\"loginType\":0,\"userPwd\":" + JsonQuote(password) +
                       "}";
    HttpReply reply = Post("/api/v1/account/login", body, {"v: 4"});
    // No answer leaves the body empty, which reads as code -1, so a transport failure returns an
    // empty token just like a refusal.
    return JsonIntMember(reply.body, "code") == 0 ? JsonStringMember(reply.body, "token")
                                                  : std::string();
}

std::string StandInService::IssueToken(const std::string& user, long long expires_in) const {
    std::string body = "{\"user\":" + JsonQuote(user);
    // A negative value leaves the field out and the choice to the service, whereas 0 is sent as a
    // real value.
    if (expires_in >= 0) body += ",\"expires_in\":" + std::to_string(expires_in);
    return JsonStringMember(Admin("/tokens/issue", body + "}"), "token");
}

void StandInService::SetTokenExpiry(const std::string& token, long long seconds) const {
    Admin("/tokens/expiry",
          "{\"token\":" + JsonQuote(token) + ",\"expires_in\":" + std::to_string(seconds) + "}");
}

void StandInService::SetTokenLifetime(long long seconds) const {
    Admin("/tokens/lifetime", "{\"seconds\":" + std::to_string(seconds) + "}");
}

std::string StandInService::UserRecord(const std::string& user) const {
    // Returns the whole reply, so the text holds "code" beside the user's fields.
    return Admin("/users/get", "{\"user\":" + JsonQuote(user) + "}");
}

unsigned long long StandInService::CreateItem(const std::string& as, const std::string& path,
                                              const std::string& content, bool shared,
                                              bool folder) const {
    std::string body = "{\"as\":" + JsonQuote(as) + ",\"path\":" + JsonQuote(path) +
                       ",\"space\":\"" + (shared ? "shared" : "personal") + "\",\"type\":\"" +
                       (folder ? "folder" : "file") + "\",\"content\":" + JsonQuote(content) + "}";
    // A reply without "xid" gives 0, so a test can take 0 as "no item id received".
    return static_cast<unsigned long long>(JsonIntMember(Admin("/items/create", body), "xid", 0));
}

std::string StandInService::Requests(const std::string& path) const {
    std::string target = "/_admin/requests";
    if (!path.empty()) {
        std::string escaped;
        for (unsigned char c : path) {
            // Other bytes are percent-encoded one at a time: a space becomes %20, and a UTF-8
            // character gives one escape per byte. The slash stays readable. The unsigned type
            // keeps the argument of isalnum in its allowed range.
            if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
                escaped += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                escaped += buf;
            }
        }
        target += "?path=" + escaped;
    }
    HttpReply reply = Get(target);
    // The cut drops just the last character, so "data" must be the final member and nothing may
    // follow the brace. For {"code":0,"data":[1]}, 21 characters long, the key is at 10 and the
    // length is 21 - 10 - 7 - 1 = 3, which is "[1]".
    const std::string key = "\"data\":";
    size_t at = reply.body.find(key);
    if (reply.status != 200 || at == std::string::npos) {
        throw std::runtime_error("recorded requests unavailable: " + reply.body);
    }
    // The reply is {"code":0,"data":[...]}: the array runs to the closing brace.
    return reply.body.substr(at + key.size(), reply.body.size() - at - key.size() - 1);
}

void StandInService::ClearRequests() const { Admin("/requests/clear", "{}"); }

void StandInService::InjectFault(const std::string& route, int status, const std::string& body,
                                 int times, long long delay_ms) const {
    // The body travels as a JSON string, so it may be any text, including a reply that is not
    // valid JSON.
    Admin("/faults", "{\"path\":" + JsonQuote(route) + ",\"status\":" + std::to_string(status) +
                         ",\"body\":" + JsonQuote(body) + ",\"times\":" + std::to_string(times) +
                         ",\"delay_ms\":" + std::to_string(delay_ms) + "}");
}

}  // namespace corvane_test
