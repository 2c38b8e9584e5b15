#pragma once
// A stand-in service shared by the tests of one program, with the library pointed at it,
// alice signed in, and helpers that act on the item tree through the admin interface.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/service_fixture.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace corvane_test {

inline Json::Value ParseReply(const std::string& text) {
    Json::Value value;
    if (!JsonHlp::ParseStrict(text, value)) throw std::runtime_error("not JSON: " + text);
    return value;
}

class TreeService {
public:
    TreeService() : service_(new StandInService()) {
        GLobalData& global = GLobalData::GetInstance();
        global.Reset();
        global.SetUseHttps(false);
        global.SetApiAddress(service_->api_host());
        CUserContext& session = CUserContext::GetInstance();
        session.setLoginInfo("corvo", "alice", "alice-pw", 0);
        std::string message;
        if (session.Login(service_->api_host(), false, message) != Err_None) {
            throw std::runtime_error("alice cannot sign in");
        }
        Json::Value users = ParseReply(service_->Get("/_admin/users").body)["data"];
        for (const Json::Value& u : users) {
            if (u["user_name"].asString() == "alice") {
                alice_xid = u["xid"].asUInt64();
                cage_home = u["cage_home"].asUInt64();
                share_home = u["share_home"].asUInt64();
            }
            if (u["user_name"].asString() == "bob") bob_xid = u["xid"].asUInt64();
        }
    }
    ~TreeService() {
        CUserContext::GetInstance().Clear();
        GLobalData::GetInstance().Reset();
    }

    StandInService& service() { return *service_; }
    std::string token() const { return CUserContext::GetInstance().getToken(); }

    // The "data" of an admin call.
    Json::Value Admin(const std::string& route, const Json::Value& body) {
        return ParseReply(service_->Admin(route, JsonHlp::WriteCompact(body)))["data"];
    }
    Json::Value AdminGet(const std::string& target) {
        return ParseReply(service_->Get("/_admin" + target).body)["data"];
    }
    // Creates an item (and missing folders) at a path of a space; returns its record.
    Json::Value Make(const std::string& path, bool folder = true, bool shared = false,
                     const std::string& who = "alice") {
        Json::Value body;
        body["as"] = who;
        body["path"] = path;
        body["space"] = shared ? "shared" : "personal";
        body["type"] = folder ? "folder" : "file";
        return Admin("/items/create", body);
    }
    std::uint64_t MakeXid(const std::string& path, bool folder = true, bool shared = false) {
        return Make(path, folder, shared)["xid"].asUInt64();
    }
    // count files (or folders) named prefix0.. under a folder; their xids in creation order.
    std::vector<std::uint64_t> Bulk(std::uint64_t parent, int count, bool folders = false,
                                    const std::string& prefix = "f") {
        Json::Value body;
        body["as"] = "alice";
        body["parent_xid"] = Json::UInt64(parent);
        body["type"] = folders ? "folder" : "file";
        body["count"] = count;
        body["prefix"] = prefix;
        std::vector<std::uint64_t> xids;
        const Json::Value made = Admin("/items/bulk", body);
        for (const Json::Value& x : made["xids"]) xids.push_back(x.asUInt64());
        return xids;
    }
    Json::Value Item(std::uint64_t xid) { return AdminGet("/items/" + std::to_string(xid)); }
    std::int64_t OpVersion() { return AdminGet("/ping")["op_version"].asInt64(); }
    void SetRole(const std::string& user, std::uint64_t xid, std::uint64_t role) {
        Json::Value body;
        body["user"] = user;
        body["xid"] = Json::UInt64(xid);
        body["role"] = Json::UInt64(role);
        Admin("/items/role", body);
    }
    // An admin change acting as who from another device: route "/items/rename" etc.
    Json::Value Act(const std::string& route, std::uint64_t xid, Json::Value body = Json::Value(),
                    const std::string& who = "alice") {
        if (body.isNull()) body = Json::Value(Json::objectValue);
        body["as"] = who;
        body["xid"] = Json::UInt64(xid);
        body["device"] = "device-2";
        return Admin(route, body);
    }
    // The next request of an API route waits ms milliseconds before it is served.
    void DelayNext(const std::string& route, long long ms) {
        Json::Value body;
        body["path"] = route;
        body["delay_ms"] = Json::Int64(ms);
        Admin("/faults", body);
    }
    void ClearFaults() { Admin("/faults/clear", Json::Value(Json::objectValue)); }
    // Recorded requests of an API route.
    Json::Value Requests(const std::string& route) {
        return ParseReply(service_->Requests(route));
    }
    // The body of the last recorded request of a route.
    Json::Value LastBody(const std::string& route) {
        Json::Value all = Requests(route);
        if (all.empty()) return Json::Value();
        return ParseReply(all[all.size() - 1]["body"].asString());
    }

    std::uint64_t alice_xid = 0;
    std::uint64_t bob_xid = 0;
    std::uint64_t cage_home = 0;
    std::uint64_t share_home = 0;

private:
    std::unique_ptr<StandInService> service_;
};

// A suite whose cases share one TreeService; each case starts with the library's API host on it.
class TreeServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new TreeService(); }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override { GLobalData::GetInstance().SetApiAddress(tree->service().api_host()); }

    static inline TreeService* tree = nullptr;
};

// base followed by a number not used before in this program.
inline std::string Unique(const std::string& base) {
    static int n = 0;
    return base + std::to_string(++n);
}

// Role masks of the shared space.
constexpr std::uint64_t kViewer = 0x11;
constexpr std::uint64_t kEditor = 0x111;
constexpr std::uint64_t kOwner = 0x11111111;

}  // namespace corvane_test
