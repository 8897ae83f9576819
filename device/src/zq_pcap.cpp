/*
 * Reads and writes packet captures in the classic pcap and pcapng formats and extracts UDP
 * datagrams from the link, IP and UDP headers inside them. CaptureWalker::for_file picks Walker or
 * PcapngWalker from the first bytes. The caller then calls next repeatedly, handing it a window of
 * file bytes starting at offset base and keeping pos between calls. NeedMore asks for a window
 * reaching further, and Skipped reports garbage stepped over while resynchronising. PcapngWalker
 * builds its section and interface index as it meets description blocks. The writing side produces
 * pcap records, bare link-layer packets, and pcapng blocks through PcapngBuilder.
 */
#include "zq_pcap.h"

#include <arpa/inet.h>

#include <algorithm>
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
    // Bytes are paired as big-endian words. An odd trailing byte is padded with a zero low byte,
    // so {0x01,0x02,0x03} sums 0x0102 + 0x0300.
    for (; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (i < n) acc += uint32_t(p[i]) << 8;
    return acc;
}
// Carries are added back into the low 16 bits until none remain: 0x1FFFE becomes 0xFFFE + 1 =
// 0xFFFF.
uint16_t fold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(acc);
}

// The UDP length field, not avail, sets the payload size, so trailing link padding is ignored. A
// length of 8 yields an empty payload, and a length larger than the bytes present is Malformed.
PacketKind parse_udp(const uint8_t* udp, std::size_t avail, UdpDatagram& out) {
    if (avail < kUdpHeader) return PacketKind::Malformed;
    const uint16_t len = be16(udp + 4);
    if (len < kUdpHeader || len > avail) return PacketKind::Malformed;
    out.source.port = be16(udp);
    out.destination.port = be16(udp + 2);
    out.payload = udp + kUdpHeader;
    out.size = len - kUdpHeader;
    return PacketKind::Udp;
}

PacketKind parse_ipv4(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (avail < kIpv4Header || (ip[0] >> 4) != 4) return PacketKind::Malformed;
    const std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
    const std::size_t total = be16(ip + 2);
    // The checks keep header length <= total length <= bytes present, so every later read stays
    // inside the buffer.
    if (ihl < kIpv4Header || ihl > avail || total < ihl || total > avail) return PacketKind::Malformed;
    // Summing a correct header including its own checksum field folds to 0xFFFF.
    if (fold(sum16(ip, ihl)) != 0xFFFF) return PacketKind::Malformed;
    const uint16_t frag = be16(ip + 6);
    // Without reassembly a fragment cannot be read as UDP: the more-fragments flag or a nonzero
    // offset reports Other.
    if ((frag & 0x2000) || (frag & 0x1FFF)) return PacketKind::Other;  // a fragment
    if (ip[9] != kProtoUdp) return PacketKind::Other;
    // Both endpoints are reset so the v6 flag and address bytes from an earlier datagram do not
    // carry over.
    out.source = Endpoint{};
    out.destination = Endpoint{};
    std::memcpy(out.source.addr.data(), ip + 12, 4);
    std::memcpy(out.destination.addr.data(), ip + 16, 4);
    // Only total - ihl bytes go to UDP, so padding after the IP packet is not counted as UDP data.
    return parse_udp(ip + ihl, total - ihl, out);
}

PacketKind parse_ipv6(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    if (avail < kIpv6Header || (ip[0] >> 4) != 6) return PacketKind::Malformed;
    const std::size_t payload = be16(ip + 4);
    // The IPv6 payload length excludes the fixed 40-byte header and must fit in the bytes present.
    if (kIpv6Header + payload > avail) return PacketKind::Malformed;
    if (ip[6] != kProtoUdp) return PacketKind::Other;  // extension headers are not followed
    out.source = Endpoint{};
    out.destination = Endpoint{};
    out.source.v6 = out.destination.v6 = true;
    std::memcpy(out.source.addr.data(), ip + 8, 16);
    std::memcpy(out.destination.addr.data(), ip + 24, 16);
    PacketKind k = parse_udp(ip + kIpv6Header, payload, out);
    // The UDP length must match the IPv6 payload exactly: a payload of 100 bytes needs a UDP
    // length field of 100.
    if (k == PacketKind::Udp && out.size + kUdpHeader != payload) return PacketKind::Malformed;
    return k;
}

