// Discovery's bytes: the "ZQXIPREQ" request, the answer parser and encoder,
// and the list of answering devices. No sockets.
//
// docs/discovery-and-firmware.md describes the request and answer layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zq_types.h"

namespace zq {
namespace discovery {

using ip_info_t = NAVRIX::ip_info_t;

// Most devices one discovery lists; later new devices are counted, not kept.
constexpr std::size_t kMaxDevices = 255;
// Serial numbers are at most this many characters (the answer's field width).
constexpr std::size_t kSerialField = 16;

// True when the datagram is exactly the 8-byte request text.
bool is_request(const uint8_t* data, std::size_t size);

// Parses one datagram as a discovery answer. nullopt for anything else: a
// wrong size, magic, version or type, a serial number that is empty, has a
// character outside printable ASCII, or has bytes after its terminating NUL.
std::optional<ip_info_t> parse_answer(const uint8_t* data, std::size_t size);

// Encodes an answer. Empty when a field has the wrong number of bytes (MAC 6,
// addresses 4) or the serial number would not survive parse_answer.
std::vector<uint8_t> encode_answer(const ip_info_t& info);

// Devices in order of first arrival; identical answers (the same device heard
// through several interfaces or several requests) are kept once.
class AnswerList {
public:
    enum class Added { New, Duplicate, Full };
    Added add(const ip_info_t& info);
    const std::vector<ip_info_t>& devices() const { return devices_; }
    void clear() { devices_.clear(); }

private:
    std::vector<ip_info_t> devices_;
};

}  // namespace discovery
}  // namespace zq
