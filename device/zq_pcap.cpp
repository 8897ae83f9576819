/*
 * Reads and writes pcap captures of UDP datagrams. On the writing side, file_header yields a
 * global header for nanosecond Ethernet captures, and append_udp_record appends one record
 * carrying a made-up Ethernet header, an IPv4 or IPv6 header and a UDP header, with checksums. On
 * the reading side, parse_file_header finds byte order and time resolution, parse_packet strips
 * the link layer named by the link type and then IP and UDP through the parse_* helpers, and
 * Walker::next steps through a window of the file one record at a time, skipping damaged bytes to
 * resynchronise. Each parser returns a PacketKind and fills a UdpDatagram whose payload points
 * into the caller's buffer.
 */
#include "zq_pcap.h"

#include <arpa/inet.h>

#include <cstring>

namespace zq {
namespace pcap {

namespace {

constexpr std::size_t kEthHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint8_t kProtoUdp = 17;

// Packet headers are big-endian; le32 serves the little-endian pcap fields.
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Ones' complement sum of 16-bit big-endian words (not yet folded).
uint64_t sum16(const uint8_t* p, std::size_t n, uint64_t acc = 0) {
    std::size_t i = 0;
    // Words go into a 64-bit accumulator so no carry is lost before folding. An odd last byte is
    // padded with a zero low byte: bytes 12 34 56 add 0x1234 and 0x5600.
    for (; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (i < n) acc += uint32_t(p[i]) << 8;
    return acc;
}
// Carries are added back until 16 bits remain: 0x12345 folds to 0x2346.
uint16_t fold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(acc);
}

PacketKind parse_udp(const uint8_t* udp, std::size_t avail, UdpDatagram& out) {
    if (avail < kUdpHeader) return PacketKind::Malformed;
    const uint16_t len = be16(udp + 4);
    // The UDP length field, not the bytes available, sets the payload size: trailing link padding
    // is ignored, while a length past the data is malformed.
    if (len < kUdpHeader || len > avail) return PacketKind::Malformed;
    out.source.port = be16(udp);
    out.destination.port = be16(udp + 2);
    out.payload = udp + kUdpHeader;
    out.size = len - kUdpHeader;
    return PacketKind::Udp;
}

PacketKind parse_ipv4(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (avail < kIpv4Header || (ip[0] >> 4) != 4) return PacketKind::Malformed;
    // IHL counts 32-bit words: 5 gives 20 bytes, and options are stepped over through ihl.
    const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
    const std::size_t total = be16(ip + 2);
    if (ihl < kIpv4Header || ihl > avail || total < ihl || total > avail) return PacketKind::Malformed;
    // A correct header, checksum included, sums to 0xFFFF after folding; any other sum rejects the
    // packet.
    if (fold(sum16(ip, ihl)) != 0xFFFF) return PacketKind::Malformed;
    const uint16_t frag = be16(ip + 6);
    // More-fragments set or a nonzero offset means only part of the datagram is here, so it is
    // reported as Other and not parsed.
    if ((frag & 0x2000) || (frag & 0x1FFF)) return PacketKind::Other;  // a fragment
    if (ip[9] != kProtoUdp) return PacketKind::Other;
    // Endpoints are reset before filling so nothing from a previously parsed packet remains.
    out.source = Endpoint{};
    out.destination = Endpoint{};
    std::memcpy(out.source.addr.data(), ip + 12, 4);
    std::memcpy(out.destination.addr.data(), ip + 16, 4);
    // UDP is bounded by the IP total length, so padding after the IP packet is excluded.
    return parse_udp(ip + ihl, total - ihl, out);
}

PacketKind parse_ipv6(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (avail < kIpv6Header || (ip[0] >> 4) != 6) return PacketKind::Malformed;
    const std::size_t payload = be16(ip + 4);
    // The payload length excludes the fixed 40-byte header.
    if (kIpv6Header + payload > avail) return PacketKind::Malformed;
    if (ip[6] != kProtoUdp) return PacketKind::Other;  // extension headers are not followed
    out.source = Endpoint{};
    out.destination = Endpoint{};
    out.source.v6 = out.destination.v6 = true;
    std::memcpy(out.source.addr.data(), ip + 8, 16);
    std::memcpy(out.destination.addr.data(), ip + 24, 16);
    PacketKind k = parse_udp(ip + kIpv6Header, payload, out);
    // Unlike IPv4, the UDP length must equal the IPv6 payload length exactly.
    if (k == PacketKind::Udp && out.size + kUdpHeader != payload) return PacketKind::Malformed;
    return k;
}

PacketKind parse_ip(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (avail < 1) return PacketKind::Malformed;
    // With no link header, the version nibble picks the parser; any other version is Other.
    switch (ip[0] >> 4) {
    case 4: return parse_ipv4(ip, avail, out);
    case 6: return parse_ipv6(ip, avail, out);
    default: return PacketKind::Other;
    }
}

PacketKind parse_ethertype(uint16_t type, const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (type == kEtherIpv4) return parse_ipv4(ip, avail, out);
    if (type == kEtherIpv6) return parse_ipv6(ip, avail, out);
    return PacketKind::Other;
}

}  // namespace

// Address bytes are stored in the order given, first byte in addr[0], as inet_ntop reads them for
// AF_INET.
Endpoint Endpoint::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Endpoint e;
    e.addr[0] = a;
    e.addr[1] = b;
    e.addr[2] = c;
    e.addr[3] = d;
    e.port = port;
    return e;
}

std::string Endpoint::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
    // IPv6 addresses are bracketed so the port separator stays unambiguous.
    return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

// ---- writing -------------------------------------------------------------------

std::array<uint8_t, kGlobalHeaderSize> file_header() {
    // Fields are written little-endian, so readers see the nanosecond magic unswapped.
    std::array<uint8_t, kGlobalHeaderSize> h{};
    put_le32(h.data(), kMagicNano);
    put_le16(h.data() + 4, 2);  // version 2.4
    put_le16(h.data() + 6, 4);
    // 8: time zone offset 0, 12: accuracy 0
    put_le32(h.data() + 16, kSnapLen);
    put_le32(h.data() + 20, kLinkEthernet);
    return h;
}

bool append_udp_record(std::vector<uint8_t>& out, uint64_t time_ns, const Endpoint& src, const Endpoint& dst,
                       const uint8_t* payload, std::size_t size, uint16_t ip_id) {
    // Both endpoints must share one IP family.
    if (src.v6 != dst.v6) return false;
    const std::size_t ip_len = src.v6 ? kIpv6Header : kIpv4Header;
    const std::size_t udp_len = kUdpHeader + size;
    const std::size_t caplen = kEthHeader + ip_len + udp_len;
    // UDP length and IPv4 total length are 16-bit fields, and the record must fit the snap length
    // announced in the header. E.g. a 1472-byte payload over IPv4 gives udp_len 1480, IP total
    // 1500 and caplen 1514.
    if (udp_len > 0xFFFF || (!src.v6 && ip_len + udp_len > 0xFFFF) || caplen > kSnapLen) return false;

    const std::size_t at = out.size();
    out.resize(at + kRecordHeaderSize + caplen);
    uint8_t* r = out.data() + at;
    // Seconds and nanoseconds, matching the nanosecond magic from file_header.
    put_le32(r, uint32_t(time_ns / 1000000000ull));
    put_le32(r + 4, uint32_t(time_ns % 1000000000ull));
    // Captured and original lengths are equal: nothing is cut.
    put_le32(r + 8, uint32_t(caplen));
    put_le32(r + 12, uint32_t(caplen));

    uint8_t* eth = r + kRecordHeaderSize;
    std::memset(eth, 0, 12);  // no hardware addresses are known: zeros, as loopback captures show
    put_be16(eth + 12, src.v6 ? kEtherIpv6 : kEtherIpv4);

    uint8_t* ip = eth + kEthHeader;
    uint8_t* udp = ip + ip_len;
    uint64_t pseudo = 0;
    if (!src.v6) {
        ip[0] = 0x45;
        ip[1] = 0;
        put_be16(ip + 2, uint16_t(ip_len + udp_len));
        put_be16(ip + 4, ip_id);
        put_be16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = kProtoUdp;
        // The checksum field is zero while the header is summed; the complement of the sum is
        // stored after.
        put_be16(ip + 10, 0);
        std::memcpy(ip + 12, src.addr.data(), 4);
        std::memcpy(ip + 16, dst.addr.data(), 4);
        put_be16(ip + 10, uint16_t(~fold(sum16(ip, kIpv4Header))));
        // Pseudo-header for the UDP checksum: both addresses, the protocol and the UDP length.
        pseudo = sum16(ip + 12, 8) + kProtoUdp + udp_len;
    } else {
        // Clears version, traffic class and flow label before the version is set to 6.
        put_le32(ip, 0);
        ip[0] = 0x60;
        put_be16(ip + 4, uint16_t(udp_len));
        ip[6] = kProtoUdp;
        ip[7] = 64;
        std::memcpy(ip + 8, src.addr.data(), 16);
        std::memcpy(ip + 24, dst.addr.data(), 16);
        pseudo = sum16(ip + 8, 32) + kProtoUdp + udp_len;
    }
    put_be16(udp, src.port);
    put_be16(udp + 2, dst.port);
    put_be16(udp + 4, uint16_t(udp_len));
    put_be16(udp + 6, 0);
    if (size) std::memcpy(udp + kUdpHeader, payload, size);
    // A computed checksum of 0 is stored as 0xFFFF, because 0 in UDP means no checksum.
    uint16_t ck = uint16_t(~fold(sum16(udp, udp_len, pseudo)));
    put_be16(udp + 6, ck == 0 ? 0xFFFF : ck);
    return true;
}

// ---- reading -------------------------------------------------------------------

std::optional<FileHeader> parse_file_header(const uint8_t* data, std::size_t size) {
    // Microsecond and nanosecond magics are accepted in either byte order; swapped means the
    // file's fields are big-endian.
    if (!data || size < kGlobalHeaderSize) return std::nullopt;
    FileHeader h;
    const uint32_t m = le32(data);
    auto rd = [&](const uint8_t* p) { return h.swapped ? be32(p) : le32(p); };
    if (m == kMagicMicro || m == kMagicNano) {
        h.swapped = false;
    } else if (be32(data) == kMagicMicro || be32(data) == kMagicNano) {
        h.swapped = true;
    } else {
        return std::nullopt;
    }
    h.nanos = rd(data) == kMagicNano;
    // The major version at offset 4, read in the file's byte order.
    const uint16_t major = h.swapped ? be16(data + 4) : uint16_t(data[4] | data[5] << 8);
    if (major != 2) return std::nullopt;  // version 2.x (the minor is 4 in practice)
    h.snaplen = rd(data + 16);
    // Only the low 16 bits are kept as the link type.
    h.linktype = rd(data + 20) & 0xFFFF;
    return h;
}

PacketKind parse_packet(uint32_t linktype, const uint8_t* p, std::size_t n, UdpDatagram& out) {
    switch (linktype) {
    case kLinkEthernet: {
        if (n < kEthHeader) return PacketKind::Malformed;
        std::size_t off = 12;
        uint16_t type = be16(p + off);
        // Up to two VLAN or QinQ tags of 4 bytes each are skipped; a third tag's type reaches
        // parse_ethertype and yields Other.
        for (int tags = 0; (type == kEtherVlan || type == kEtherQinQ) && tags < 2; ++tags) {
            off += 4;
            if (n < off + 2) return PacketKind::Malformed;
            type = be16(p + off);
        }
        off += 2;
        // With two tags, off is 12 + 4 + 4 + 2 = 22.
        return parse_ethertype(type, p + off, n - off, out);
    }
    case kLinkRaw:
        return parse_ip(p, n, out);
    case kLinkIpv4:
        return parse_ipv4(p, n, out);
    case kLinkIpv6:
        return parse_ipv6(p, n, out);
    case kLinkNull:
    case kLinkLoop: {
        if (n < 4) return PacketKind::Malformed;
        // The family is in the capturing host's order (NULL) or network order
        // (LOOP); accept either reading.
        const uint32_t a = le32(p), b = be32(p);
        // 2 is AF_INET; 10, 24, 28 and 30 are the AF_INET6 values of different operating systems.
        auto is4 = [](uint32_t f) { return f == 2; };
        auto is6 = [](uint32_t f) { return f == 10 || f == 24 || f == 28 || f == 30; };
        if (is4(a) || is4(b)) return parse_ipv4(p + 4, n - 4, out);
        if (is6(a) || is6(b)) return parse_ipv6(p + 4, n - 4, out);
        return PacketKind::Other;
    }
    case kLinkLinuxSll:
        // Linux cooked header: 16 bytes, protocol at offset 14.
        if (n < 16) return PacketKind::Malformed;
        return parse_ethertype(be16(p + 14), p + 16, n - 16, out);
    case kLinkLinuxSll2:
        // Linux cooked header version 2: 20 bytes, protocol first.
        if (n < 20) return PacketKind::Malformed;
        return parse_ethertype(be16(p), p + 20, n - 20, out);
    default:
        return PacketKind::Other;
    }
}

// Tests whether bytes read as a record header: caplen nonzero, within the snap length (kMaxCapLen
// when the header's value is out of range) and within origlen, and a fraction below one second.
// Microsecond fractions are scaled: sec 3 with frac 250000 gives 3250000000 ns.
bool Walker::plausible(const uint8_t* p, Hdr& out) const {
    auto rd = [&](const uint8_t* q) { return h_.swapped ? be32(q) : le32(q); };
    const uint32_t sec = rd(p), frac = rd(p + 4);
    out.caplen = rd(p + 8);
    out.origlen = rd(p + 12);
    const uint32_t limit = (h_.snaplen >= 1 && h_.snaplen <= kMaxCapLen) ? h_.snaplen : kMaxCapLen;
    if (out.caplen == 0 || out.caplen > limit || out.caplen > out.origlen || out.origlen > kMaxCapLen) return false;
    if (frac >= (h_.nanos ? 1000000000u : 1000000u)) return false;
    out.time_ns = uint64_t(sec) * 1000000000ull + (h_.nanos ? frac : uint64_t(frac) * 1000u);
    return true;
}

// A record is strong only when it parses through to a UDP datagram.
bool Walker::strong(const uint8_t* pkt, std::size_t caplen, Record& rec) const {
    rec.kind = parse_packet(h_.linktype, pkt, caplen, rec.udp);
    return rec.kind == PacketKind::Udp;
}

// window holds file bytes from offset base to base plus size; pos is a file offset moved only on
// Record and Skipped. NeedMore asks the caller for more bytes without moving pos; at_end turns a
// shortfall into Truncated or End.
Walker::Step Walker::next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end, uint64_t& pos,
                          Record& rec, uint64_t& skipped) const {
    const uint64_t end = base + size;
    if (pos >= end) return at_end ? Step::End : Step::NeedMore;
    const uint8_t* w = window - base;  // w[offset] addresses the file offset
    if (end - pos < kRecordHeaderSize) return at_end ? Step::Truncated : Step::NeedMore;

    Hdr h{};
    if (plausible(w + pos, h)) {
        const uint64_t stop = pos + kRecordHeaderSize + h.caplen;
        if (stop > end) return at_end ? Step::Truncated : Step::NeedMore;
        rec.offset = pos;
        rec.time_ns = h.time_ns;
        rec.caplen = h.caplen;
        rec.origlen = h.origlen;
        rec.data = w + pos + kRecordHeaderSize;
        bool take = strong(rec.data, h.caplen, rec);
        if (!take) {
            // A record of another kind: believe it when the next header
            // looks right too.
            Hdr nh{};
            // With no room for a following header there is nothing to check against: wait for more
            // data, or accept the record at the end of the file.
            if (stop == end || end - stop < kRecordHeaderSize) {
                if (!at_end) return Step::NeedMore;
                take = true;
            } else {
                take = plausible(w + stop, nh);
            }
        }
        if (take) {
            pos = stop;
            return Step::Record;
        }
    }

    // Garbage: look for the next record that holds a consistent UDP datagram.
    Record probe;
    // Scans byte by byte from pos plus 1; a plausible header alone is not enough, its record must
    // also parse to UDP.
    for (uint64_t q = pos + 1;; ++q) {
        // Near the end of an unfinished window, the bytes passed so far are reported and the scan
        // resumes from q after a refill.
        if (end - q < kRecordHeaderSize) {
            if (!at_end) {
                skipped = q - pos;
                pos = q;
                return Step::Skipped;
            }
            // At the end of the file the whole remainder is skipped.
            skipped = end - pos;
            pos = end;
            return Step::Skipped;
        }
        if (!plausible(w + q, h)) continue;
        const uint64_t stop = q + kRecordHeaderSize + h.caplen;
        if (stop > end) {
            if (at_end) continue;  // cannot be whole: keep looking
            skipped = q - pos;     // decide once the window holds the candidate
            pos = q;
            return Step::Skipped;
        }
        if (strong(w + q + kRecordHeaderSize, h.caplen, probe)) {
            skipped = q - pos;
            pos = q;
            return Step::Skipped;
        }
    }
}

}  // namespace pcap
}  // namespace zq