PacketKind parse_ip(const uint8_t* ip, std::size_t avail, UdpDatagram& out) {
    // For link types carrying bare IP, the version nibble of the first byte decides between IPv4
    // and IPv6.
    if (avail < 1) return PacketKind::Malformed;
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
    return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

// ---- writing -------------------------------------------------------------------

std::array<uint8_t, kGlobalHeaderSize> file_header() {
    std::array<uint8_t, kGlobalHeaderSize> h{};
    // Written little-endian, so readers on either byte order detect the nanosecond magic and its
    // order from the first four bytes.
    put_le32(h.data(), kMagicNano);
    put_le16(h.data() + 4, 2);  // version 2.4
    // Minor version, giving 2.4 together with the major written above.
    put_le16(h.data() + 6, 4);
    // 8: time zone offset 0, 12: accuracy 0
    put_le32(h.data() + 16, kSnapLen);
    put_le32(h.data() + 20, kLinkEthernet);
    return h;
}

namespace {

// Writes the IP header (v4 or v6, as the endpoints are), the UDP header and
// the payload at `ip`; both checksums are filled in. The caller checked the
// sizes.
void write_ip_udp(uint8_t* ip, const Endpoint& src, const Endpoint& dst, const uint8_t* payload, std::size_t size,
                  uint16_t ip_id) {
    const std::size_t ip_len = src.v6 ? kIpv6Header : kIpv4Header;
    const std::size_t udp_len = kUdpHeader + size;
    uint8_t* udp = ip + ip_len;
    uint64_t pseudo = 0;
    if (!src.v6) {
        ip[0] = 0x45;
        ip[1] = 0;
        // The total length covers the IP header, UDP header and payload.
        put_be16(ip + 2, uint16_t(ip_len + udp_len));
        put_be16(ip + 4, ip_id);
        put_be16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = kProtoUdp;
        // The checksum field must be zero while the header is summed; the result is stored just
        // below.
        put_be16(ip + 10, 0);
        std::memcpy(ip + 12, src.addr.data(), 4);
        std::memcpy(ip + 16, dst.addr.data(), 4);
        put_be16(ip + 10, uint16_t(~fold(sum16(ip, kIpv4Header))));
        // The IPv4 pseudo-header is the 8 address bytes plus protocol and UDP length. It seeds the
        // UDP checksum sum without being written anywhere.
        pseudo = sum16(ip + 12, 8) + kProtoUdp + udp_len;
    } else {
        // Clears version, traffic class and flow label in one word before the version nibble is
        // set.
        put_le32(ip, 0);
        ip[0] = 0x60;
        put_be16(ip + 4, uint16_t(udp_len));
        ip[6] = kProtoUdp;
        ip[7] = 64;
        std::memcpy(ip + 8, src.addr.data(), 16);
        std::memcpy(ip + 24, dst.addr.data(), 16);
        // The IPv6 pseudo-header sums the 32 bytes of both addresses plus protocol and UDP length.
        pseudo = sum16(ip + 8, 32) + kProtoUdp + udp_len;
    }
    put_be16(udp, src.port);
    put_be16(udp + 2, dst.port);
    put_be16(udp + 4, uint16_t(udp_len));
    put_be16(udp + 6, 0);
    if (size) std::memcpy(udp + kUdpHeader, payload, size);
    uint16_t ck = uint16_t(~fold(sum16(udp, udp_len, pseudo)));
    // A computed zero is sent as 0xFFFF, because a zero UDP checksum means none was computed.
    put_be16(udp + 6, ck == 0 ? 0xFFFF : ck);
}

// Bytes of IP and UDP headers and payload; 0 if the datagram does not fit
// one unfragmented packet.
std::size_t ip_udp_size(const Endpoint& src, const Endpoint& dst, std::size_t size) {
    // Mixed address families cannot share one IP header, so the size is 0.
    if (src.v6 != dst.v6) return 0;
    const std::size_t ip_len = src.v6 ? kIpv6Header : kIpv4Header;
    const std::size_t udp_len = kUdpHeader + size;
    // Both the UDP length and the IPv4 total length are 16-bit fields. A 65500-byte payload over
    // IPv4 gives 20+8+65500 = 65528 and fits; 65510 gives 65538 and is refused. IPv6 has only the
    // UDP limit.
    if (udp_len > 0xFFFF || (!src.v6 && ip_len + udp_len > 0xFFFF)) return 0;
    return ip_len + udp_len;
}

}  // namespace

bool append_udp_record(std::vector<uint8_t>& out, uint64_t time_ns, const Endpoint& src, const Endpoint& dst,
                       const uint8_t* payload, std::size_t size, uint16_t ip_id) {
    const std::size_t ip_udp = ip_udp_size(src, dst, size);
    const std::size_t caplen = kEthHeader + ip_udp;
    // On refusal nothing is appended and out keeps its size.
    if (ip_udp == 0 || caplen > kSnapLen) return false;

    const std::size_t at = out.size();
    // The record header and packet are appended after any existing contents, so records accumulate
    // in call order.
    out.resize(at + kRecordHeaderSize + caplen);
    uint8_t* r = out.data() + at;
    // Seconds and nanoseconds, matching the nanosecond magic of file_header: 1500000000 ns is
    // written as 1 s and 500000000.
    put_le32(r, uint32_t(time_ns / 1000000000ull));
    put_le32(r + 4, uint32_t(time_ns % 1000000000ull));
    // Captured and original lengths are equal because the whole packet is written.
    put_le32(r + 8, uint32_t(caplen));
    put_le32(r + 12, uint32_t(caplen));

    uint8_t* eth = r + kRecordHeaderSize;
    std::memset(eth, 0, 12);  // no hardware addresses are known: zeros, as loopback captures show
    put_be16(eth + 12, src.v6 ? kEtherIpv6 : kEtherIpv4);
    write_ip_udp(eth + kEthHeader, src, dst, payload, size, ip_id);
    return true;
}

// Returns an empty vector for an unknown link type, an address family the link type cannot carry,
// or a datagram that does not fit one packet.
std::vector<uint8_t> udp_packet(uint32_t linktype, const Endpoint& src, const Endpoint& dst, const uint8_t* payload,
                                std::size_t size, uint16_t ip_id) {
    const std::size_t ip_udp = ip_udp_size(src, dst, size);
    if (ip_udp == 0) return {};
    const uint16_t ethertype = src.v6 ? kEtherIpv6 : kEtherIpv4;
    std::vector<uint8_t> link;
    switch (linktype) {
    case kLinkEthernet:
        // Zeroed hardware addresses, with the ethertype at bytes 12-13.
        link.assign(kEthHeader, 0);
        put_be16(link.data() + 12, ethertype);
        break;
    case kLinkRaw:
        break;
    case kLinkIpv4:
        if (src.v6) return {};
        break;
    case kLinkIpv6:
        if (!src.v6) return {};
        break;
    case kLinkNull:  // address family in the capturing host's order (here little-endian)
        link.assign(4, 0);
        put_le32(link.data(), src.v6 ? 10 : 2);
        break;
    case kLinkLoop:  // address family in network order
        link.assign(4, 0);
        link[3] = src.v6 ? 24 : 2;
        break;
    case kLinkLinuxSll:  // packet type "to us", ARPHRD_LOOPBACK, no address
        link.assign(16, 0);
        put_be16(link.data() + 2, 772);
        put_be16(link.data() + 14, ethertype);
        break;
    case kLinkLinuxSll2:  // protocol, reserved, interface index 1, ARPHRD_LOOPBACK, "to us", no address
        link.assign(20, 0);
        put_be16(link.data(), ethertype);
        link[7] = 1;
        put_be16(link.data() + 8, 772);
        break;
    default:
        return {};
    }
    std::vector<uint8_t> out(link.size() + ip_udp);
    std::copy(link.begin(), link.end(), out.begin());
    write_ip_udp(out.data() + link.size(), src, dst, payload, size, ip_id);
    return out;
}

// ---- reading -------------------------------------------------------------------

std::optional<FileHeader> parse_file_header(const uint8_t* data, std::size_t size) {
    // The lambda reads h.swapped when called, so it already gives the file's order once the magic
    // test below has set that flag.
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
    // rd undoes any swap, so nanos is decided from the normalised magic.
    h.nanos = rd(data) == kMagicNano;
    const uint16_t major = h.swapped ? be16(data + 4) : uint16_t(data[4] | data[5] << 8);
    if (major != 2) return std::nullopt;  // version 2.x (the minor is 4 in practice)
    h.snaplen = rd(data + 16);
    // Only the low 16 bits hold the link type; the upper bits are discarded.
    h.linktype = rd(data + 20) & 0xFFFF;
    return h;
}

PacketKind parse_packet(uint32_t linktype, const uint8_t* p, std::size_t n, UdpDatagram& out) {
    switch (linktype) {
    case kLinkEthernet: {
        if (n < kEthHeader) return PacketKind::Malformed;
        std::size_t off = 12;
        uint16_t type = be16(p + off);
        // Follows at most two stacked 4-byte VLAN or QinQ tags. With one 802.1Q tag the real
        // ethertype sits at 16 and IP starts at 18. A third tag leaves a tag type here, which
        // parse_ethertype reports as Other.
        for (int tags = 0; (type == kEtherVlan || type == kEtherQinQ) && tags < 2; ++tags) {
            off += 4;
            if (n < off + 2) return PacketKind::Malformed;
            type = be16(p + off);
        }
        off += 2;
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
        auto is4 = [](uint32_t f) { return f == 2; };
        auto is6 = [](uint32_t f) { return f == 10 || f == 24 || f == 28 || f == 30; };
        // Either reading of the four bytes may carry the family, since the capturing host's order
        // is unknown.
        if (is4(a) || is4(b)) return parse_ipv4(p + 4, n - 4, out);
        if (is6(a) || is6(b)) return parse_ipv6(p + 4, n - 4, out);
        return PacketKind::Other;
    }
    case kLinkLinuxSll:
        if (n < 16) return PacketKind::Malformed;
        // The 16-byte header carries the protocol in its last two bytes.
        return parse_ethertype(be16(p + 14), p + 16, n - 16, out);
    case kLinkLinuxSll2:
        if (n < 20) return PacketKind::Malformed;
        // Here the 20-byte header carries the protocol in its first two bytes.
        return parse_ethertype(be16(p), p + 20, n - 20, out);
    default:
        return PacketKind::Other;
    }
}

// A heuristic test that bytes are a record header. caplen must be nonzero, no larger than origlen,
// and no larger than the file snaplen, or kMaxCapLen when snaplen is 0 or too big. The fraction
// must stay under one second in the file's unit.
bool Walker::plausible(const uint8_t* p, Hdr& out) const {
    auto rd = [&](const uint8_t* q) { return h_.swapped ? be32(q) : le32(q); };
    const uint32_t sec = rd(p), frac = rd(p + 4);
    out.caplen = rd(p + 8);
    out.origlen = rd(p + 12);
    const uint32_t limit = (h_.snaplen >= 1 && h_.snaplen <= kMaxCapLen) ? h_.snaplen : kMaxCapLen;
    if (out.caplen == 0 || out.caplen > limit || out.caplen > out.origlen || out.origlen > kMaxCapLen) return false;
    if (frac >= (h_.nanos ? 1000000000u : 1000000u)) return false;
    // Microsecond files are scaled by 1000: 2 s with 250 in the fraction gives 2000250000 ns.
    out.time_ns = uint64_t(sec) * 1000000000ull + (h_.nanos ? frac : uint64_t(frac) * 1000u);
    return true;
}

// Fills rec.kind and rec.udp as a side effect; true only for a consistent UDP datagram.
bool Walker::strong(const uint8_t* pkt, std::size_t caplen, Record& rec) const {
    rec.kind = parse_packet(h_.linktype, pkt, caplen, rec.udp);
    return rec.kind == PacketKind::Udp;
}

// window holds file bytes [base, base+size), and at_end says nothing follows it. On Record, pos
// moves past the record. On Skipped, skipped bytes were stepped over and pos moved by that much.
// NeedMore leaves pos alone so the same position is retried with a longer window.
Walker::Step Walker::next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end, uint64_t& pos,
                          Record& rec, uint64_t& skipped) const {
    const uint64_t end = base + size;
    if (pos >= end) return at_end ? Step::End : Step::NeedMore;
    // The bytes at file offset `off` (base <= off <= end); the pointer is
    // formed inside the window only.
    auto at = [window, base](uint64_t off) { return window + std::size_t(off - base); };
    if (end - pos < kRecordHeaderSize) return at_end ? Step::Truncated : Step::NeedMore;

    Hdr h{};
    if (plausible(at(pos), h)) {
        const uint64_t stop = pos + kRecordHeaderSize + h.caplen;
        // The record's data would run past the window: wait for more, or at end of file report it
        // cut off.
        if (stop > end) return at_end ? Step::Truncated : Step::NeedMore;
        rec.offset = pos;
        rec.end = stop;
        rec.time_ns = h.time_ns;
        rec.caplen = h.caplen;
        rec.origlen = h.origlen;
        rec.data = at(pos + kRecordHeaderSize);
        // A UDP record is believed at once. Any other kind is believed only if another plausible
        // header follows, or if it ends the file.
        bool take = strong(rec.data, h.caplen, rec);
        if (!take) {
            // A record of another kind: believe it when the next header
            // looks right too.
            Hdr nh{};
            // The following header is not wholly in the window. Unless the file ends there, more
            // bytes are needed to decide; at the end the last record is accepted.
            if (stop == end || end - stop < kRecordHeaderSize) {
                if (!at_end) return Step::NeedMore;
                take = true;
            } else {
                take = plausible(at(stop), nh);
            }
        }
        if (take) {
            pos = stop;
            return Step::Record;
        }
    }

    // Garbage: look for the next record that holds a consistent UDP datagram.
    Record probe;
    // Scans forward one byte at a time for a plausible header whose data parses as UDP. When the
    // window runs out before the end of file, the scanned bytes are reported as skipped and the
    // scan resumes from there on the next call.
    for (uint64_t q = pos + 1;; ++q) {
        if (end - q < kRecordHeaderSize) {
            if (!at_end) {
                skipped = q - pos;
                pos = q;
                return Step::Skipped;
            }
            // At the end of file with no candidate left, the rest of the file is skipped.
            skipped = end - pos;
            pos = end;
            return Step::Skipped;
        }
        if (!plausible(at(q), h)) continue;
        const uint64_t stop = q + kRecordHeaderSize + h.caplen;
        if (stop > end) {
            if (at_end) continue;  // cannot be whole: keep looking
            skipped = q - pos;     // decide once the window holds the candidate
            pos = q;
            return Step::Skipped;
        }
        if (strong(at(q + kRecordHeaderSize), h.caplen, probe)) {
            skipped = q - pos;
            pos = q;
            return Step::Skipped;
        }
    }
}

