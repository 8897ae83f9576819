/*
 * Answers discovery requests with the device's record. make_answer builds the record from the
 * stored network settings and the endpoint where the control server listens. DiscoveryResponder
 * keeps one asynchronous receive pending on a shared UDP socket, checks each datagram and limits
 * answers with a token bucket. It sends the encoded record back to the sender, and the loop
 * re-arms itself after each datagram until the socket is closed.
 */
#include "discovery.h"

#include "emu_log.h"
#include "zq_discovery.h"
#include "zq_wire.h"
#include "zq_crc.h"

namespace emu {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

std::vector<uint8_t> address_bytes(const nlohmann::json& setting, const char* key) {
    error_code ec;
    if (setting.contains(key) && setting[key].is_string()) {
        auto a = asio::ip::make_address_v4(setting[key].get<std::string>(), ec);
        if (!ec) {
            auto b = a.to_bytes();
            return std::vector<uint8_t>(b.begin(), b.end());
        }
    }
    return {0, 0, 0, 0};
}

uint16_t port_of(const nlohmann::json& setting, const char* key) {
    if (setting.contains(key) && setting[key].is_number_integer()) {
        const int64_t v = setting[key].get<int64_t>();
        if (v >= 0 && v <= 65535) return uint16_t(v);
    }
    return 0;
}

}  // namespace

std::vector<uint8_t> mac_for_serial(const std::string& serial) {
    // Only the low 24 bits of the CRC-32 are used, so two serials whose CRCs agree in those bits
    // share a MAC.
    const uint32_t h = zq::crc32(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    return {0x02, 0x5A, 0x51, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

ip_info_t make_answer(const DeviceState& state, const asio::ip::tcp::endpoint& listening) {
    const nlohmann::json mem = state.memory();
    // Reads the stored memory, not the running settings, so a network change that was applied but
    // not written is not announced.
    const nlohmann::json ip = mem.contains("IP_Setting") ? mem["IP_Setting"] : nlohmann::json::object();
    ip_info_t a;
    a.mac = mac_for_serial(state.serial());
    a.gateway = address_bytes(ip, "gateway");
    a.netmask = address_bytes(ip, "netmask");
    if (listening.address().is_v4() && !listening.address().is_unspecified()) {
        auto b = listening.address().to_v4().to_bytes();
        a.device_ip.assign(b.begin(), b.end());
    } else {
        a.device_ip = address_bytes(ip, "zq_ip");
    }
    a.device_port = listening.port();
    a.local_ip = address_bytes(ip, "pc_ip");
    a.local_port = port_of(ip, "pc_port");
    a.serial_number = state.serial();
    return a;
}

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, AnswerFn answer)
    : io_(io), answer_(std::move(answer)), sock_(io) {}

DiscoveryResponder::~DiscoveryResponder() { close(); }

bool DiscoveryResponder::open(uint16_t port, std::string& error) {
    error_code ec;
    sock_.open(udp::v4(), ec);
    // Several emulators on one host share the port; each hears every broadcast.
    if (!ec) sock_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) sock_.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) sock_.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    // Any failed step closes the socket so a later open starts from scratch; no receive is armed.
    if (ec) {
        error = "cannot open the discovery port " + std::to_string(port) + ": " + ec.message();
        error_code ig;
        sock_.close(ig);
        return false;
    }
    receive();
    return true;
}

void DiscoveryResponder::close() {
    error_code ig;
    sock_.close(ig);
}

bool DiscoveryResponder::take_token() {
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - last_refill_).count();
    last_refill_ = now;
    // The bucket holds at most kAnswersPerSecond tokens and refills at that rate. Example: 0.3
    // tokens left and 5 ms since the last request give 0.3 + 0.005*100 = 0.8, which is under 1, so
    // the request is limited.
    tokens_ = std::min<double>(kAnswersPerSecond, tokens_ + dt * kAnswersPerSecond);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

void DiscoveryResponder::receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](const error_code& ec, std::size_t n) {
        // Closing the socket aborts the pending receive; returning here ends the loop instead of
        // re-arming on a closed socket.
        if (ec == asio::error::operation_aborted || !sock_.is_open()) return;
        if (!ec) {
            if (!zq::discovery::is_request(buf_.data(), n)) {
                ++counters_.ignored;
            } else if (!take_token()) {
                ++counters_.requests;
                if (counters_.limited++ == 0) log("discovery: too many requests, answering at most 100 per second");
            } else {
                ++counters_.requests;
                const auto bytes = zq::discovery::encode_answer(answer_());
                if (bytes.empty()) {
                    if (counters_.answered == 0 && counters_.requests == 1)
                        log("discovery: this device's record cannot be encoded; not answering");
                } else {
                    error_code se;
                    sock_.send_to(asio::buffer(bytes), from_, 0, se);
                    if (!se) ++counters_.answered;
                    if (from_ != last_asker_) {  // once per discovery, not once per request
                        last_asker_ = from_;
                        log("discovery: answering " + from_.address().to_string() + ":" + std::to_string(from_.port()));
                    }
                }
            }
        }
        // Other receive errors also re-arm, so one failed datagram does not stop the responder.
        receive();
    });
}

}  // namespace emu
