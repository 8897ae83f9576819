// The emulator's TCP control server: one client at a time (a second one gets
// a clear "busy" refusal), requests answered per message type. New message
// types (firmware upload, ...) are added with register_handler from their
// own files.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "device_state.h"
#include "udp_streamer.h"
#include "zq_wire.h"

namespace emu {

class ControlServer {
public:
    struct Reply {
        zq::wire::Status status = zq::wire::Status::Ok;
        std::string body;
    };
    // Runs on the server's I/O thread; keep it short or hand work to a thread
    // and report with send_event.
    using Handler = std::function<Reply(const zq::wire::ControlStreamParser::Message&)>;

    ControlServer(boost::asio::io_context& io, DeviceState& state, UdpStreamer& streamer, FrameSource& source,
                  int client_idle_ms = 10000);
    ~ControlServer();

    bool listen(const std::string& ip, int port, std::string& error);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    void register_handler(zq::wire::MsgType type, Handler h);
    // Called on the I/O thread after a client's connection has ended.
    void on_session_end(std::function<void()> f) { session_end_ = std::move(f); }
    // The firmware version the hello reply reports (default: the emulator's own).
    void set_firmware_version(std::function<std::string()> f) { firmware_ = std::move(f); }
    // An acknowledgement text to the connected client (any thread).
    void send_event(const std::string& text);
    void close();

private:
    struct Session;
    void accept();
    void refuse(boost::asio::ip::tcp::socket sock);
    void arm_idle(std::shared_ptr<Session> s);
    void read_session(std::shared_ptr<Session> s);
    void end_session(const std::string& why);
    Reply handle(Session& s, const zq::wire::ControlStreamParser::Message& m);

    boost::asio::io_context& io_;
    DeviceState& state_;
    UdpStreamer& streamer_;
    FrameSource& source_;
    int idle_ms_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Session> session_;
    std::map<uint8_t, Handler> handlers_;
    std::function<void()> session_end_;
    std::function<std::string()> firmware_;
};

}  // namespace emu
