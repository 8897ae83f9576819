/*
 * Encodes and decodes the 48-byte discovery answer datagram at fixed offsets. The UDP prefix is
 * written or checked by helpers, and the device fields follow it from offset 4 onward. Multi-byte
 * ports use the byte order of put_u16 and get_u16.
 */
#include "zq_discovery_answer.h"

#include "zq_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zq {
namespace wire {

using namespace ::zq::bytes;

// ---- discovery -------------------------------------------------------------------

std::vector<uint8_t> encode_discovery_answer(const DiscoveryAnswer& a) {
    // The buffer starts zero-filled, so the reserved bytes 30..31 and the unused tail of the
    // serial field stay NUL. This is why a serial shorter than 16 characters ends with NULs.
    std::vector<uint8_t> d(kDiscoveryAnswerSize, 0);
    uint8_t* p = d.data();
    put_udp_prefix(p, UdpType::DiscoveryAnswer);
    std::memcpy(p + 4, a.mac, 6);
    std::memcpy(p + 10, a.gateway, 4);
    std::memcpy(p + 14, a.netmask, 4);
    std::memcpy(p + 18, a.device_ip, 4);
    std::memcpy(p + 22, a.local_ip, 4);
    put_u16(p + 26, a.device_port);
    put_u16(p + 28, a.local_port);
    // 30..31 reserved, 32..47 serial number (padded with NUL)
    std::memcpy(p + 32, a.serial_number.data(), std::min<std::size_t>(16, a.serial_number.size()));
    return d;
}

std::optional<DiscoveryAnswer> decode_discovery_answer(const uint8_t* data, std::size_t size) {
    // Only an exact size of 48 is accepted. A longer datagram is rejected, not truncated.
    if (!data || size != kDiscoveryAnswerSize || !udp_prefix_ok(data, size, UdpType::DiscoveryAnswer))
        return std::nullopt;
    DiscoveryAnswer a;
    std::memcpy(a.mac, data + 4, 6);
    std::memcpy(a.gateway, data + 10, 4);
    std::memcpy(a.netmask, data + 14, 4);
    std::memcpy(a.device_ip, data + 18, 4);
    std::memcpy(a.local_ip, data + 22, 4);
    a.device_port = get_u16(data + 26);
    a.local_port = get_u16(data + 28);
    const char* sn = reinterpret_cast<const char*>(data + 32);
    // strnlen caps the read at 16 bytes, so a serial that fills the whole field without a NUL
    // still decodes. For example, "AB" followed by 14 NULs gives "AB".
    a.serial_number.assign(sn, strnlen(sn, 16));
    return a;
}

}  // namespace wire
}  // namespace zq