// ---- pcapng ----------------------------------------------------------------------

namespace {

constexpr uint32_t kBlockMin = 12;      // type, length, trailing length
constexpr uint32_t kShbMin = 28;        // + byte-order magic, version, section length
constexpr uint32_t kIdbMin = 20;        // + link type, reserved, snapshot length
constexpr uint32_t kEpbHeader = 28;     // type, length, interface, time (2), captured and original length
constexpr uint32_t kSpbHeader = 12;     // type, length, original length
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptTsresol = 9;
constexpr uint16_t kOptTsoffset = 14;

inline uint32_t rd32(const uint8_t* p, bool swapped) { return swapped ? be32(p) : le32(p); }
inline uint16_t rd16(const uint8_t* p, bool swapped) {
    return swapped ? be16(p) : uint16_t(p[0] | (p[1] << 8));
}
// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Block lengths count the whole block, including both length fields, so they are multiples of 4
// and at least the minimum for the kind.
bool plausible_length(uint32_t len, uint32_t min) { return len >= min && len % 4 == 0 && len <= kMaxBlockSize; }

// The byte order a section header at `p` declares: 0 little-endian, 1 swapped, -1 none.
int section_order(const uint8_t* p) {
    // The byte-order magic sits at offset 8 of a section header.
    if (le32(p + 8) == kByteOrderMagic) return 0;
    if (be32(p + 8) == kByteOrderMagic) return 1;
    return -1;
}

// Packet blocks and descriptions: the types the resynchronisation looks for.
bool known_type(uint32_t t) {
    return t == kBlockInterface || t == kBlockPacketObsolete || t == kBlockSimplePacket ||
           t == kBlockNameResolution || t == kBlockInterfaceStats || t == kBlockEnhancedPacket;
}
// Standard blocks that hold nothing the reader needs.
bool ignored_type(uint32_t t) {
    return t == kBlockNameResolution || t == kBlockInterfaceStats || t == kBlockSystemdJournal ||
           t == kBlockDecryptionSecrets || t == kBlockCustom || t == kBlockCustomNoCopy;
}

// 10^e. to_ns calls it only with e <= 10 for usable interfaces, well inside 64 bits.
uint64_t pow10(unsigned e) {
    uint64_t v = 1;
    while (e--) v *= 10;
    return v;
}

}  // namespace

