/*
 * Checks host name, interface and hardware address lookups on whatever network the machine has, so
 * results are compared with each other instead of with fixed values.
 */
#include "platform/network.h"

#include <gtest/gtest.h>

namespace {

TEST(Network, HostNameAndInterfaces) {
    EXPECT_FALSE(platform::HostName().empty());
    bool loopback_seen = false;
    for (const auto& i : platform::ListInterfaces()) {
        EXPECT_FALSE(i.name.empty());
        if (i.loopback) loopback_seen = true;
        if (i.loopback) {
            platform::MacAddress mac;
            EXPECT_FALSE(platform::InterfaceMac(i.name, &mac));  // all zeros is no address
        }
    }
    EXPECT_TRUE(loopback_seen);
}

TEST(Network, MacOfTheFirstNonLoopbackAddress) {
    std::string ip, name;
    if (!platform::FirstNonLoopbackIPv4(&ip, &name)) GTEST_SKIP() << "no IPv4 network here";
    // Position 0 would mean a loopback address; not found also passes.
    EXPECT_NE(0u, ip.find("127."));
    platform::MacAddress by_if{}, by_ip{};
    bool has_mac = platform::InterfaceMac(name, &by_if);
    // Both lookups must agree, even when the interface has no hardware address.
    EXPECT_EQ(has_mac, platform::MacOfIPv4(ip, &by_ip));
    if (has_mac) {
        EXPECT_EQ(by_if, by_ip);
    }
}

TEST(Network, BadNamesAndAddressesHaveNoMac) {
    platform::MacAddress mac;
    EXPECT_FALSE(platform::InterfaceMac("../../etc", &mac));
    EXPECT_FALSE(platform::InterfaceMac("", &mac));
    EXPECT_FALSE(platform::InterfaceMac("nosuchif0", &mac));
    // Taken from the range reserved for documentation, so no local interface should carry it.
    EXPECT_FALSE(platform::MacOfIPv4("203.0.113.77", &mac));
}

}  // namespace
