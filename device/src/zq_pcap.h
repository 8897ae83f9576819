// Capture files: writing UDP datagrams as whole packets and walking the
// records of a capture, damaged or not, in either of the two capture formats
// packet analysers use: the classic pcap file and its successor pcapng.
//
// Pure byte-buffer code, no I/O. The recorder writes nanosecond-resolution,
// little-endian pcap files with Ethernet framing (IPv4 or IPv6, then UDP), so
// that packet analysers show the device's datagrams with their original
// addresses, ports and arrival times. The readers also accept what common
// capture tools write: both byte orders, any time stamp resolution, and the
// link types Ethernet (with VLAN tags), raw IP, Linux cooked (v1 and v2) and
// BSD loopback; pcapng files with several sections and interfaces.
// docs/file-formats.md describes both layouts byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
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

// One record of a capture as found by a walker: a pcap record or a pcapng
// packet block.
struct Record {
    uint64_t offset = 0;   // file offset of the record header (pcapng: of the block)
    uint64_t end = 0;      // file offset one past the record (its header, packet and padding)
    uint64_t time_ns = 0;  // ns since the Unix epoch (0: the block carries no time stamp)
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

// ---- pcapng ----------------------------------------------------------------------

// Block types (the first four bytes of every block).
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0Au;  // SHB, the same in both byte orders
constexpr uint32_t kBlockInterface = 0x00000001u;      // IDB
constexpr uint32_t kBlockPacketObsolete = 0x00000002u; // the old packet block (16-bit interface id)
constexpr uint32_t kBlockSimplePacket = 0x00000003u;   // SPB: no interface id, no time stamp
constexpr uint32_t kBlockNameResolution = 0x00000004u;
constexpr uint32_t kBlockInterfaceStats = 0x00000005u;
constexpr uint32_t kBlockEnhancedPacket = 0x00000006u; // EPB
constexpr uint32_t kBlockSystemdJournal = 0x00000009u;
constexpr uint32_t kBlockDecryptionSecrets = 0x0000000Au;
constexpr uint32_t kBlockCustom = 0x00000BADu;
constexpr uint32_t kBlockCustomNoCopy = 0x40000BADu;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
// Largest block the reader believes in: a packet block holding kMaxCapLen
// bytes with room for its options. Larger blocks count as damage.
constexpr uint32_t kMaxBlockSize = 1u << 19;
// Sections plus interfaces the reader keeps track of in one file. A file that
// declares more is read up to the block that goes beyond, the rest skipped.
constexpr std::size_t kMaxPcapngDescriptions = 4096;

// Walks the blocks of a pcapng file and hands out its packets as the same
// Records the pcap walker produces (`offset`/`end` frame the packet block).
// Section headers and interface descriptions are taken in as they are met
// (byte order, link type, snapshot length, time stamp resolution and offset)
// and kept, a few dozen bytes each, so that any packet block can later be
// read again on its own from its offset.
//
// Blocks that are framed correctly (a plausible length, repeated at the
// block's end) but unknown, or packet blocks naming no known interface, are
// stepped over and reported as Skipped bytes; the other standard blocks
// (name resolution, statistics, secrets, custom) are passed over silently.
// Anything else is garbage: the walker moves on one byte at a time to the
// next correctly framed block of a known type.
class PcapngWalker {
public:
    using Step = Walker::Step;

    // One step from file offset `pos`, as Walker::next. The first call of a
    // file starts at offset 0, its first section header.
    Step next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end, uint64_t& pos, Record& rec,
              uint64_t& skipped);

    std::size_t sections() const { return sections_.size(); }
    std::size_t interfaces() const { return ifs_.size(); }

private:
    struct Interface {
        uint64_t offset = 0;  // of its description block
        uint32_t linktype = 0;
        uint32_t snaplen = 0;  // 0 = no limit
        bool usable = true;    // false: a time stamp resolution that cannot be converted
        bool binary = false;   // resolution 2^-exp (else 10^-exp)
        uint8_t exp = 6;
        int64_t offset_s = 0;  // if_tsoffset, seconds added to every time stamp
        uint64_t to_ns(uint64_t ts) const;
    };
    struct Section {
        uint64_t offset = 0;  // of its section header
        bool swapped = false;
        std::size_t first_if = 0, n_ifs = 0;  // its interfaces in ifs_
    };
    enum class Frame { Good, Bad, Later, PastEnd };

