// The emulator's answer to the discovery request "ZQXIPREQ": a UDP socket on
// the discovery port of every local address (shared with other emulators on
// the same host, so that each of them answers), replying to each request with
// the device's own record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "LidarZQ.h"
#include "device_state.h"

namespace emu {

using ip_info_t = NAVRIX::LidarZQ::ip_info_t;

// MAC address of an emulated device: locally administered (02:5A:51:...),
// the last three bytes taken from the CRC-32 of its serial number, so that
// two emulators with different serial numbers differ.
std::vector<uint8_t> mac_for_serial(const std::string& serial);

// The record a device answers with: where it listens (`listening`; when that
// is the any-address, the stored device address), the host address and port,
// gateway and netmask of its stored network settings, its serial number.
ip_info_t make_answer(const DeviceState& state, const boost::asio::ip::tcp::endpoint& listening);

class DiscoveryResponder {
public:
    using AnswerFn = std::function<ip_info_t()>;
    struct Counters {
        uint64_t requests = 0;  // valid requests heard
        uint64_t answered = 0;
        uint64_t ignored = 0;   // datagrams that are not a request
        uint64_t limited = 0;   // requests over the answer rate (see kAnswersPerSecond)
    };
    // At most this many answers per second: a request flood does not turn
    // the device into an amplifier.
    static constexpr int kAnswersPerSecond = 100;

    DiscoveryResponder(boost::asio::io_context& io, AnswerFn answer);
    ~DiscoveryResponder();

    bool open(uint16_t port, std::string& error);
    void close();
    Counters counters() const { return counters_; }

private:
    void receive();
    bool take_token();

    boost::asio::io_context& io_;
    AnswerFn answer_;
    boost::asio::ip::udp::socket sock_;
    boost::asio::ip::udp::endpoint from_;
    boost::asio::ip::udp::endpoint last_asker_;
    std::array<uint8_t, 2048> buf_{};
    Counters counters_;
    double tokens_ = kAnswersPerSecond;
    std::chrono::steady_clock::time_point last_refill_ = std::chrono::steady_clock::now();
};

}  // namespace emu
