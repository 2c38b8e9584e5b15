// socket.io packet parsing, the URL an address leads to, and the reconnection delays.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/PushOperation/SioClient.h"
#include "corvane/PushOperation/SioPacket.h"

namespace {

using SioPush::CSioClient;
using SioPush::ParseSioPacket;
using SioPush::SioPacket;

// Each text is read from left to right: one type digit, for type 5 an attachment count closed by
// '-', an optional namespace that starts with '/' and ends at a comma or the end of the text,
// optional ack digits, then the data as it stands. So "212[\"a\"]" is type 2 with ack id 12, and
// "2/admin,7[\"a\"]" has ack id 7 in "/admin".
TEST(SioPacket, ParsesTypeNamespaceAckAndData) {
    struct Case {
        const char* text;
        int type;
        const char* nsp;
        bool hasAck;
        unsigned long long ack;
        const char* data;
    } cases[] = {
        {"0", 0, "/", false, 0, ""},
        {"0{\"sid\":\"a\"}", 0, "/", false, 0, "{\"sid\":\"a\"}"},
        {"1", 1, "/", false, 0, ""},
        {"2[\"message\",\"x\"]", 2, "/", false, 0, "[\"message\",\"x\"]"},
        {"212[\"a\"]", 2, "/", true, 12, "[\"a\"]"},
        {"2/admin,[\"a\"]", 2, "/admin", false, 0, "[\"a\"]"},
        {"2/admin,7[\"a\"]", 2, "/admin", true, 7, "[\"a\"]"},
        {"2/admin", 2, "/admin", false, 0, ""},
        {"3[1]", 3, "/", false, 0, "[1]"},
        {"4{\"message\":\"no\"}", 4, "/", false, 0, "{\"message\":\"no\"}"},
        {"51-[\"a\",{\"_placeholder\":true,\"num\":0}]", 5, "/", false, 0,
         "[\"a\",{\"_placeholder\":true,\"num\":0}]"},
        {"2not json", 2, "/", false, 0, "not json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SioPacket p;
        // Parsing checks the framing but not the data: "2not json" is accepted and its tail handed
        // on unchanged.
        ASSERT_TRUE(ParseSioPacket(c.text, p));
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.nsp, c.nsp);
        EXPECT_EQ(p.hasAck, c.hasAck);
        EXPECT_EQ(p.ackId, c.ack);
        EXPECT_EQ(p.data, c.data);
    }
    // The refused texts: nothing at all, a type digit out of range, no digit, type 5 without its
    // count or with a count that is no number, and an ack id too large for 64 bits.
    for (const char* bad : {"", "7", "x", "-1", "5[\"a\"]", "5x-[]", "299999999999999999999[1]"}) {
        SCOPED_TRACE(bad);
        SioPacket p;
        EXPECT_FALSE(ParseSioPacket(bad, p));
    }
}

// The default counts only for an address without a scheme. "http" gives ws even when TLS is the
// default, and "HTTPS" gives wss in any letter case. A trailing slash is not doubled, while a base
// path stays in front of "/socket.io/".
TEST(SioClientAddress, AddsTheSocketPathAndPicksTheScheme) {
    struct Case {
        const char* address;
        bool tlsDefault;
        const char* url;  // nullptr: refused
    } cases[] = {
        {"//127.0.0.1:8080", false, "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
        {"//127.0.0.1:8080", true, "wss://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
        {"127.0.0.1:8080/", false, "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
        {"http://push.example.com", true, "ws://push.example.com/socket.io/?EIO=4&transport=websocket"},
        {"HTTPS://push.example.com:443", false,
         "wss://push.example.com:443/socket.io/?EIO=4&transport=websocket"},
        {"ws://h:1/base", true, "ws://h:1/base/socket.io/?EIO=4&transport=websocket"},
        {"wss://[::1]:9000", false, "wss://[::1]:9000/socket.io/?EIO=4&transport=websocket"},
        {"", false, nullptr},
        {"//", false, nullptr},
        {"ftp://h:1", false, nullptr},
        {"//h :1", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string url;
        const bool ok = CSioClient::SocketUrl(c.address, c.tlsDefault, url);
        ASSERT_EQ(ok, c.url != nullptr);
        if (c.url) {
            EXPECT_EQ(url, c.url);
        }
    }
}

TEST(SioClientReconnect, DelaysDoubleFromFiveToTwentyFiveSeconds) {
    using ms = std::chrono::milliseconds;
    std::vector<long long> got;
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        got.push_back(CSioClient::ReconnectDelay(attempt, ms(5000), ms(25000)).count());
    }
    // 5000 doubles to 10000 and 20000; the next step, 40000, is cut to the limit of 25000.
    EXPECT_EQ(got, (std::vector<long long>{5000, 10000, 20000, 25000, 25000, 25000, 25000, 25000}));
    // A million doublings fit no integer type, so the limit has to hold without computing the
    // power.
    EXPECT_EQ(CSioClient::ReconnectDelay(1000000, ms(5000), ms(25000)).count(), 25000);
}

}  // namespace