    const Section* section_at(uint64_t pos);
    // `p`: the bytes at file offset q.
    Frame framed(const uint8_t* p, uint64_t q, uint64_t end, bool at_end, const Section* s, bool strict) const;
    bool take_section(const uint8_t* p, uint64_t pos);
    void take_interface(const uint8_t* p, uint64_t pos, uint32_t len, const Section& s);
    bool packet(const uint8_t* p, uint64_t pos, uint32_t type, uint32_t len, const Section& s, Record& rec) const;
    const Interface* interface(const Section& s, uint32_t id, uint64_t pos) const;

    std::vector<Section> sections_;
    std::vector<Interface> ifs_;
    std::size_t last_ = 0;         // section of the previous lookup
    uint64_t full_at_ = UINT64_MAX;  // offset of the first description beyond kMaxPcapngDescriptions
};

// Either walker, chosen by the file's first bytes.
class CaptureWalker {
public:
    using Step = Walker::Step;

    // nullopt when `head` (the first bytes of a file, at least 24 of them
    // when the file has that many) starts neither a pcap nor a pcapng file.
    static std::optional<CaptureWalker> for_file(const uint8_t* head, std::size_t size);

    bool pcapng() const { return std::holds_alternative<PcapngWalker>(w_); }
    // Where the first record (pcap) or block (pcapng) starts.
    uint64_t first_offset() const { return pcapng() ? 0 : kGlobalHeaderSize; }

    Step next(const uint8_t* window, uint64_t base, std::size_t size, bool at_end, uint64_t& pos, Record& rec,
              uint64_t& skipped) {
        if (auto* ng = std::get_if<PcapngWalker>(&w_)) return ng->next(window, base, size, at_end, pos, rec, skipped);
        return std::get<Walker>(w_).next(window, base, size, at_end, pos, rec, skipped);
    }

private:
    explicit CaptureWalker(Walker w) : w_(std::move(w)) {}
    explicit CaptureWalker(PcapngWalker w) : w_(std::move(w)) {}
    std::variant<Walker, PcapngWalker> w_;
};

// ---- building captures (tests, benchmarks, fuzz seeds) ----------------------------

// One UDP datagram as a captured packet of link type `linktype` (Ethernet,
// raw IP, IPv4/IPv6, BSD/OpenBSD loopback, Linux cooked v1 and v2), with
// consistent IP and UDP headers and checksums. Empty if it cannot be built.
std::vector<uint8_t> udp_packet(uint32_t linktype, const Endpoint& src, const Endpoint& dst, const uint8_t* payload,
                                std::size_t size, uint16_t ip_id = 0);

// Appends pcapng blocks to `bytes`, in either byte order.
class PcapngBuilder {
public:
    explicit PcapngBuilder(bool big_endian = false) : big_(big_endian) {}

    std::vector<uint8_t> bytes;

    void section_header();
    // An interface of the current section; returns its id. `tsresol`: the
    // if_tsresol byte (6 = microseconds, 9 = nanoseconds, 0x80 | n = 2^-n),
    // negative: no option (microseconds). `tsoffset_s`: if_tsoffset, 0 = none.
    uint32_t interface(uint32_t linktype, uint32_t snaplen = 0, int tsresol = -1, int64_t tsoffset_s = 0);
    // `ts` in the interface's units. `origlen` 0: the captured length.
    void enhanced_packet(uint32_t interface, uint64_t ts, const uint8_t* data, std::size_t caplen,
                         uint32_t origlen = 0);
    void simple_packet(const uint8_t* data, std::size_t caplen, uint32_t origlen = 0);
    // Any block: type, then the body (padded to four bytes).
    void block(uint32_t type, const std::vector<uint8_t>& body);

private:
    void put32(std::vector<uint8_t>& b, uint32_t v) const;
    void put16(std::vector<uint8_t>& b, uint16_t v) const;
    bool big_;
    uint32_t interfaces_ = 0;
};

}  // namespace pcap
}  // namespace zq