// Binary resolution 2^-exp s: ts 512 at exp 10 gives 512e9 >> 10 = 500000000 ns. Decimal 10^-exp
// s: exp 6 turns ts 3 into 3000 ns, and exp 12 turns ts 5000 into 5 ns. The 128-bit product cannot
// overflow for exp up to 63.
uint64_t PcapngWalker::Interface::to_ns(uint64_t ts) const {
    unsigned __int128 ns;
    if (binary) {
        ns = (static_cast<unsigned __int128>(ts) * 1000000000u) >> exp;
    } else if (exp <= 9) {
        ns = static_cast<unsigned __int128>(ts) * pow10(9u - exp);
    } else {
        ns = ts / pow10(exp - 9u);
    }
    // The interface offset in seconds is added, then the result is clamped to the uint64 range
    // instead of wrapping.
    const __int128 shifted = static_cast<__int128>(ns) + static_cast<__int128>(offset_s) * 1000000000;
    if (shifted < 0) return 0;
    if (shifted > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(shifted);
}

// Returns the section whose offset is the greatest one <= pos, or null before the first section.
// The cached index last_ is checked first, because consecutive calls usually fall in one section.
// Otherwise upper_bound finds it: sections at 0 and 1000 with pos 1500 give index 1.
const PcapngWalker::Section* PcapngWalker::section_at(uint64_t pos) {
    if (sections_.empty() || pos < sections_.front().offset) return nullptr;
    if (!(last_ < sections_.size() && sections_[last_].offset <= pos &&
          (last_ + 1 == sections_.size() || pos < sections_[last_ + 1].offset))) {
        auto it = std::upper_bound(sections_.begin(), sections_.end(), pos,
                                   [](uint64_t p, const Section& s) { return p < s.offset; });
        last_ = std::size_t(it - sections_.begin()) - 1;
    }
    return &sections_[last_];
}

// Is there a correctly framed block at q? `s`: the section q lies in (for
// blocks other than section headers). `strict`: only types the walker knows,
// with a consistent body (the resynchronisation's test).
PcapngWalker::Frame PcapngWalker::framed(const uint8_t* p, uint64_t q, uint64_t end, bool at_end, const Section* s,
                                         bool strict) const {
    // Later means more bytes are needed, PastEnd means the block would run past the end of the
    // file, Bad means not a block here, and Good means framed.
    if (end - q < kBlockMin) return at_end ? Frame::PastEnd : Frame::Later;
    bool swapped;
    // The section header type is tested before any byte order is known; its own magic then
    // supplies the order for its length and version.
    uint32_t type = le32(p);
    uint32_t len;
    if (type == kBlockSectionHeader) {
        if (end - q < kShbMin) return at_end ? Frame::PastEnd : Frame::Later;
        const int order = section_order(p);
        if (order < 0) return Frame::Bad;
        swapped = order == 1;
        len = rd32(p + 4, swapped);
        // Only major version 1 sections are accepted.
        if (!plausible_length(len, kShbMin) || rd16(p + 12, swapped) != 1) return Frame::Bad;
    } else {
        // Any other block needs its section's byte order, so none can be framed before a section
        // header.
        if (!s) return Frame::Bad;
        swapped = s->swapped;
        type = rd32(p, swapped);
        len = rd32(p + 4, swapped);
        if (!plausible_length(len, kBlockMin)) return Frame::Bad;
        if (strict && !known_type(type)) return Frame::Bad;
    }
    if (len > end - q) return at_end ? Frame::PastEnd : Frame::Later;
    // The trailing length must repeat the leading one; this is the main framing check.
    if (rd32(p + len - 4, swapped) != len) return Frame::Bad;
    if (strict && (type == kBlockEnhancedPacket || type == kBlockPacketObsolete)) {
        if (len < kEpbHeader + 4) return Frame::Bad;
        const uint32_t id = type == kBlockPacketObsolete ? rd16(p + 8, swapped) : rd32(p + 8, swapped);
        const uint32_t caplen = rd32(p + 20, swapped);
        // In the strict test a packet block must name an interface already described in this
        // section, and its captured length must fit in the block body.
        if (caplen > len - kEpbHeader - 4 || !interface(*s, id, q)) return Frame::Bad;
    } else if (strict && type == kBlockInterface && len < kIdbMin) {
        return Frame::Bad;
    }
    return Frame::Good;
}

const PcapngWalker::Interface* PcapngWalker::interface(const Section& s, uint32_t id, uint64_t pos) const {
    if (id >= s.n_ifs) return nullptr;
    const Interface& i = ifs_[s.first_if + id];
    // Only an interface whose description lies before pos counts, so a packet cannot use an
    // interface described after it.
    return i.offset < pos ? &i : nullptr;
}

bool PcapngWalker::take_section(const uint8_t* p, uint64_t pos) {
    auto it = std::lower_bound(sections_.begin(), sections_.end(), pos,
                               [](const Section& s, uint64_t v) { return s.offset < v; });
    // Met before (a frame read again), or met only now while reading a frame
    // again (the index was built without it): either way nothing to add.
    if (it != sections_.end()) return true;
    // Sections and interfaces share one cap. full_at_ keeps the lowest offset where the cap was
    // hit, and next skips everything from there.
    if (sections_.size() + ifs_.size() >= kMaxPcapngDescriptions) {
        full_at_ = std::min(full_at_, pos);
        return false;
    }
    Section s;
    s.offset = pos;
    s.swapped = section_order(p) == 1;
    s.first_if = ifs_.size();
    sections_.push_back(s);
    // Keeps the section_at cache pointing at the newest section.
    last_ = sections_.size() - 1;
    return true;
}

void PcapngWalker::take_interface(const uint8_t* p, uint64_t pos, uint32_t len, const Section& s) {
    for (std::size_t k = 0; k < s.n_ifs; ++k)
        if (ifs_[s.first_if + k].offset == pos) return;  // met before
    // Interfaces are added only to the newest section and in increasing offset order, so
    // re-reading an earlier stretch of the file adds nothing.
    if (&s != &sections_.back() || (s.n_ifs && ifs_[s.first_if + s.n_ifs - 1].offset > pos)) return;
    if (sections_.size() + ifs_.size() >= kMaxPcapngDescriptions) {
        full_at_ = std::min(full_at_, pos);
        return;
    }
    const bool sw = s.swapped;
    Interface i;
    i.offset = pos;
    i.linktype = rd16(p + 8, sw);
    i.snaplen = rd32(p + 12, sw);
    // Options, up to the end of the block; a malformed one ends them.
    const uint8_t* o = p + 16;
    const uint8_t* stop = p + len - 4;
    // Each option is code, length, then a value padded to 4 bytes. An option running past the
    // block ends the list.
    while (stop - o >= 4) {
        const uint16_t code = rd16(o, sw), olen = rd16(o + 2, sw);
        if (code == kOptEnd || uint32_t(stop - o - 4) < olen) break;
        const uint8_t* v = o + 4;
        if (code == kOptTsresol && olen >= 1) {
            i.binary = (v[0] & 0x80) != 0;
            i.exp = uint8_t(v[0] & 0x7F);
            // Resolutions beyond these limits are marked unusable, and packet refuses their
            // timestamps.
            i.usable = i.binary ? i.exp <= 63 : i.exp <= 19;
        } else if (code == kOptTsoffset && olen >= 8) {
            const uint64_t lo = rd32(v, sw), hi = rd32(v + 4, sw);
            // The first four bytes hold the low word in little-endian sections and the high word
            // in swapped ones.
            i.offset_s = static_cast<int64_t>(sw ? (lo << 32 | hi) : (hi << 32 | lo));
        }
        o = v + pad4(olen);
    }
    ifs_.push_back(i);
    ++sections_.back().n_ifs;
}

// Fills rec from an enhanced, obsolete or simple packet block. It returns false only when the
// block is too short, names no interface described before it, or, for timestamped kinds, its
// interface's resolution is unusable or its captured length overruns the body. A non-UDP packet
// still returns true, and rec.kind tells its kind.
bool PcapngWalker::packet(const uint8_t* p, uint64_t pos, uint32_t type, uint32_t len, const Section& s,
                          Record& rec) const {
    const bool sw = s.swapped;
    const Interface* itf = nullptr;
    uint32_t caplen, origlen;
    const uint8_t* data;
    uint64_t time_ns = 0;
    if (type == kBlockSimplePacket) {
        if (len < kSpbHeader + 4) return false;
        itf = interface(s, 0, pos);
        if (!itf) return false;
        origlen = rd32(p + 8, sw);
        // Simple packets carry no captured length: it is the least of origlen, the body and the
        // snaplen. A 76-byte block with origlen 100 and snaplen 0 gives min(100, 76-16) = 60.
        caplen = std::min(origlen, len - kSpbHeader - 4);
        if (itf->snaplen) caplen = std::min(caplen, itf->snaplen);
        data = p + kSpbHeader;
    } else {
        if (len < kEpbHeader + 4) return false;
        const uint32_t id = type == kBlockPacketObsolete ? rd16(p + 8, sw) : rd32(p + 8, sw);
        itf = interface(s, id, pos);
        caplen = rd32(p + 20, sw);
        origlen = rd32(p + 24, sw);
        if (!itf || !itf->usable || caplen > len - kEpbHeader - 4) return false;
        // The timestamp is stored high word first, in units of the interface's resolution.
        time_ns = itf->to_ns(uint64_t(rd32(p + 12, sw)) << 32 | rd32(p + 16, sw));
        data = p + kEpbHeader;
    }
    rec.offset = pos;
    rec.end = pos + len;
    rec.time_ns = time_ns;
    rec.caplen = caplen;
    rec.origlen = origlen;
    rec.data = data;
    // The link type comes from the block's interface, so sections may mix link types.
    rec.kind = parse_packet(itf->linktype, data, caplen, rec.udp);
    return true;
}

PcapngWalker::Step PcapngWalker::next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end,
                                      uint64_t& pos, Record& rec, uint64_t& skipped) {
    const uint64_t end = base + size;
    // The bytes at file offset `off` (base <= off <= end); the pointer is
    // formed inside the window only.
    auto at = [window, base](uint64_t off) { return window + std::size_t(off - base); };
    for (;;) {
        if (pos >= end) return at_end ? Step::End : Step::NeedMore;
        // Once the description cap was hit at or before pos, all remaining bytes are reported as
        // skipped.
        if (pos >= full_at_) {
            // Beyond what the walker can keep track of: the rest is skipped.
            skipped = end - pos;
            pos = end;
            return Step::Skipped;
        }
        const Section* s = section_at(pos);
        // The lenient framing used here accepts any block type within the current section.
        const Frame f = framed(at(pos), pos, end, at_end, s, false);
        if (f == Frame::Later) return Step::NeedMore;
        if (f == Frame::Good) {
            const uint8_t* p = at(pos);
            const bool shb = le32(p) == kBlockSectionHeader;
            const bool sw = shb ? section_order(p) == 1 : s->swapped;
            const uint32_t type = shb ? kBlockSectionHeader : rd32(p, sw);
            const uint32_t len = rd32(p + 4, sw);
            if (type == kBlockSectionHeader) {
                // When the cap is hit, full_at_ is now <= pos, and the loop's next pass skips the
                // rest.
                if (!take_section(p, pos)) continue;  // beyond the limit: skipped above
                pos += len;
                continue;
            }
            if (type == kBlockInterface && len >= kIdbMin) {
                take_interface(p, pos, len, *s);
                if (pos >= full_at_) continue;
                pos += len;
                continue;
            }
            if (type == kBlockEnhancedPacket || type == kBlockPacketObsolete || type == kBlockSimplePacket) {
                if (packet(p, pos, type, len, *s, rec)) {
                    pos += len;
                    return Step::Record;
                }
            } else if (ignored_type(type)) {
                pos += len;
                continue;
            }
            // Framed, but unknown or unusable: stepped over and counted.
            skipped = len;
            pos += len;
            return Step::Skipped;
        }
        // Garbage, or a block cut by the end of the file: look for the next
        // correctly framed block of a known kind.
        for (uint64_t q = pos + 1;; ++q) {
            if (q >= end || end - q < kBlockMin) {
                if (!at_end) {
                    // Without the end of file, the skip stops at the first offset not yet scanned.
                    // The last kBlockMin-1 bytes may start a block and are examined after more
                    // data arrives: pos 100, end 200 gives stop 189 and skipped 89.
                    const uint64_t stop = std::max(pos + 1, end > kBlockMin ? end - kBlockMin + 1 : pos + 1);
                    skipped = stop - pos;
                    pos = stop;
                    return Step::Skipped;
                }
                // A block at pos that runs past the end, with no framed block after it, is
                // reported cut off and pos stays put.
                if (f == Frame::PastEnd) return Step::Truncated;
                skipped = end - pos;
                pos = end;
                return Step::Skipped;
            }
            const Frame c = framed(at(q), q, end, at_end, section_at(q), true);
            if (c == Frame::Good || c == Frame::Later) {
                skipped = q - pos;
                pos = q;
                return Step::Skipped;
            }
        }
    }
}

