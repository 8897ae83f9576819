// Device discovery: the "ZQXIPREQ" request, the answer parser, the list of
// answering devices, the broadcast addresses of this host, and the UDP
// channel that sends requests and collects answers.
//
// docs/discovery-and-firmware.md describes the request and answer layouts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// ---- broadcast addresses -----------------------------------------------------------

// One IPv4 interface address of this host, addresses in host byte order.
struct InterfaceAddress {
    std::string name;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t broadcast = 0;   // valid when has_broadcast
    bool has_broadcast = false;
    bool up = false;
    bool loopback = false;
    bool point_to_point = false;
};

// The IPv4 interface addresses of this host (getifaddrs).
std::vector<InterfaceAddress> local_interfaces();

// Where a request goes: 255.255.255.255 first, then the broadcast address of
// every interface that is up (loopback included, 127.255.255.255 for
// 127.0.0.1/8), each once. Point-to-point links and /31, /32 networks have no
// broadcast address and are left out. Host byte order.
std::vector<uint32_t> broadcast_targets(const std::vector<InterfaceAddress>& interfaces);

std::string dotted(uint32_t host_order_address);

// ---- the channel -------------------------------------------------------------------

struct ChannelStats {
    uint64_t datagrams = 0;    // everything received
    uint64_t accepted = 0;     // new devices listed
    uint64_t duplicates = 0;   // answers of a device already listed
    uint64_t malformed = 0;    // datagrams that are no valid answer
    uint64_t over_limit = 0;   // valid answers of new devices beyond kMaxDevices
    uint64_t sends_ok = 0;     // request datagrams sent
    uint64_t sends_failed = 0; // request datagrams the system refused
};

// A UDP socket allowed to broadcast, bound to an ephemeral port on every local
// address, with a receive thread that collects answers from the moment it opens.
class Channel {
public:
    explicit Channel(uint16_t discovery_port);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool open(std::string* error = nullptr);
    // Sends `text` to every broadcast target on the discovery port. True when
    // at least one target took it.
    bool send(const std::string& text);
    // The devices heard since open(), in order of first arrival.
    std::vector<ip_info_t> devices() const;
    ChannelStats stats() const;
    void close();
    bool is_open() const { return open_.load(); }
    uint16_t local_port() const;

private:
    struct Io;
    void receive_loop();

    uint16_t port_;
    std::unique_ptr<Io> io_;
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    AnswerList list_;
    ChannelStats stats_;
};

}  // namespace discovery
}  // namespace zq
