// Classic capture files (pcap): writing UDP datagrams as whole packets and
// walking the records of a capture, damaged or not.
//
// Pure byte-buffer code, no I/O. The recorder writes nanosecond-resolution,
// little-endian files with Ethernet framing (IPv4 or IPv6, then UDP), so that
// packet analysers show the device's datagrams with their original addresses,
// ports and arrival times. The reader also accepts what common capture tools
// write: both byte orders, micro- or nanosecond time stamps, and the link
// types Ethernet (with VLAN tags), raw IP, Linux cooked (v1 and v2) and BSD
// loopback. docs/file-formats.md describes the layout byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {
namespace pcap {

constexpr uint32_t kMagicMicro = 0xA1B2C3D4u;  // time stamps in microseconds
constexpr uint32_t kMagicNano = 0xA1B23C4Du;   // time stamps in nanoseconds
constexpr std::size_t kGlobalHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr uint32_t kSnapLen = 65535;  // what the recorder declares
// Largest captured length the reader believes in (the common tools' limit).
constexpr uint32_t kMaxCapLen = 262144;

enum LinkType : uint32_t {
    kLinkNull = 0,        // BSD loopback: 4-byte host-order address family
    kLinkEthernet = 1,
    kLinkRaw = 101,       // raw IPv4 or IPv6
    kLinkLoop = 108,      // OpenBSD loopback: 4-byte network-order family
    kLinkLinuxSll = 113,  // Linux cooked capture v1 (16-byte header)
    kLinkIpv4 = 228,
    kLinkIpv6 = 229,
    kLinkLinuxSll2 = 276, // Linux cooked capture v2 (20-byte header)
};

// An IP address (4 or 16 bytes, network order) and a UDP port.
struct Endpoint {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
    uint16_t port = 0;

    static Endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    std::string to_string() const;  // "1.2.3.4:5" or "[...]:5"
    bool operator==(const Endpoint& o) const { return v6 == o.v6 && addr == o.addr && port == o.port; }
};

// ---- writing -------------------------------------------------------------------

// The 24-byte file header the recorder writes (nanoseconds, Ethernet).
std::array<uint8_t, kGlobalHeaderSize> file_header();

// Appends one record (record header, Ethernet, IPv4/IPv6, UDP, payload) to
// `out`. `time_ns`: arrival time, ns since the Unix epoch. `ip_id`: the IPv4
// identification field. Both checksums are filled in. Source and destination
// must be of the same family. Returns false (and appends nothing) if the
// payload does not fit one unfragmented datagram.
bool append_udp_record(std::vector<uint8_t>& out, uint64_t time_ns, const Endpoint& src, const Endpoint& dst,
                       const uint8_t* payload, std::size_t size, uint16_t ip_id = 0);

// ---- reading -------------------------------------------------------------------

struct FileHeader {
    bool swapped = false;   // written on a host of the other byte order
    bool nanos = false;     // time stamps in nanoseconds (else microseconds)
    uint32_t snaplen = 0;
    uint32_t linktype = 0;  // LinkType (lower 16 bits of the field)
};

// Parses the 24-byte file header; nullopt if it is not a classic capture file.
std::optional<FileHeader> parse_file_header(const uint8_t* data, std::size_t size);

// One UDP datagram found inside a captured packet.
struct UdpDatagram {
    Endpoint source;
    Endpoint destination;
    const uint8_t* payload = nullptr;
    std::size_t size = 0;
};

enum class PacketKind {
    Udp,        // a whole, unfragmented UDP datagram with consistent headers
    Other,      // a well-formed packet of another kind (ARP, TCP, a fragment, ...)
    Malformed,  // headers that contradict each other or the captured length
};

// Takes a captured packet apart down to its UDP payload. The UDP checksum is
// not checked: captures taken on the sending host often hold checksums the
// network card was to fill in.
PacketKind parse_packet(uint32_t linktype, const uint8_t* data, std::size_t caplen, UdpDatagram& out);

// One record of a capture as found by the walker.
struct Record {
    uint64_t offset = 0;   // file offset of the record header
    uint64_t time_ns = 0;  // ns since the Unix epoch
    uint32_t caplen = 0;
    uint32_t origlen = 0;
    const uint8_t* data = nullptr;  // caplen bytes inside the walker's window
    PacketKind kind = PacketKind::Other;
    UdpDatagram udp;  // valid when kind == Udp
};

// Walks the records of a window of the file, stepping over damage. The
// window holds the bytes [base, base + size) of the file; `at_end` says that
// the file ends where the window ends.
//
// A record is taken when its header is plausible and either its packet is a
// consistent UDP datagram (an IPv4 header with a correct checksum, or a
// consistent IPv6 header) or the next record's header is plausible too (or
// the file ends there). Anything else is garbage: the walker moves on one
// byte at a time until it finds a record that holds a consistent UDP
// datagram.
class Walker {
public:
    enum class Step {
        Record,     // `rec` holds a record; `pos` is past it
        Skipped,    // garbage up to `pos` was stepped over (`skipped` bytes)
        NeedMore,   // the window ends inside a record: refill from `pos`
        Truncated,  // the file ends inside a record at `pos` (at_end only)
        End,        // `pos` is the end of the file
    };

    explicit Walker(const FileHeader& h) : h_(h) {}

    // One step from file offset `pos` (base <= pos <= base + size).
    Step next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end, uint64_t& pos, Record& rec,
              uint64_t& skipped) const;

    const FileHeader& header() const { return h_; }

private:
    struct Hdr {
        uint64_t time_ns;
        uint32_t caplen, origlen;
    };
    bool plausible(const uint8_t* p, Hdr& out) const;
    bool strong(const uint8_t* pkt, std::size_t caplen, Record& rec) const;

    FileHeader h_;
};

}  // namespace pcap
}  // namespace zq
