#pragma once
// Host name, network interfaces and hardware addresses.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using MacAddress = std::array<std::uint8_t, 6>;

struct NetInterface {
    std::string name;
    bool loopback = false;
    bool up = false;
    std::vector<std::string> ipv4;  // dotted texts, in the order the system lists them
};

// The machine's host name; empty when it cannot be read.
std::string HostName();
// Interfaces in the order the system lists them (getifaddrs).
std::vector<NetInterface> ListInterfaces();
// The first IPv4 address of an interface that is up and not loopback, and that interface.
bool FirstNonLoopbackIPv4(std::string* address, std::string* interface_name);
// Hardware address of an interface (/sys/class/net/<if>/address, else SIOCGIFHWADDR); false
// when it has none or it is all zeros.
bool InterfaceMac(const std::string& interface_name, MacAddress* mac);
// Hardware address of the local interface that carries the IPv4 address.
bool MacOfIPv4(const std::string& address, MacAddress* mac);

}  // namespace platform
