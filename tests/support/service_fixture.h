#pragma once
// Starts the stand-in cloud service (service/serve) for a test and talks to its admin
// interface. See service/README.md for the routes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvane_test {

// The seed users the service's own tests use too (tests/support/seed_users.json): "alice"
// (alice@example.com, password "alice-pw") and "bob" (bob@example.com, "bob-pw", staff name
// "鲍勃"), both of domain "corvo".
std::string DefaultSeed();

struct StandInOptions {
    std::string seed_json = DefaultSeed();  // written to a seed file; empty: no seed
    bool admin = true;                     // the test-only admin interface
    bool https = false;                    // HTTPS with a fresh test CA (plain HTTP beside it)
    int token_lifetime = 0;                // seconds; 0 keeps the service default (7200)
    std::vector<std::string> extra_args;   // further arguments of service/serve
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string headers;
    std::string body;
};

// A test CA and a server certificate for 127.0.0.1 and localhost made with openssl.
struct TestCertificates {
    std::string ca_cert;      // PEM file of the CA
    std::string server_cert;  // PEM file of the server certificate
    std::string server_key;   // PEM file of its key
};
// Makes the files in dir (created when missing); common_name names the CA.
// Throws std::runtime_error when openssl fails.
TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::string& common_name = "Corvane Test CA");

// One plain-HTTP request to 127.0.0.1:port (HTTP/1.0, Connection: close).
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::string>& headers = {});

// The first string value of "key" in a compact JSON text (the service's replies); empty when
// absent. Handles the escapes the service writes.
std::string JsonStringMember(const std::string& json, const std::string& key);
// The first integer value of "key"; fallback when absent.
long long JsonIntMember(const std::string& json, const std::string& key, long long fallback = -1);
// A JSON string literal (quotes and escapes) for building request bodies.
std::string JsonQuote(const std::string& text);

class StandInService {
public:
    explicit StandInService(StandInOptions options = StandInOptions());
    // Stops the service (its whole process group) and keeps its logs (see KeepLogs).
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    int port() const { return port_; }            // the API port (HTTPS when https)
    int http_port() const { return http_port_; }  // the plain-HTTP port (== port() without https)
    bool https() const { return https_; }
    std::string host() const { return "127.0.0.1"; }
    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    std::string base_url() const;
    // Server address as the platform-configuration fetch takes it: "//127.0.0.1:<http port>".
    std::string server_address() const;
    // API host as the server-information fetch yields it: "//127.0.0.1:<port>/api".
    std::string api_host() const;
    const std::string& data_dir() const { return data_dir_; }
    // PEM file of the test CA (https only; empty otherwise), and its text.
    const std::string& ca_cert_path() const { return certs_.ca_cert; }
    std::string ca_cert_pem() const;

    // Plain-HTTP calls on the service (admin routes, or any route for checks).
    HttpReply Get(const std::string& target) const;
    HttpReply Post(const std::string& target, const std::string& json_body,
                   const std::vector<std::string>& headers = {}) const;
    // POST to an admin route; returns the reply body. Throws std::runtime_error on a
    // transport failure or a reply whose "code" is not 0.
    std::string Admin(const std::string& route, const std::string& json_body) const;

    // Signs a user in through the API (header "v: 4"); returns the token, empty on refusal.
    std::string Login(const std::string& user, const std::string& password,
                      const std::string& domain = "corvo") const;
    // A token for a user without a password (admin).
    std::string IssueToken(const std::string& user, long long expires_in = -1) const;
    // Moves a token's expiry to now + seconds (0 or less: expired at once).
    void SetTokenExpiry(const std::string& token, long long seconds) const;
    // The user record (JSON object text, with "xid", "cage_home", "share_home", ...).
    std::string UserRecord(const std::string& user) const;
    // Creates an item as `as` at path (folders on the way are made) in the personal or the
    // shared space; returns the new item's xid.
    unsigned long long CreateItem(const std::string& as, const std::string& path,
                                  const std::string& content = std::string(), bool shared = false,
                                  bool folder = false) const;
    // Lifetime (the replies' "expires_in") of the tokens issued from now on.
    void SetTokenLifetime(long long seconds) const;
    // Recorded requests (JSON array text) whose path or API route equals path; all when empty.
    std::string Requests(const std::string& path = std::string()) const;
    void ClearRequests() const;
    // Makes the next `times` requests of an API route answer with status and raw body.
    void InjectFault(const std::string& route, int status, const std::string& body,
                     int times = 1, long long delay_ms = 0) const;

private:
    void Start(const StandInOptions& options);
    void Stop();
    // Copies the service's non-empty logs to <build>/test-logs/stand-in/.
    void KeepLogs() const;

    TempDir dir_;
    std::string data_dir_;
    TestCertificates certs_;
    bool https_ = false;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    int http_port_ = 0;
};

}  // namespace corvane_test