std::optional<CaptureWalker> CaptureWalker::for_file(const uint8_t* head, std::size_t size) {
    // The classic pcap header is tried first; otherwise a pcapng section header with a valid
    // byte-order magic is required.
    if (auto h = parse_file_header(head, size)) return CaptureWalker(Walker(*h));
    if (head && size >= kShbMin && le32(head) == kBlockSectionHeader && section_order(head) >= 0)
        return CaptureWalker(PcapngWalker());
    return std::nullopt;
}

// ---- building pcapng -----------------------------------------------------------------

void PcapngBuilder::put32(std::vector<uint8_t>& b, uint32_t v) const {
    // big_ selects the byte order of every field the builder writes.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(big_ ? v >> (24 - 8 * i) : v >> (8 * i)));
}
void PcapngBuilder::put16(std::vector<uint8_t>& b, uint16_t v) const {
    b.push_back(uint8_t(big_ ? v >> 8 : v));
    b.push_back(uint8_t(big_ ? v : v >> 8));
}

void PcapngBuilder::block(uint32_t type, const std::vector<uint8_t>& body) {
    // Block length = 12 bytes of framing plus the body padded to 4: a 5-byte body gives 20.
    const uint32_t len = uint32_t(kBlockMin + pad4(uint32_t(body.size())));
    put32(bytes, type);
    put32(bytes, len);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Zero padding brings the body to its padded size.
    bytes.resize(bytes.size() + (pad4(uint32_t(body.size())) - body.size()), 0);
    put32(bytes, len);
}

