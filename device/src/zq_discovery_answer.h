// A device's answer to the discovery request (UDP type 0x12).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zq_wire_common.h"

namespace zq {
namespace wire {

// ---- discovery answer (UDP type 0x12) -----------------------------------------

struct DiscoveryAnswer {
    uint8_t mac[6] = {};
    uint8_t gateway[4] = {};    // a.b.c.d in this order
    uint8_t netmask[4] = {};
    uint8_t device_ip[4] = {};
    uint8_t local_ip[4] = {};   // host the device streams to by default
    uint16_t device_port = 0;   // TCP control port
    uint16_t local_port = 0;    // UDP port frames go to by default
    std::string serial_number;  // 16 characters
};

constexpr std::size_t kDiscoveryAnswerSize = 48;
std::vector<uint8_t> encode_discovery_answer(const DiscoveryAnswer& a);
std::optional<DiscoveryAnswer> decode_discovery_answer(const uint8_t* data, std::size_t size);

}  // namespace wire
}  // namespace zq
