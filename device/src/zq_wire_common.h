// Wire format of the ZQ protocol: what every message shares (version, packet
// types, default ports, decoder limits, the UDP packet prefix).
//
// No I/O happens in the wire headers; the transport, the emulator, the
// recorder and the fuzz target all go through them. Every multi-byte field on
// the wire is little-endian. docs/protocol.md describes the same layouts byte
// by byte; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace wire {

constexpr uint8_t kProtocolVersion = 1;

// UDP datagrams never exceed this many bytes of payload (1500-byte Ethernet
// MTU minus 20 bytes of IPv4 and 8 bytes of UDP header): no IP fragmentation.
constexpr std::size_t kMaxDatagram = 1472;

// UDP packets start with 'Z' 'Q', the protocol version and the packet type.
constexpr uint8_t kUdpMagic0 = 'Z';
constexpr uint8_t kUdpMagic1 = 'Q';

enum class UdpType : uint8_t {
    FrameData = 0x10,        // one slice of a frame's payload
    Calibration = 0x11,      // one slice of the calibration blob
    DiscoveryAnswer = 0x12,  // a device's answer to "ZQXIPREQ"
};

// The discovery request is the bare 8-character text, no header.
constexpr char kDiscoveryRequest[] = "ZQXIPREQ";
constexpr std::size_t kDiscoveryRequestSize = 8;

// Default ports of a device.
constexpr uint16_t kDefaultControlPort = 2000;    // TCP control
constexpr uint16_t kDefaultDiscoveryPort = 2001;  // UDP, "ZQXIPREQ"
constexpr uint16_t kDefaultDataPort = 2002;       // UDP source port of frames

// Limits a decoder enforces (anything beyond is a malformed packet).
constexpr uint16_t kMaxRows = 1024;
constexpr uint16_t kMaxCols = 4096;
constexpr uint8_t kMaxEchoes = 2;
constexpr uint32_t kMaxFramePayload = 64u * 1024u * 1024u;  // bytes
constexpr uint32_t kMaxControlBody = 16u * 1024u * 1024u;   // bytes

// The 4-byte prefix of every UDP packet: magic, version, type.
inline bool udp_prefix_ok(const uint8_t* data, std::size_t size, UdpType type) {
    return size >= 4 && data[0] == kUdpMagic0 && data[1] == kUdpMagic1 && data[2] == kProtocolVersion &&
           data[3] == uint8_t(type);
}
inline void put_udp_prefix(uint8_t* p, UdpType type) {
    p[0] = kUdpMagic0;
    p[1] = kUdpMagic1;
    p[2] = kProtocolVersion;
    p[3] = uint8_t(type);
}

}  // namespace wire
}  // namespace zq
