#pragma once
// A scripted service on a loopback port that answers by URL path: routes set by the test,
// everything else 404. The library's API and block hosts can be pointed at it.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "http_test_server.h"
#include "vaultlink/GLobalData.h"

namespace route_test {

using http_test::Reply;
using http_test::Request;

// A reply of status 200 with a JSON body.
inline Reply Json(const std::string& body) { return http_test::Http(200, body); }

class RouteServer {
public:
    typedef std::function<Reply(const Request&)> Route;

    RouteServer() : server_([this](const Request& r) { return Answer(r); }) {}

    // Answers requests whose path (without the query) is path.
    void Set(const std::string& path, Route route) {
        std::lock_guard<std::mutex> lock(mu_);
        routes_[path] = std::move(route);
    }
    void Set(const std::string& path, const Reply& reply) {
        Set(path, [reply](const Request&) { return reply; });
    }
    // Answers requests whose path begins with prefix (when no exact route matches).
    void SetPrefix(const std::string& prefix, Route route) {
        std::lock_guard<std::mutex> lock(mu_);
        prefixes_[prefix] = std::move(route);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        routes_.clear();
        prefixes_.clear();
        counts_.clear();
    }
    // Requests seen for a path since the last Clear.
    int Count(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

    // "//127.0.0.1:<port>": with the library's plain-HTTP switch, the URLs of this server.
    std::string host() const { return "//127.0.0.1:" + std::to_string(server_.port()); }
    std::string base() const { return server_.base(); }

    // API calls go here over plain HTTP; blocks are fetched and sent under "/block".
    void UseForLibrary() const {
        GLobalData& g = GLobalData::GetInstance();
        g.SetApiAddress(host());
        g.SetBlockHost(host() + "/block");
        g.SetUseHttps(false);
    }

private:
    Reply Answer(const Request& r) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        Route route;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++counts_[path];
            auto it = routes_.find(path);
            if (it != routes_.end()) {
                route = it->second;
            } else {
                for (const auto& p : prefixes_) {
                    if (path.compare(0, p.first.size(), p.first) == 0) route = p.second;
                }
            }
        }
        if (route) return route(r);
        return http_test::Http(404, "{\"code\":1001}");
    }

    std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, Route> prefixes_;
    std::map<std::string, int> counts_;
    http_test::Server server_;  // last: its threads use the members above
};

}  // namespace route_test
