/*
 * Lists this host's IPv4 interface addresses through getifaddrs, converted to host byte order, and
 * derives from them the broadcast addresses a discovery request is sent to. broadcast_targets
 * takes the output of local_interfaces, and dotted formats any of these addresses for display.
 */
#include "zq_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace zq {
namespace discovery {

std::vector<InterfaceAddress> local_interfaces() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    // On failure the result is empty. The list getifaddrs allocates is freed only after the loop,
    // because names are copied out of it first.
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries without an address and all non-IPv4 families (IPv6, link-layer) are dropped.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // An interface counts as up only when it is both administratively up and running.
        a.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        a.loopback = i->ifa_flags & IFF_LOOPBACK;
        a.point_to_point = i->ifa_flags & IFF_POINTOPOINT;
        // ifa_broadaddr and ifa_dstaddr share storage: only meaningful with IFF_BROADCAST.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
            a.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
            // A zero broadcast address counts as none, so broadcast_targets computes one from the
            // netmask instead.
            a.has_broadcast = a.broadcast != 0;
        }
        out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::vector<uint32_t> broadcast_targets(const std::vector<InterfaceAddress>& interfaces) {
    // The limited broadcast address comes first. push keeps insertion order and drops duplicates,
    // so two addresses on one network add one target.
    std::vector<uint32_t> out{0xFFFFFFFFu};
    auto push = [&out](uint32_t a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    for (const auto& i : interfaces) {
        if (!i.up || i.point_to_point) continue;
        if (i.has_broadcast) {
            push(i.broadcast);
            continue;
        }
        // No broadcast address given (loopback): the top of the network. A /31
        // or /32 network has no broadcast address of its own.
        if ((i.netmask & 0x3u) != 0) continue;
        push((i.address & i.netmask) | ~i.netmask);
    }
    return out;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

}  // namespace discovery
}  // namespace zq
