/*
 * Turns raw discovery datagrams into ip_info_t values and back, using the wire answer codec plus a
 * stricter serial-number check on both paths. AnswerList deduplicates parsed answers by comparing
 * every field and caps how many distinct devices it keeps.
 */
#include "zq_discovery_codec.h"

#include <algorithm>
#include <cstring>

#include "zq_discovery_answer.h"

namespace zq {
namespace discovery {

namespace {

// The serial field starts here and spans kSerialField (16) bytes.
constexpr std::size_t kSerialOffset = 32;  // inside the 48-byte answer

// The field must be 1–16 bytes in the range 0x21..0x7E, then only NULs. For example, "SN-01" plus
// 11 NULs passes, while "SN 01" fails because of the blank (0x20).
bool serial_field_ok(const uint8_t* field) {
    std::size_t len = 0;
    while (len < kSerialField && field[len] != 0) {
        if (field[len] < 0x21 || field[len] > 0x7E) return false;  // printable, no blank
        ++len;
    }
    if (len == 0) return false;
    for (std::size_t i = len; i < kSerialField; ++i)
        if (field[i] != 0) return false;  // bytes after the end: a garbled or cut string
    return true;
}

template <std::size_t N>
bool copy_exact(uint8_t (&dst)[N], const std::vector<uint8_t>& src) {
    // A length mismatch rejects rather than truncating or padding. A 5-byte MAC fails.
    if (src.size() != N) return false;
    std::memcpy(dst, src.data(), N);
    return true;
}

template <std::size_t N>
std::vector<uint8_t> to_vector(const uint8_t (&src)[N]) {
    return std::vector<uint8_t>(src, src + N);
}

// Every field must match. The same device reporting a different local_ip or port is therefore
// listed as a separate entry.
bool same_device(const ip_info_t& a, const ip_info_t& b) {
    return a.mac == b.mac && a.gateway == b.gateway && a.netmask == b.netmask && a.device_ip == b.device_ip &&
           a.local_ip == b.local_ip && a.device_port == b.device_port && a.local_port == b.local_port &&
           a.serial_number == b.serial_number;
}

}  // namespace

bool is_request(const uint8_t* data, std::size_t size) {
    // A null pointer or any size other than the request size is rejected before memcmp reads
    // anything.
    return data && size == wire::kDiscoveryRequestSize &&
           std::memcmp(data, wire::kDiscoveryRequest, wire::kDiscoveryRequestSize) == 0;
}

std::optional<ip_info_t> parse_answer(const uint8_t* data, std::size_t size) {
    auto a = wire::decode_discovery_answer(data, size);
    // The decoder stops the serial at the first NUL, so the raw field is checked as well. For
    // example, "AB\0X…" decodes to "AB" but is rejected here because of the byte after the NUL.
    if (!a || !serial_field_ok(data + kSerialOffset)) return std::nullopt;
    ip_info_t info;
    info.mac = to_vector(a->mac);
    info.gateway = to_vector(a->gateway);
    info.netmask = to_vector(a->netmask);
    info.device_ip = to_vector(a->device_ip);
    info.local_ip = to_vector(a->local_ip);
    info.device_port = a->device_port;
    info.local_port = a->local_port;
    info.serial_number = a->serial_number;
    return info;
}

std::vector<uint8_t> encode_answer(const ip_info_t& info) {
    wire::DiscoveryAnswer a;
    if (!copy_exact(a.mac, info.mac) || !copy_exact(a.gateway, info.gateway) || !copy_exact(a.netmask, info.netmask) ||
        !copy_exact(a.device_ip, info.device_ip) || !copy_exact(a.local_ip, info.local_ip))
        return {};
    // The serial is placed in a zeroed field exactly as the encoder will lay it out, then checked
    // with the parser's rule. An embedded NUL followed by more characters therefore fails here
    // rather than producing an unparseable answer.
    uint8_t field[kSerialField] = {};
    if (info.serial_number.size() > kSerialField) return {};
    std::memcpy(field, info.serial_number.data(), info.serial_number.size());
    if (!serial_field_ok(field)) return {};
    a.device_port = info.device_port;
    a.local_port = info.local_port;
    a.serial_number = info.serial_number;
    return wire::encode_discovery_answer(a);
}

AnswerList::Added AnswerList::add(const ip_info_t& info) {
    for (const auto& d : devices_)
        if (same_device(d, info)) return Added::Duplicate;
    // The limit is checked after the duplicate scan, so repeats of a listed device still count as
    // Duplicate once 255 entries exist.
    if (devices_.size() >= kMaxDevices) return Added::Full;
    devices_.push_back(info);
    return Added::New;
}

}  // namespace discovery
}  // namespace zq
