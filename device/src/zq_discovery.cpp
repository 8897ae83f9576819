/*
 * Discovers devices on the local network: it recognises the fixed discovery request, turns 48-byte
 * answers into ip_info_t and back, and runs a broadcast UDP channel that collects answers.
 * Channel::open binds a broadcast-enabled socket to a system-chosen port and starts one thread
 * running the asio context. receive_loop re-arms itself after each datagram and files each parsed
 * answer in an AnswerList under mutex_. send() takes broadcast targets from the current
 * interfaces, posts the sends onto the I/O thread and waits up to two seconds. close() stops the
 * context and joins the thread before closing the socket.
 */
#include "zq_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>

#include <boost/asio.hpp>

#include "zq_wire.h"

namespace zq {
namespace discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kSerialOffset = 32;  // inside the 48-byte answer

// Accepts 1 to kSerialField printable, non-blank characters followed only by zero bytes: "AB12"
// then zeros passes, "AB 12" fails on the blank, and "AB", a zero, then "X" fails on the X. A
// field filled to the end with no zero also passes.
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

// Any length other than N is refused, e.g. a 3-byte vector for a 4-byte address field.
template <std::size_t N>
bool copy_exact(uint8_t (&dst)[N], const std::vector<uint8_t>& src) {
    if (src.size() != N) return false;
    std::memcpy(dst, src.data(), N);
    return true;
}

template <std::size_t N>
std::vector<uint8_t> to_vector(const uint8_t (&src)[N]) {
    return std::vector<uint8_t>(src, src + N);
}

// Every field is compared, so the same device answering with a changed port or address is a new
// entry.
bool same_device(const ip_info_t& a, const ip_info_t& b) {
    return a.mac == b.mac && a.gateway == b.gateway && a.netmask == b.netmask && a.device_ip == b.device_ip &&
           a.local_ip == b.local_ip && a.device_port == b.device_port && a.local_port == b.local_port &&
           a.serial_number == b.serial_number;
}

}  // namespace

bool is_request(const uint8_t* data, std::size_t size) {
    return data && size == wire::kDiscoveryRequestSize &&
           std::memcmp(data, wire::kDiscoveryRequest, wire::kDiscoveryRequestSize) == 0;
}

std::optional<ip_info_t> parse_answer(const uint8_t* data, std::size_t size) {
    auto a = wire::decode_discovery_answer(data, size);
    // The serial is checked on the raw bytes, where the padding after its end is still visible.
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
    // Copying into a zero-filled field lets serial_field_ok see the padding: an empty serial, a
    // blank, or bytes after an embedded zero are refused.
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
    // Duplicates are checked before the limit, so a known device still reports Duplicate when the
    // list is full.
    if (devices_.size() >= kMaxDevices) return Added::Full;
    devices_.push_back(info);
    return Added::New;
}

// ---- broadcast addresses -----------------------------------------------------------

