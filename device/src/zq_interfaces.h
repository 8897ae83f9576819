// The IPv4 interfaces of this host and the broadcast addresses a discovery
// request goes to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq {
namespace discovery {

// One IPv4 interface address of this host, addresses in host byte order.
struct InterfaceAddress {
    std::string name;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t broadcast = 0;   // valid when has_broadcast
    bool has_broadcast = false;
    bool up = false;
    bool loopback = false;
    bool point_to_point = false;
};

// The IPv4 interface addresses of this host (getifaddrs).
std::vector<InterfaceAddress> local_interfaces();

// Where a request goes: 255.255.255.255 first, then the broadcast address of
// every interface that is up (loopback included, 127.255.255.255 for
// 127.0.0.1/8), each once. Point-to-point links and /31, /32 networks have no
// broadcast address and are left out. Host byte order.
std::vector<uint32_t> broadcast_targets(const std::vector<InterfaceAddress>& interfaces);

std::string dotted(uint32_t host_order_address);

}  // namespace discovery
}  // namespace zq
