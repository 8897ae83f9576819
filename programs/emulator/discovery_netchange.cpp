/*
 * Moves the control server, and the source address of the frames, to the device address stored in
 * memory. This happens once a client's session has ended or after a restart. known_ip_ and
 * known_port_ hold the stored place last acted on, and settle moves only when memory differs from
 * them. When a move fails, settle listens at the old place again.
 */
#include "discovery_netchange.h"

#include "emu_log.h"

namespace emu {

DevicePlace::DevicePlace(boost::asio::io_context& io, DeviceState& state, ControlServer& server,
                         UdpStreamer& streamer, std::string ip, int port, int data_port)
    : io_(io), state_(state), server_(server), streamer_(streamer), ip_(std::move(ip)), port_(port),
      data_port_(data_port), timer_(io) {
    // The stored place at start counts as already known, so only a later change in memory moves
    // the device.
    stored_place(known_ip_, known_port_);
    const auto ep = server_.local_endpoint();
    if (ep.port()) port_ = ep.port();  // "--port 0" picked one: keep it across restarts
}

bool DevicePlace::stored_place(std::string& ip, int& port) const {
    const nlohmann::json mem = state_.memory();
    if (!mem.contains("IP_Setting")) return false;
    const auto& s = mem["IP_Setting"];
    if (!s.contains("zq_ip") || !s["zq_ip"].is_string() || !s.contains("zq_port") || !s["zq_port"].is_number_integer())
        return false;
    ip = s["zq_ip"].get<std::string>();
    port = int(s["zq_port"].get<int64_t>());
    return true;
}

void DevicePlace::session_ended() {
    // During a restart the timer callback decides where to listen again.
    if (restarting_) return;
    // Out of the server's own handler: it is still unwinding the session.
    boost::asio::post(io_, [this] { settle(); });
}

void DevicePlace::settle() {
    std::string ip;
    int port = 0;
    if (!stored_place(ip, port) || (ip == known_ip_ && port == known_port_)) return;
    // Recorded before the attempt, so a move that fails is not retried at each later session end.
    known_ip_ = ip;
    known_port_ = port;
    log("network settings changed: moving from " + ip_ + ":" + std::to_string(port_) + " to " + ip + ":" +
        std::to_string(port));
    server_.close();
    if (!listen_at(ip, port)) {
        log("cannot move to " + ip + ":" + std::to_string(port) + " (is the address on this host?); staying at " +
            ip_ + ":" + std::to_string(port_));
        server_.close();  // the failed attempt may have left the acceptor open
        listen_at(ip_, port_);
    }
}

bool DevicePlace::listen_at(const std::string& ip, int port) {
    std::string error;
    if (!server_.listen(ip, port, error)) {
        log(error);
        return false;
    }
    // Frames leave from the device's own address, or the client would not take them.
    if (ip != ip_ && !streamer_.open(ip, data_port_, error)) {
        log("frames keep their old source address: " + error);
    }
    ip_ = ip;
    port_ = port;
    const auto ep = server_.local_endpoint();
    log("listening on " + ep.address().to_string() + ":" + std::to_string(ep.port()));
    return true;
}

void DevicePlace::restart(int pause_ms) {
    restarting_ = true;
    log("restarting");
    server_.close();
    timer_.expires_after(std::chrono::milliseconds(pause_ms));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        restarting_ = false;
        std::string ip;
        int port = 0;
        // A changed stored place goes through settle; otherwise the server reopens where it was.
        if (stored_place(ip, port) && (ip != known_ip_ || port != known_port_)) {
            settle();  // moves, and listens again
            return;
        }
        if (!listen_at(ip_, port_)) log("restart: cannot listen again");
    });
}

}  // namespace emu