std::vector<InterfaceAddress> local_interfaces() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    // On failure the list is empty, and broadcast_targets then yields only the limited broadcast.
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // An interface counts as up only when it is both up and running.
        a.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        a.loopback = i->ifa_flags & IFF_LOOPBACK;
        a.point_to_point = i->ifa_flags & IFF_POINTOPOINT;
        // ifa_broadaddr and ifa_dstaddr share storage: only meaningful with IFF_BROADCAST.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
            a.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
            a.has_broadcast = a.broadcast != 0;
        }
        out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::vector<uint32_t> broadcast_targets(const std::vector<InterfaceAddress>& interfaces) {
    // The limited broadcast address always comes first; push skips any address already listed.
    std::vector<uint32_t> out{0xFFFFFFFFu};
    auto push = [&out](uint32_t a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    for (const auto& i : interfaces) {
        // Down interfaces and point-to-point links get no broadcast target.
        if (!i.up || i.point_to_point) continue;
        if (i.has_broadcast) {
            push(i.broadcast);
            continue;
        }
        // No broadcast address given (loopback): the top of the network. A /31
        // or /32 network has no broadcast address of its own.
        if ((i.netmask & 0x3u) != 0) continue;
        push((i.address & i.netmask) | ~i.netmask);
    }
    return out;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

// ---- the channel -------------------------------------------------------------------

struct Channel::Io {
    asio::io_context ctx;
    udp::socket socket{ctx};
    udp::endpoint from;
    std::array<uint8_t, 2048> buf{};  // larger than any answer: a longer datagram shows as a wrong size
};

Channel::Channel(uint16_t discovery_port) : port_(discovery_port) {}

Channel::~Channel() { close(); }

bool Channel::open(std::string* error) {
    // Reopening drops the previous socket and thread, and the list and counters start empty.
    close();
    io_ = std::make_unique<Io>();
    boost::system::error_code ec;
    io_->socket.open(udp::v4(), ec);
    if (!ec) io_->socket.set_option(asio::socket_base::broadcast(true), ec);
    // Port 0 lets the system pick the local port; local_port() reports it.
    if (!ec) io_->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
        if (error) *error = ec.message();
        io_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        list_.clear();
        stats_ = ChannelStats{};
    }
    stopping_ = false;
    // The receive is queued before the thread starts so that run() has work and does not return at
    // once.
    receive_loop();
    thread_ = std::thread([this] { io_->ctx.run(); });
    // open_ is set last; send() refuses until the socket and thread are ready.
    open_ = true;
    return true;
}

void Channel::receive_loop() {
    io_->socket.async_receive_from(asio::buffer(io_->buf), io_->from, [this](boost::system::error_code ec, std::size_t n) {
        // Returning without re-arming ends the loop; with no other work left, run() returns and
        // the thread ends.
        if (ec == asio::error::operation_aborted || stopping_ || !io_->socket.is_open()) return;
        if (!ec) {
            auto info = parse_answer(io_->buf.data(), n);
            std::lock_guard<std::mutex> lk(mutex_);
            ++stats_.datagrams;
            if (!info) {
                ++stats_.malformed;
            } else {
                switch (list_.add(*info)) {
                case AnswerList::Added::New: ++stats_.accepted; break;
                case AnswerList::Added::Duplicate: ++stats_.duplicates; break;
                case AnswerList::Added::Full: ++stats_.over_limit; break;
                }
            }
        }
        // Errors such as a refused earlier send (ICMP) are not fatal: keep listening.
        receive_loop();
    });
}

bool Channel::send(const std::string& text) {
    if (!open_) return false;
    // Targets are computed on the caller's thread, so interface changes are picked up on every
    // send.
    const auto targets = broadcast_targets(local_interfaces());
    // The promise is shared with the handler; if the handler is destroyed unrun, the future
    // reports a broken promise, caught below.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto payload = std::make_shared<std::string>(text);
    // The socket belongs to the I/O thread: send from there.
    asio::post(io_->ctx, [this, targets, payload, done] {
        bool any = false;
        uint64_t ok = 0, failed = 0;
        for (uint32_t t : targets) {
            boost::system::error_code ec;
            // One failed target does not stop the others; the result is true if any send
            // succeeded.
            io_->socket.send_to(asio::buffer(*payload), udp::endpoint(asio::ip::address_v4(t), port_), 0, ec);
            if (ec) {
                ++failed;
            } else {
                ++ok;
                any = true;
            }
        }
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stats_.sends_ok += ok;
            stats_.sends_failed += failed;
        }
        done->set_value(any);
    });
    // After the timeout false is returned, though the send may still run later and add to the
    // counters.
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    try {
        return result.get();
    } catch (const std::future_error&) {  // the channel closed before the send ran
        return false;
    }
}

std::vector<ip_info_t> Channel::devices() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return list_.devices();
}

ChannelStats Channel::stats() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return stats_;
}

uint16_t Channel::local_port() const {
    // Without an open channel there is no port, and 0 is returned.
    if (!io_) return 0;
    boost::system::error_code ec;
    auto ep = io_->socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Channel::close() {
    // Cleared first so a concurrent send() refuses while the channel shuts down.
    open_ = false;
    if (!io_) return;
    // A handler still running sees stopping_ and returns without re-arming the receive.
    stopping_ = true;
    // Stop the I/O thread first; the socket is then ours to close (a close
    // posted to the context could be dropped by the stop).
    io_->ctx.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    io_->socket.close(ec);
    // Destroying the context drops any handlers still queued, including a pending send's promise.
    io_.reset();
}

}  // namespace discovery
}  // namespace zq
