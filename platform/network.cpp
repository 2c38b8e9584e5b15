/*
 * Reads the host name, interfaces and hardware addresses from the system at call time and keeps no
 * state between calls. ListInterfaces folds the records of getifaddrs into one entry per
 * interface, and both IPv4 lookups search that list in its order. MacOfIPv4 hands the interface it
 * finds to InterfaceMac, which tries sysfs first and an ioctl second.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace platform {

std::string HostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return std::string();
    // A name that was cut to fit may come back without a terminator.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::vector<NetInterface> ListInterfaces() {
    std::vector<NetInterface> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    // getifaddrs gives a record per address, so an interface with an IPv4 and an IPv6 address
    // turns up more than once; records are merged by name.
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        NetInterface* entry = nullptr;
        for (auto& e : list)
            if (e.name == a->ifa_name) entry = &e;
        if (!entry) {
            list.push_back(NetInterface());
            entry = &list.back();
            entry->name = a->ifa_name;
        }
        entry->loopback = entry->loopback || (a->ifa_flags & IFF_LOOPBACK);
        entry->up = entry->up || (a->ifa_flags & IFF_UP);
        // ifa_addr is null for an interface without an address; it still gets an entry, with an
        // empty ipv4 list.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) entry->ipv4.push_back(text);
        }
    }
    freeifaddrs(all);
    return list;
}

bool FirstNonLoopbackIPv4(std::string* address, std::string* interface_name) {
    for (const auto& i : ListInterfaces()) {
        if (i.loopback || !i.up || i.ipv4.empty()) continue;
        for (const auto& ip : i.ipv4) {
            if (ip.compare(0, 4, "127.") == 0) continue;
            if (address) *address = ip;
            if (interface_name) *interface_name = i.name;
            return true;
        }
    }
    return false;
}

namespace {

bool ParseMac(const std::string& text, MacAddress* mac) {
    unsigned v[6];
    char tail;
    // The trailing %c detects extra text: "02:42:ac:11:00:02" converts 6 fields, while the same
    // text with ":ff" behind it converts 7 and is refused.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<std::uint8_t>(v[i]);
    return true;
}

bool IsZero(const MacAddress& mac) {
    for (auto b : mac)
        if (b) return false;
    return true;
}

}  // namespace

bool InterfaceMac(const std::string& interface_name, MacAddress* mac) {
    // The name becomes one component of the sysfs path below, so a slash or a leading dot is
    // refused.
    if (interface_name.empty() || interface_name.find('/') != std::string::npos || interface_name[0] == '.')
        return false;
    MacAddress found{};
    std::ifstream in("/sys/class/net/" + interface_name + "/address");
    std::string line;
    bool ok = in && std::getline(in, line) && ParseMac(line, &found);
    // The strict comparison leaves room in ifr_name for the terminator, which the memset supplies.
    if (!ok && interface_name.size() < IFNAMSIZ) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ifreq req;
            std::memset(&req, 0, sizeof req);
            std::memcpy(req.ifr_name, interface_name.c_str(), interface_name.size());
            if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) {
                std::memcpy(found.data(), req.ifr_hwaddr.sa_data, 6);
                ok = true;
            }
            close(fd);
        }
    }
    // *mac is written only after this test, so it keeps its old content on failure.
    if (!ok || IsZero(found)) return false;
    *mac = found;
    return true;
}

bool MacOfIPv4(const std::string& address, MacAddress* mac) {
    // Addresses are compared as text, so the argument must be in the plain dotted form that
    // inet_ntop writes.
    for (const auto& i : ListInterfaces())
        for (const auto& ip : i.ipv4)
            if (ip == address) return InterfaceMac(i.name, mac);
    return false;
}

}  // namespace platform