void PcapngBuilder::section_header() {
    std::vector<uint8_t> b;
    // The magic is written in the builder's order, so a reader learns the section's byte order
    // from it.
    put32(b, kByteOrderMagic);
    put16(b, 1);
    put16(b, 0);
    put32(b, 0xFFFFFFFFu);  // section length: not given
    put32(b, 0xFFFFFFFFu);
    block(kBlockSectionHeader, b);
    // Interface numbering restarts in each section, matching how readers count interfaces per
    // section.
    interfaces_ = 0;
}

uint32_t PcapngBuilder::interface(uint32_t linktype, uint32_t snaplen, int tsresol, int64_t tsoffset_s) {
    std::vector<uint8_t> b;
    put16(b, uint16_t(linktype));
    put16(b, 0);
    put32(b, snaplen);
    // A negative tsresol omits the option. The one-byte value is padded to 4 bytes.
    if (tsresol >= 0) {
        put16(b, kOptTsresol);
        put16(b, 1);
        b.push_back(uint8_t(tsresol));
        b.insert(b.end(), 3, 0);
    }
    if (tsoffset_s != 0) {
        put16(b, kOptTsoffset);
        put16(b, 8);
        const uint64_t v = uint64_t(tsoffset_s);
        // A 64-bit value in the section's byte order.
        if (big_) {
            put32(b, uint32_t(v >> 32));
            put32(b, uint32_t(v));
        } else {
            put32(b, uint32_t(v));
            put32(b, uint32_t(v >> 32));
        }
    }
    // An end-of-options marker is written only when some option was written.
    if (tsresol >= 0 || tsoffset_s != 0) {
        put16(b, kOptEnd);
        put16(b, 0);
    }
    block(kBlockInterface, b);
    // Returns the new interface's index within the current section, for use in enhanced_packet.
    return interfaces_++;
}

void PcapngBuilder::enhanced_packet(uint32_t interface, uint64_t ts, const uint8_t* data, std::size_t caplen,
                                    uint32_t origlen) {
    std::vector<uint8_t> b;
    put32(b, interface);
    put32(b, uint32_t(ts >> 32));
    put32(b, uint32_t(ts));
    put32(b, uint32_t(caplen));
    // An origlen of 0 is taken to mean that the whole packet was captured.
    put32(b, origlen ? origlen : uint32_t(caplen));
    b.insert(b.end(), data, data + caplen);
    block(kBlockEnhancedPacket, b);
}

void PcapngBuilder::simple_packet(const uint8_t* data, std::size_t caplen, uint32_t origlen) {
    std::vector<uint8_t> b;
    // Simple packets carry only the original length; readers derive the captured length from the
    // block size.
    put32(b, origlen ? origlen : uint32_t(caplen));
    b.insert(b.end(), data, data + caplen);
    block(kBlockSimplePacket, b);
}

}  // namespace pcap
}  // namespace zq
